#include "files/DTOperationFlow.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <limits>
#include <map>
#include <mutex>
#include <utility>

#include "commands/ShellRunner.h"
#include "files/DTCopyFolders.h"
#include "files/DTModeChange.h"
#include "files/DTTreeRemover.h"
#include "fsenum/DTPathEnumerator.h"
#include "fsenum/DTTreeWalk.h"
#include "platform/base/UniqueFd.h"
#include "platform/loop/DispatchQueue.h"
#include "platform/loop/RunLoop.h"
#include "platform/loop/WorkGroup.h"

namespace {

constexpr std::int64_t kUnlimited = std::numeric_limits<std::int64_t>::max();
// Files and directories, directories first, same device, a cycle is an error.
constexpr std::int64_t kPreOrderWalk = DTPathEnumeratorFlagFiles | DTPathEnumeratorFlagDirectories |
                                       DTPathEnumeratorFlagSameDevice |
                                       DTPathEnumeratorFlagCycleIsError;
// The same with directories after their contents.
constexpr std::int64_t kPostOrderWalk = kPreOrderWalk | DTPathEnumeratorFlagPostOrder;
constexpr mode_t kMakeDirectoryMode = 0755;
constexpr int kShellFailureCode = EIO;  // 5

Error osStatusError(std::int32_t status, const std::string& path = {}) {
    Error error{std::string(NSOSStatusErrorDomain), status, {}};
    if (!path.empty()) {
        error.userInfo.emplace(std::string(NSFilePathErrorKey), path);
    }
    return error;
}

// The folder that holds path and path's last component; a trailing "/" is not a component.
std::pair<std::string, std::string> splitLastComponent(std::string path) {
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) {
        return {".", path};
    }
    std::string folder = path.substr(0, slash);
    while (folder.size() > 1 && folder.back() == '/') {
        folder.pop_back();
    }
    return {folder.empty() ? "/" : folder, path.substr(slash + 1)};
}

// The open folder that holds path, and path's last component in it.
struct Location {
    UniqueFd folder;
    std::string name;
};
Expected<Location> locate(const std::string& path) {
    auto [folder, name] = splitLastComponent(path);
    Location location{UniqueFd(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)),
                      std::move(name)};
    if (!location.folder) {
        return Error::posix(errno, path);
    }
    return location;
}

using ObjectChange = std::function<std::optional<Error>(const DTWalkObject& object)>;

// A worker takes at least this many objects of a tree (so a tree of fewer than twice this is
// walked by one thread): a thread costs more than it saves on less.
constexpr std::uint64_t kObjectsPerWorker = 1000;

// The reports of a walk by several workers: they leave in the order of their numbers, one at a
// time, each sent by a worker (which waits only when the main thread is behind, as on one
// thread); a worker whose report is not next leaves it to the worker sending the one before
// and goes on, so that workers do not queue behind each other. Once kMostWaiting wait, the next
// worker to have one waits too: a slow handler still slows the walk down. None is sent once
// the walk has stopped.
class OrderedReports {
  public:
    static constexpr std::uint64_t kMostWaiting = 2;

    // Sends (or leaves to be sent) report number ticket (1, 2, ...): percent and path.
    template <class Send>
    void deliver(std::uint64_t ticket, double percent, const std::string& path,
                 const WorkGroup& group, const Send& send) {
        std::unique_lock lock(mutex_);
        turn_.wait(lock, [&] { return ticket < next_ + kMostWaiting || group.stopped(); });
        if (group.stopped()) {
            turn_.notify_all();
            return;
        }
        waiting_.emplace(ticket, std::pair(percent, path));
        if (sending_) {
            return;  // the worker sending the ones before sends it too
        }
        sending_ = true;
        while (!waiting_.empty() && waiting_.begin()->first == next_ && !group.stopped()) {
            const auto report = std::move(waiting_.begin()->second);
            waiting_.erase(waiting_.begin());
            lock.unlock();
            send(report.first, report.second);
            lock.lock();
            ++next_;
            turn_.notify_all();
        }
        sending_ = false;
    }

  private:
    std::mutex mutex_;
    std::condition_variable turn_;
    std::uint64_t next_ = 1;
    bool sending_ = false;
    std::map<std::uint64_t, std::pair<double, std::string>> waiting_;
};

// Walks path with flags, calling change for each object and reporting every
// kReportEveryObjects objects; the delete and change-mode operations. Objects are changed
// through the walk's descriptors, so nobody reads status records. A whole tree large enough
// is walked by workers (DTTreeWalk); changes then come in no set order across folders, and
// the reports in theirs.
std::optional<Error> changeTree(const std::string& path, std::int64_t flags, std::int64_t maxDeep,
                                std::size_t workers, const DTOperationProgressCallback& progress,
                                const std::optional<plist::Dictionary>& userInfo,
                                const ObjectChange& change) {
    Error countError;
    const std::uint64_t total = DTOperationFlow::countObjectsAtPath(path, &countError);
    if (total == 0) {
        // An empty path makes no walk at all; it names nothing.
        return countError.domain.empty() ? Error::posix(ENOENT, path) : countError;
    }
    if (workers == 0) {
        workers = std::min<std::uint64_t>(WorkGroup::workersFor(DTTreeWalk::kDescriptorsPerWorker),
                                          std::max<std::uint64_t>(total / kObjectsPerWorker, 1));
    } else {
        workers = std::min(workers, WorkGroup::descriptorBound(DTTreeWalk::kDescriptorsPerWorker));
    }
    if (maxDeep != kUnlimited) {
        workers = 1;  // a level or two: nothing to split
    }
    WorkGroup group(workers);
    OrderedReports reports;
    std::atomic<std::uint64_t> processed{0};
    const auto visit = [&](const DTWalkObject& object) -> std::optional<Error> {
        if (auto error = change(object)) {
            return error;
        }
        const std::uint64_t count = processed.fetch_add(1, std::memory_order_relaxed) + 1;
        if (count % DTOperationFlow::kReportEveryObjects == 0) {
            // The count may fall short (objects added since, or directory link counts that
            // mislead the count's walk); the share never passes the whole.
            const double percent = static_cast<double>(count) / static_cast<double>(total) * 100.0;
            reports.deliver(
                count / DTOperationFlow::kReportEveryObjects, std::clamp(percent, 0.0, 100.0),
                object.path, group,
                [&](double share, const std::string& at) { progress(share, at, userInfo); });
        }
        return std::nullopt;
    };
    if (workers == 1) {
        return DTPathEnumerator::enumeratePath(
            path, flags, maxDeep, nullptr,
            [&visit](const std::string&, DTPathEnumerator& walk) {
                return visit(walk.currentObject());
            },
            DTPathEnumerator::Status::NotNeeded);
    }
    return DTTreeWalk::walk(path, flags, group, visit);
}

}  // namespace

// What a run holds on to until its finish callback has returned.
struct DTOperationFlow::Run {
    std::shared_ptr<DTOperationFlow> flow;
    DTOperationProgressCallback progress;
    DTOperationFinishCallback finish;
};

std::shared_ptr<DTOperationFlow> DTOperationFlow::create() {
    return std::make_shared<DTOperationFlow>(Passkey());
}

bool DTOperationFlow::addOperation(DTOperationBlock operation,
                                   std::optional<plist::Dictionary> userInfo, bool ignoreErrors) {
    if (isRun_ || !operation) {
        return false;
    }
    operations_.push_back(Record{std::move(operation), ignoreErrors, std::move(userInfo)});
    return true;
}

bool DTOperationFlow::removeAllOperations() {
    if (isRun_) {
        return false;
    }
    operations_.clear();
    return true;
}

bool DTOperationFlow::setPreflight(DTOperationPreflight preflight) {
    if (isRun_) {
        return false;
    }
    preflight_ = std::move(preflight);
    return true;
}

bool DTOperationFlow::setWorkers(std::size_t workers) {
    if (isRun_) {
        return false;
    }
    workers_ = workers;
    return true;
}

bool DTOperationFlow::joinLastOperationToPrevious() {
    if (isRun_ || operations_.size() < 2) {
        return false;
    }
    operations_.back().continuesPrevious = true;
    return true;
}

bool DTOperationFlow::setStepHook(DTOperationStepHook hook) {
    if (isRun_) {
        return false;
    }
    stepHook_ = std::move(hook);
    return true;
}

bool DTOperationFlow::runWithProgressCallback(DTOperationProgressCallback progress,
                                              DTOperationFinishCallback finish) {
    if (isRun_ || !progress || !finish) {
        return false;
    }
    auto run =
        std::make_unique<Run>(Run{shared_from_this(), std::move(progress), std::move(finish)});
    // std::function needs a copyable target; the run travels in a shared holder but is
    // moved out, and so released, on the main thread.
    auto holder = std::make_shared<std::unique_ptr<Run>>(std::move(run));
    isRun_ = true;
    if (auto failure = BackgroundQueue::async([holder] { runBody(std::move(*holder)); })) {
        // No thread to be had: the run was accepted all the same, so it ends as every run
        // does, with its finish call on the main thread, later.
        MainQueue::async([holder, failure = std::move(*failure)] {
            const std::unique_ptr<Run> owned = std::move(*holder);
            owned->flow->isRun_ = false;
            owned->finish(std::nullopt, failure);
        });
    }
    return true;
}

namespace {

// The storage cannot take what the run writes: no flag makes a run that meets this a whole
// one.
bool isWriteFailure(const Error& error) {
    return (error.domain == NSPOSIXErrorDomain || error.domain == NSOSStatusErrorDomain) &&
           (error.code == ENOSPC || error.code == EDQUOT || error.code == EFBIG ||
            error.code == EROFS || error.code == EIO);
}

}  // namespace

void DTOperationFlow::runBody(std::unique_ptr<Run> run) {
    const std::vector<Record>& records = run->flow->operations_;
    const double count = static_cast<double>(records.size());
    double completed = 0;
    std::optional<plist::Dictionary> currentUserInfo;
    std::optional<Error> lastResult;
    if (run->flow->preflight_) {
        lastResult = run->flow->preflight_();
    }

    // The reports leave in order without a round trip each; every operation's have been
    // handled before the next operation starts, and before finish.
    MainQueue::Window reports(kReportsInFlight);
    const DTOperationProgressCallback operationProgress =
        [&](double percent, const std::optional<std::string>& path,
            const std::optional<plist::Dictionary>& userInfo) {
            double overall = completed / count * 100.0;
            if (percent > 0) {  // false for NaN too
                overall += percent / count;
            }
            reports.post([&progress = run->progress, overall, path, userInfo] {
                progress(overall, path, userInfo);
            });
        };

    DTOperationFlow& flow = *run->flow;
    for (std::size_t i = 0; i < records.size() && !lastResult; ++i) {
        const Record& record = records[i];
        if (!record.continuesPrevious) {
            if (flow.stopRequested_.exchange(false)) {
                lastResult = Error::posix(ECANCELED);
                break;
            }
            if (flow.stepHook_) {
                lastResult = flow.stepHook_(i);
                if (lastResult) {
                    break;
                }
            }
        }
        currentUserInfo = record.userInfo;
        lastResult = record.operation(operationProgress, record.userInfo);
        reports.drain();
        if (lastResult && (!record.ignoreErrors || isWriteFailure(*lastResult))) {
            break;
        }
        lastResult.reset();  // ignored, so never the run's
        completed += 1;
        currentUserInfo.reset();
    }

    // A stop asked for during the last step finds nothing left to stop: it lapses.
    flow.stopRequested_.store(false);
    MainQueue::sync([&] {
        // Released here, on the main thread, once finish has returned.
        const std::unique_ptr<Run> owned = std::move(run);
        owned->flow->isRun_ = false;  // first, so that finish may start the flow again
        owned->finish(currentUserInfo, lastResult);
    });
}

bool DTOperationFlow::addMakeDirectoryOperation(const std::string& path,
                                                std::optional<plist::Dictionary> userInfo,
                                                bool ignoreErrors) {
    return addOperation(
        [path](const DTOperationProgressCallback&,
               const std::optional<plist::Dictionary>&) -> std::optional<Error> {
            if (::mkdir(path.c_str(), kMakeDirectoryMode) != 0) {
                return Error::posix(errno, path);
            }
            return std::nullopt;
        },
        std::move(userInfo), ignoreErrors);
}

bool DTOperationFlow::addCopyObjectOperation(const std::string& source,
                                             const std::string& destination,
                                             std::optional<plist::Dictionary> userInfo,
                                             bool ignoreErrors, DTCopyEngine::Options options) {
    return addCopyObjectOperation(source, destination, std::move(userInfo), ignoreErrors,
                                  DTCopyOptionsProvider([options] { return options; }));
}

bool DTOperationFlow::addCopyObjectOperation(const std::string& source,
                                             const std::string& destination,
                                             std::optional<plist::Dictionary> userInfo,
                                             bool ignoreErrors, DTCopyOptionsProvider options) {
    if (!options) {
        return false;
    }
    return addOperation(
        [this, source, destination, options = std::move(options)](
            const DTOperationProgressCallback& progress,
            const std::optional<plist::Dictionary>& info) -> std::optional<Error> {
            Error error;
            std::unique_ptr<DTCopyEngine> operation = makeFSOperation(&error);
            if (!operation) {
                return error;
            }
            // Remembered before the copy makes its temporary there (DTCopyFolders.h).
            const DTCopyFolders::InProgress inProgress =
                DTCopyFolders::shared().copyStarts(splitLastComponent(destination).first);
            DTCopyEngine::Options copyOptions = options();
            if (workers_ != 0) {
                copyOptions.workers = workers_;
            }
            std::optional<Error> result =
                runCopyOperation(*operation, source, destination, copyOptions, progress, info);
            releaseFSOperation(std::move(operation));
            return result;
        },
        std::move(userInfo), ignoreErrors);
}

bool DTOperationFlow::addDeleteObjectOperation(const std::string& path,
                                               std::optional<plist::Dictionary> userInfo,
                                               bool ignoreErrors) {
    return addOperation(
        [this, path](const DTOperationProgressCallback& progress,
                     const std::optional<plist::Dictionary>& info) {
            return changeTree(path, kPostOrderWalk, kUnlimited, workers_, progress, info,
                              [](const DTWalkObject& object) {
                                  return DTTreeRemover::removeNamed(object.folder, object.name,
                                                                    object.type == S_IFDIR,
                                                                    object.path);
                              });
        },
        std::move(userInfo), ignoreErrors);
}

bool DTOperationFlow::addCHMODObjectOperation(const std::string& path, std::uint32_t owner,
                                              std::uint32_t group, std::uint16_t fileMode,
                                              std::uint16_t directoryMode, bool recursive,
                                              std::optional<plist::Dictionary> userInfo,
                                              bool ignoreErrors) {
    return addOperation(
        [=, this](const DTOperationProgressCallback& progress,
                  const std::optional<plist::Dictionary>& info) {
            DTModeChange change(owner, group, fileMode, directoryMode);
            return changeTree(path, kPreOrderWalk, recursive ? kUnlimited : 0, workers_, progress,
                              info, [&change](const DTWalkObject& object) {
                                  return change.changeCurrentObject(object);
                              });
        },
        std::move(userInfo), ignoreErrors);
}

bool DTOperationFlow::addSymlinkToObjectOperation(const std::string& object,
                                                  const std::string& link,
                                                  std::optional<plist::Dictionary> userInfo,
                                                  bool ignoreErrors) {
    return addOperation(
        [object, link](const DTOperationProgressCallback&,
                       const std::optional<plist::Dictionary>&) -> std::optional<Error> {
            if (::symlink(object.c_str(), link.c_str()) != 0) {
                return Error::posix(errno);
            }
            return std::nullopt;
        },
        std::move(userInfo), ignoreErrors);
}

bool DTOperationFlow::addShellCommandOperation(const std::string& command,
                                               std::optional<plist::Dictionary> userInfo,
                                               bool ignoreErrors) {
    return addOperation(
        [command](const DTOperationProgressCallback&,
                  const std::optional<plist::Dictionary>&) -> std::optional<Error> {
            if (ShellRunner::run(command) != 0) {
                return Error::posix(kShellFailureCode, command);
            }
            return std::nullopt;
        },
        std::move(userInfo), ignoreErrors);
}

std::uint64_t DTOperationFlow::countObjectsAtPath(const std::string& path, Error* error) {
    std::uint64_t count = 0;
    const std::optional<Error> walkError = DTPathEnumerator::enumeratePath(
        path, kPreOrderWalk, kUnlimited, nullptr,
        [&count](const std::string&, DTPathEnumerator&) -> std::optional<Error> {
            ++count;
            return std::nullopt;
        },
        DTPathEnumerator::Status::NotNeeded);
    if (walkError) {
        setError(error, *walkError);
        return 0;
    }
    return count;
}

std::optional<Error> DTOperationFlow::deleteObjectAtPath(const std::string& path) {
    const auto location = locate(path);
    if (!location) {
        return location.error();
    }
    return DTTreeRemover::removeNamed(location->folder.get(), location->name.c_str(), false, path);
}

std::optional<Error> DTOperationFlow::chmod(const std::string& path, std::uint32_t owner,
                                            std::uint32_t group, std::uint16_t fileMode,
                                            std::uint16_t directoryMode, const struct stat& stat) {
    const auto location = locate(path);
    if (!location) {
        return location.error();
    }
    return DTModeChange(owner, group, fileMode, directoryMode)
        .changeObject(location->folder.get(), location->name.c_str(), -1, stat.st_mode & S_IFMT,
                      path);
}

std::optional<Error> DTOperationFlow::makeFSRef(const std::string& path,
                                                DTCopyEngine::ItemRef* result) {
    Expected<DTCopyEngine::ItemRef> made = DTCopyEngine::makeRef(path);
    if (!made) {
        return osStatusError(static_cast<std::int32_t>(made.error().code), path);
    }
    if (result != nullptr) {
        *result = std::move(made).value();
    }
    return std::nullopt;
}

std::unique_ptr<DTCopyEngine> DTOperationFlow::makeFSOperation(Error* /*error*/) {
    // Only allocation could fail here, and that ends the process as everywhere else.
    auto operation = std::make_unique<DTCopyEngine>();
    operation->schedule(RunLoop::current());
    return operation;
}

std::optional<Error> DTOperationFlow::runCopyOperation(
    DTCopyEngine& operation, const std::string& source, const std::string& destination,
    const DTCopyEngine::Options& options, const DTOperationProgressCallback& progress,
    const std::optional<plist::Dictionary>& userInfo) {
    const auto [folder, name] = splitLastComponent(destination);
    DTCopyEngine::ItemRef sourceRef;
    DTCopyEngine::ItemRef folderRef;
    if (auto error = makeFSRef(source, &sourceRef)) {
        return error;
    }
    if (auto error = makeFSRef(folder, &folderRef)) {
        return error;
    }

    RunLoop& loop = RunLoop::current();
    std::optional<Error> result;
    bool ended = false;
    const auto onStatus = [&](DTCopyEngine&, const DTCopyEngine::Status& status) {
        if (status.statusCode != DTCopyEngine::kStatusOK) {
            result = osStatusError(status.statusCode, status.currentItem.value_or(""));
            ended = true;
            loop.stop();
            return;
        }
        switch (status.stage) {
            case DTCopyEngine::Stage::Running: {
                double percent = 0;
                if (status.totalBytes > 0) {
                    percent = std::min(100.0, static_cast<double>(status.completedBytes) * 100.0 /
                                                  static_cast<double>(status.totalBytes));
                }
                progress(percent, status.currentItem, userInfo);
                break;
            }
            case DTCopyEngine::Stage::Complete:
                ended = true;
                loop.stop();
                break;
            default:
                progress(-1, status.currentItem, userInfo);
                break;
        }
    };
    const std::int32_t started =
        operation.start(sourceRef, folderRef, name, options, onStatus,
                        std::chrono::duration_cast<std::chrono::microseconds>(kCopyStatusInterval));
    if (started != DTCopyEngine::kStatusOK) {
        return osStatusError(started);
    }
    while (!ended) {
        const int r = loop.run();
        if (r < 0 && !ended) {
            operation.cancel();
            return Error::posix(-r);
        }
    }
    return result;
}

void DTOperationFlow::releaseFSOperation(std::unique_ptr<DTCopyEngine> operation) {
    if (operation) {
        operation->unschedule();
    }
}
