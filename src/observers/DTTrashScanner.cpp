/*
 * Runs disk jobs one at a time on a single worker thread, which the first submit starts, and
 * passes each job's results to the run loop as one completion. The mutex guards the queue, the job
 * counter, the list of given-up folders and the stop flag, and it is not held during disk work.
 * The steps of a job share one list of known paths that rescans extend, so their order matters.
 * Paths are resolved to an open descriptor before a bundle is read, and reading goes through that
 * descriptor.
 */
#include "observers/DTTrashScanner.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <system_error>

#include "fsenum/DTBundleEnumerator.h"
#include "platform/base/TrustedPathResolver.h"
#include "platform/base/UniqueFd.h"
#include "platform/loop/DispatchQueue.h"

namespace {

// Counts names rather than slashes, so "/a/b" and "/a//b/" both give 2 and "/" gives 0.
std::size_t componentCount(const std::string& path) {
    std::size_t count = 0;
    bool inName = false;
    for (const char c : path) {
        if (c == '/') {
            inName = false;
        } else if (!inName) {
            inName = true;
            ++count;
        }
    }
    return count;
}

// Compares text only. The added slash keeps "/v/Trash2" from counting as below "/v/Trash".
bool isAtOrBelow(const std::string& path, const std::string& folder) {
    if (path == folder) {
        return true;
    }
    const std::string prefix = folder.ends_with('/') ? folder : folder + "/";
    return path.starts_with(prefix);
}

// The folder at path, reached without following a link a user could have made.
UniqueFd resolveFolder(const std::string& path) {
    return TrustedPathResolver::open(path, O_PATH | O_DIRECTORY).value_or(UniqueFd());
}

// A path that cannot be examined counts as no link, so a bundle lacking one of the two layouts
// still passes.
bool isLink(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// The bundle's information list, or the folder holding it, is a link: what it says is some
// other bundle's, or any file's at all.
bool borrowsItsInformation(const std::string& bundle) {
    // lstat follows links in all but the last component, so a linked "Contents" has to be tested
    // by itself.
    return isLink(bundle + "/Contents") || isLink(bundle + "/Contents/Info.plist") ||
           isLink(bundle + "/Info.plist");
}

// The identifier of the bundle at anchored, a path below a resolved descriptor.
std::optional<std::string> identifierIn(const std::string& anchored) {
    if (borrowsItsInformation(anchored)) {
        return std::nullopt;
    }
    const auto value = DTBundleEnumerator::bundleIdentifierAtPath(anchored);
    if (!value || value->string() == nullptr) {
        return std::nullopt;
    }
    return *value->string();
}

// The identifier of the bundle at path, read without following a link a user could make.
std::optional<std::string> identifierAt(const std::string& path) {
    const UniqueFd folder = resolveFolder(path);
    if (!folder) {
        return std::nullopt;
    }
    // The descriptor has to stay open until the identifier is read, because the path goes through
    // it.
    return identifierIn(TrustedPathResolver::descriptorPath(folder.get()) + "/.");
}

// Unlike identifierAt, this accepts an identifier value of any type and does not look for links.
bool isBundleAt(const std::string& path) {
    const UniqueFd folder = resolveFolder(path);
    return folder && DTBundleEnumerator::bundleIdentifierAtPath(
                         TrustedPathResolver::descriptorPath(folder.get()) + "/.");
}

// Ends at "/", whose component count of 0 stops the climb in run.
std::string parentOf(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) {
        return "/";
    }
    return path.substr(0, slash);
}

}  // namespace

DTTrashScanner::DTTrashScanner(RunLoop& loop) : loop_(loop), alive_(std::make_shared<bool>(true)) {}

// Clearing the flag first turns completions already queued on the loop into no-ops. The stop flag
// is set under the mutex so that a worker about to sleep cannot miss it, and the join comes before
// the members the worker uses are destroyed.
DTTrashScanner::~DTTrashScanner() {
    *alive_ = false;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        jobs_.clear();
    }
    wake_.notify_all();
    if (worker_.joinable()) {
        worker_.join();
    }
}

void DTTrashScanner::submit(std::vector<Step> steps, std::vector<std::string> known,
                            Completion completion) {
    {
        std::lock_guard lock(mutex_);
        // Ids start at 1 and grow with each submit, which lets abandon name "every job so far" by
        // a single number.
        jobs_.push_back(
            Job{++submitted_, std::move(steps), std::move(known), std::move(completion)});
    }
    if (!worker_.joinable()) {
        try {
            worker_ = std::thread([this] { serve(); });
        } catch (const std::system_error&) {
            return;  // no thread to be had now: the job waits for the next submit's
        }
    }
    wake_.notify_one();
}

void DTTrashScanner::serve() {
    BackgroundQueue::lowerPriority();
    for (;;) {
        Job job;
        {
            std::unique_lock lock(mutex_);
            // Stopping is tested before the queue, and a job queued before the thread started is
            // seen without any wake-up.
            wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
            if (stopping_) {
                return;
            }
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        std::vector<Result> results;
        results.reserve(job.steps.size());
        for (const auto& step : job.steps) {
            results.push_back(
                run(step, job.known, [this, &step, id = job.id] { return isAbandoned(step, id); }));
        }
        {
            std::lock_guard lock(mutex_);
            // Jobs run in id order, so an entry stamped 3 still matters after jobs 1 and 2 but can
            // match nothing once job 3 has ended.
            std::erase_if(abandoned_,
                          [id = job.id](const auto& entry) { return entry.second <= id; });
        }
        // The main loop's own handlers read the flag; this thread only carries it.
        loop_.perform([alive = alive_, completion = std::move(job.completion),
                       results = std::move(results)]() mutable {
            // The flag is read on the thread that destroys the scanner, so it cannot change
            // between this test and the call.
            if (*alive) {
                completion(std::move(results));
            }
        });
    }
}

void DTTrashScanner::abandon(const std::string& folder) {
    std::lock_guard lock(mutex_);
    // An empty folder would become the prefix "/" and match every absolute path.
    if (submitted_ != 0 && !folder.empty()) {
        abandoned_.emplace_back(folder, submitted_);
    }
}

bool DTTrashScanner::isAbandoned(const Step& step, std::uint64_t job) {
    if (step.kind != Step::Kind::Rescan) {
        return false;
    }
    std::lock_guard lock(mutex_);
    return std::ranges::any_of(abandoned_, [&](const auto& entry) {
        return job <= entry.second && isAtOrBelow(step.path, entry.first);
    });
}

DTTrashScanner::Result DTTrashScanner::run(const Step& step, std::vector<std::string>& known,
                                           const std::function<bool()>& abandoned) {
    Result result;
    if (step.kind == Step::Kind::Check) {
        for (const auto& path : known) {
            result.identifiers.try_emplace(path, identifierAt(path));
        }
        return result;
    }
    const std::string& path = step.path;
    if (abandoned && abandoned()) {
        return result;
    }
    // Without a Trash folder that holds path, levels are counted from path itself.
    const std::string root =
        !step.trashRoot.empty() && isAtOrBelow(path, step.trashRoot) ? step.trashRoot : path;
    const std::size_t rootLevel = componentCount(root);
    // For root "/v/.Trashes" and path "/v/.Trashes/501/a" this is 4 - 2 = 2. A bundle the walk
    // reports at depth 1 is then at level 3 and kept; one at depth 2 is at level 4 and passed
    // over.
    const std::size_t startLevel = componentCount(path) - rootLevel;
    if (path.empty() || startLevel > kMaxLevel) {
        return result;
    }
    // The folders between the Trash folder and the start are not walked: a bundle among them
    // holds whatever lies below.
    for (std::string folder = parentOf(path); componentCount(folder) > rootLevel;
         folder = parentOf(folder)) {
        if (isBundleAt(folder)) {
            return result;
        }
    }
    const UniqueFd start = resolveFolder(path);
    if (!start) {
        return result;
    }
    // The walk starts at the resolved folder; its paths are given back under the caller's.
    // ("/." so that the walk opens the folder itself, not the descriptor's link.)
    const std::string anchored = TrustedPathResolver::descriptorPath(start.get()) + "/.";
    // Bundles already known are still reported, but are not added to known twice.
    std::set<std::string> listed(known.begin(), known.end());
    std::size_t examined = 0;
    DTBundleEnumerator::enumeratePath(
        anchored, kMaxDeep,
        [&](const std::string& found, DTBundleEnumerator& enumerator) -> std::optional<Error> {
            if (abandoned && abandoned()) {
                // A given-up scan reports nothing, not a partial list.
                result.bundles.clear();
                return Error::posix(ECANCELED, path);
            }
            const auto deep = static_cast<std::size_t>(enumerator.currentObjectDeep());
            if (startLevel + deep > kMaxLevel) {
                return std::nullopt;
            }
            // Bundles that lie too deep were passed over above and do not use up this limit. Those
            // found before it is reached stay in the result.
            if (++examined > kMaxBundlesExaminedPerRescan) {
                return Error::posix(E2BIG, path);
            }
            const auto identifier = identifierIn(found);
            if (!identifier || (!step.watched.empty() && !step.watched.contains(*identifier))) {
                return std::nullopt;
            }
            // Swaps the descriptor prefix for the caller's path: with anchored "D/." and path
            // "/t", "D/./A.app" becomes "/t/A.app".
            std::string bundle = path + found.substr(anchored.size());
            if (listed.insert(bundle).second) {
                known.push_back(bundle);
            }
            result.bundles.push_back(Bundle{std::move(bundle), *identifier});
            if (result.bundles.size() >= kMaxBundlesPerRescan) {
                return Error::posix(E2BIG, path);
            }
            return std::nullopt;
        });
    return result;
}
