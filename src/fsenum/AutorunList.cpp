#include "fsenum/AutorunList.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <optional>
#include <system_error>

#include "fsenum/DirectoryStream.h"
#include "platform/base/TrustedPathResolver.h"
#include "platform/base/UniqueFd.h"
#include "platform/loop/DispatchQueue.h"
#include "platform/loop/RunLoop.h"
#include "platform/plist/PlistFile.h"

namespace {

constexpr const char* kLaunchFolders[] = {"LaunchAgents", "LaunchDaemons"};
constexpr long kFuseMagic = 0x65735546;

// The program a launch job names, when it is an absolute path.
std::optional<std::string> programOf(const plist::Dictionary& job) {
    const plist::Value* value = nullptr;
    if (auto program = job.find("Program"); program != job.end()) {
        value = &program->second;
    } else if (auto* arguments = plist::find<plist::Array>(job, "ProgramArguments");
               arguments != nullptr && !arguments->empty()) {
        value = &arguments->front();
    }
    const std::string* path = value != nullptr ? value->string() : nullptr;
    if (path == nullptr || !path->starts_with('/')) {
        return std::nullopt;
    }
    return *path;
}

bool isFuse(int fd) {
    struct statfs fs {};
    return ::fstatfs(fd, &fs) != 0 || fs.f_type == kFuseMagic;
}

bool isDirectory(int folder, const DirectoryStream::Entry& entry) {
    if (entry.type != DT_UNKNOWN) {
        return entry.type == DT_DIR;
    }
    struct stat st {};
    return ::fstatat(folder, entry.name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

// One gathering: the result so far and what is left of its bounds.
class Gathering {
  public:
    Gathering(const DTAutorunBounds& bounds, const std::atomic<bool>* cancelled)
        : bounds_(bounds),
          cancelled_(cancelled),
          deadline_(std::chrono::steady_clock::now() + bounds.time) {}

    // Past the time bound, or cancelled: nothing more is read.
    bool over() {
        if (!list_.complete) {
            return true;
        }
        if ((cancelled_ != nullptr && cancelled_->load()) ||
            std::chrono::steady_clock::now() >= deadline_) {
            list_.complete = false;
        }
        return !list_.complete;
    }

    // The programs of the launch property lists directly inside the open folder. Sub-folders
    // are never read. A link is followed only when path names the folder (one of root's
    // libraries) and nobody but root can change it; in a home, or in a folder a user can
    // change, it is passed over.
    void collectFolder(UniqueFd folder, const std::string& path = {}) {
        if (!folder || isFuse(folder.get())) {
            return;
        }
        const bool followLinks = !path.empty() && TrustedPathResolver::isRootOnly(folder.get());
        DirectoryStream stream(std::move(folder));
        std::size_t entries = 0;
        while (const auto entry = stream.next()) {
            if (over()) {
                return;
            }
            if (++entries > bounds_.entriesPerFolder) {
                list_.complete = false;
                return;
            }
            if (entry->type == DT_DIR) {
                continue;
            }
            if (entry->type == DT_LNK) {
                if (followLinks) {
                    collectLinkedJob(stream.fd(), path, entry->name);
                }
                continue;
            }
            collectJob(stream.fd(), entry->name);
        }
    }

    // Each launch folder of the library open at library.
    void collectLibrary(int library) {
        for (const char* name : kLaunchFolders) {
            collectFolder(
                UniqueFd(::openat(library, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)));
        }
    }

    // A root-owned library: its launch folders reached with the resolver, which follows only
    // links that nobody but root can have made, and so are the jobs linked in them.
    void collectSystemLibrary(const std::string& path) {
        for (const char* name : kLaunchFolders) {
            const std::string folder = path + "/" + name;
            if (auto open = TrustedPathResolver::open(folder, O_RDONLY | O_DIRECTORY)) {
                collectFolder(std::move(open).value(), folder);
            }
        }
    }

    // Every folder in the users folder is a home; each step below it is opened without
    // following a link, so a user's link cannot make root list or read another place.
    void collectHomes(const std::string& usersPath) {
        auto users = TrustedPathResolver::open(usersPath, O_RDONLY | O_DIRECTORY);
        if (!users) {
            return;
        }
        DirectoryStream homes(std::move(users).value());
        std::size_t entries = 0;
        while (const auto entry = homes.next()) {
            if (over()) {
                return;
            }
            if (++entries > bounds_.entriesPerFolder) {
                list_.complete = false;
                return;
            }
            if (!isDirectory(homes.fd(), *entry)) {
                continue;
            }
            const UniqueFd home(
                ::openat(homes.fd(), entry->name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!home || isFuse(home.get())) {
                continue;
            }
            const UniqueFd library(
                ::openat(home.get(), "Library", O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (library && !isFuse(library.get())) {
                collectLibrary(library.get());
            }
        }
    }

    DTAutorunList take() { return std::move(list_); }

  private:
    // The job a link in the root-only launch folder at folderPath (open at folder) names,
    // through further links as long as each lies in a folder only root can change.
    void collectLinkedJob(int folder, const std::string& folderPath, const char* name) {
        std::string base = folderPath;
        std::optional<std::string> target = linkTarget(folder, name);
        for (int links = 0; target && links < TrustedPathResolver::kMaxLinks; ++links) {
            const std::string path = target->starts_with('/') ? *target : base + "/" + *target;
            auto resolved = TrustedPathResolver::resolveParent(path);
            if (!resolved) {
                return;
            }
            struct stat st {};
            const int at = resolved->folder.get();
            const char* last = resolved->name.c_str();
            if (::fstatat(at, last, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                return;
            }
            if (!S_ISLNK(st.st_mode)) {
                collectJob(at, last);
                return;
            }
            if (!TrustedPathResolver::isRootOnly(at)) {
                return;
            }
            base = path.substr(0, path.find_last_of('/'));
            target = linkTarget(at, last);
        }
    }

    static std::optional<std::string> linkTarget(int folder, const char* name) {
        std::string target(TrustedPathResolver::kMaxPathLength, '\0');
        const ssize_t n = ::readlinkat(folder, name, target.data(), target.size());
        if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) {
            return std::nullopt;
        }
        target.resize(static_cast<std::size_t>(n));
        return target;
    }

    void collectJob(int folder, const char* name) {
        struct stat st {};
        if (::fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
            return;
        }
        const auto size = static_cast<std::uint64_t>(st.st_size);
        if (size > bounds_.bytesPerFile) {
            return;  // no launch job: not one of the programs, nothing left out
        }
        if (size > bounds_.bytesInAll - bytesRead_) {
            list_.complete = false;
            return;
        }
        bytesRead_ += size;
        if (auto job = plist::readFileAt(folder, name)) {
            if (const auto* dictionary = job->dictionary()) {
                if (auto program = programOf(*dictionary)) {
                    list_.programs.insert(std::move(*program));
                }
            }
        }
    }

    const DTAutorunBounds& bounds_;
    const std::atomic<bool>* cancelled_;
    std::chrono::steady_clock::time_point deadline_;
    std::uint64_t bytesRead_ = 0;
    DTAutorunList list_;
};

}  // namespace

DTAutorunList collectAutorunPrograms(const DTAutorunRoots& roots, const DTAutorunBounds& bounds,
                                     const std::atomic<bool>* cancelled) {
    Gathering gathering(bounds, cancelled);
    gathering.collectSystemLibrary(roots.localLibrary);
    gathering.collectSystemLibrary(roots.systemLibrary);
    gathering.collectHomes(roots.users);
    return gathering.take();
}

std::set<std::string> collectAutorunPrograms(const DTAutorunRoots& roots) {
    return collectAutorunPrograms(roots, DTAutorunBounds{}).programs;
}

DTAutorunGatherer::DTAutorunGatherer(RunLoop& loop, DTAutorunRoots roots, DTAutorunBounds bounds)
    : loop_(loop),
      roots_(std::move(roots)),
      bounds_(bounds),
      alive_(std::make_shared<bool>(true)),
      cancelled_(std::make_shared<std::atomic<bool>>(false)) {}

DTAutorunGatherer::~DTAutorunGatherer() {
    *alive_ = false;
    cancelled_->store(true);
    if (worker_.joinable()) {
        worker_.join();
    }
}

bool DTAutorunGatherer::request(Completion completion) {
    if (waiting_.size() >= kMaxWaiting) {
        return false;
    }
    waiting_.push_back(std::move(completion));
    if (gathering_) {
        return true;  // shares the gathering in hand
    }
    gathering_ = true;
    if (worker_.joinable()) {
        worker_.join();  // the last one has posted its result already
    }
    try {
        worker_ = std::thread(
            [this, roots = roots_, bounds = bounds_, alive = alive_, cancelled = cancelled_] {
                BackgroundQueue::lowerPriority();
                auto list = collectAutorunPrograms(roots, bounds, cancelled.get());
                // The loop's own handlers read the flag; this thread only carries it.
                loop_.perform([this, alive, list = std::move(list)] {
                    if (*alive) {
                        finish(list);
                    }
                });
            });
    } catch (const std::system_error&) {
        // No thread to be had: refused like a request past the bound.
        gathering_ = false;
        waiting_.pop_back();
        return false;
    }
    return true;
}

void DTAutorunGatherer::finish(const DTAutorunList& list) {
    gathering_ = false;
    auto waiting = std::move(waiting_);
    waiting_.clear();
    for (auto& completion : waiting) {
        completion(list);
    }
}
