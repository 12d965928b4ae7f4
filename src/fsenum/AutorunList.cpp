#include "fsenum/AutorunList.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <optional>
#include <system_error>

#include "fsenum/DesktopAutostart.h"
#include "fsenum/OwnedPropertyList.h"
#include "fsenum/SystemdManagerUnits.h"
#include "fsenum/SystemdUnitFiles.h"
#include "platform/base/TrustedPathResolver.h"
#include "platform/base/UniqueFd.h"
#include "platform/loop/DispatchQueue.h"
#include "platform/loop/RunLoop.h"
#include "platform/plist/PlistFile.h"

namespace {

constexpr const char* kLaunchFolders[] = {"LaunchAgents", "LaunchDaemons"};
constexpr long kFuseMagic = 0x65735546;
constexpr int kListFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr int kPathFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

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

// The folder at the relative path below the open folder, each step without following a
// link and none of them on FUSE; nothing when any step is missing. Steps are only passed
// through (O_PATH) unless the last is to be listed.
UniqueFd openBelow(int folder, std::initializer_list<const char*> steps, bool listed) {
    UniqueFd current;
    std::size_t index = 0;
    for (const char* step : steps) {
        const bool last = ++index == steps.size();
        const int at = current ? current.get() : folder;
        current = UniqueFd(::openat(at, step, last && listed ? kListFlags : kPathFlags));
        if (!current || isFuse(current.get())) {
            return UniqueFd();
        }
    }
    return current;
}

// Root-owned folders, reached with the resolver, which follows only links that nobody but
// root can have made. Missing ones are left out.
std::vector<UniqueFd> openSystemFolders(const std::vector<std::string>& paths) {
    std::vector<UniqueFd> folders;
    for (const auto& path : paths) {
        if (UniqueFd folder =
                TrustedPathResolver::open(path, O_RDONLY | O_DIRECTORY).value_or(UniqueFd())) {
            folders.push_back(std::move(folder));
        }
    }
    return folders;
}

std::vector<int> borrowed(const std::vector<UniqueFd>& folders) {
    std::vector<int> fds;
    for (const auto& folder : folders) {
        fds.push_back(folder.get());
    }
    return fds;
}

// One gathering: the result so far and what is left of its bounds.
class Gathering {
  public:
    Gathering(const DTAutorunRoots& roots, const DTAutorunBounds& bounds,
              const std::atomic<bool>* cancelled)
        : roots_(roots),
          reads_(bounds, cancelled),
          userUnitConfig_(openSystemFolders(roots.userUnitConfig)),
          userUnitSearch_(openSystemFolders(roots.userUnitSearch)) {}

    void run() {
        collectSystemLibrary(roots_.localLibrary);
        collectSystemLibrary(roots_.systemLibrary);
        collectSystemManager();
        collectUserUnits(-1);
        if (UniqueFd autostart = TrustedPathResolver::open(roots_.autostart, O_RDONLY | O_DIRECTORY)
                                     .value_or(UniqueFd())) {
            collectAutostartPrograms(std::move(autostart), reads_, list_.programs);
        }
        for (const auto& users : roots_.users) {
            collectHomes(users);
        }
    }

    DTAutorunList take() {
        list_.complete = reads_.complete();
        return std::move(list_);
    }

  private:
    // The programs of the launch property lists directly inside the open folder. Sub-folders
    // are never read. A link is followed only when path names the folder (one of root's
    // libraries) and nobody but root can change it; in a home, or in a folder a user can
    // change, it is passed over.
    void collectFolder(UniqueFd folder, const std::string& path = {}) {
        if (!folder || isFuse(folder.get())) {
            return;
        }
        const bool followLinks = !path.empty() && TrustedPathResolver::isRootOnly(folder.get());
        reads_.forEachEntry(std::move(folder), [&](int fd, const DirectoryStream::Entry& entry) {
            if (entry.type == DT_LNK) {
                if (followLinks) {
                    collectLinkedJob(fd, path, entry.name);
                }
            } else if (entry.type != DT_DIR) {
                collectJob(fd, entry.name);
            }
            return true;
        });
    }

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
        UniqueFd opened;
        const auto bytes = reads_.readFileAt(folder, name, &opened);
        if (!bytes) {
            return;
        }
        // A job file speaks for its folder's owner only when it is hers, or root's alone.
        struct stat fileInfo {};
        struct stat folderInfo {};
        if (::fstat(opened.get(), &fileInfo) != 0 || ::fstat(folder, &folderInfo) != 0 ||
            !OwnedPropertyList::mayRead(fileInfo, folderInfo)) {
            return;
        }
        if (auto job = plist::parse(*bytes)) {
            if (const auto* dictionary = job->dictionary()) {
                if (auto program = programOf(*dictionary)) {
                    list_.programs.insert(std::move(*program));
                }
            }
        }
    }

    // Each launch folder of the library open at library.
    void collectLibrary(int library) {
        for (const char* name : kLaunchFolders) {
            collectFolder(openBelow(library, {name}, true));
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

    // The enabled units of the system manager: asked of it when it runs, else read.
    void collectSystemManager() {
        if (roots_.askSystemManager && collectSystemManagerPrograms(reads_, list_.programs)) {
            return;
        }
        const auto config = openSystemFolders(roots_.systemUnitConfig);
        const auto search = openSystemFolders(roots_.systemUnitSearch);
        collectEnabledUnitPrograms({borrowed(config), borrowed(search)}, reads_, list_.programs);
    }

    // The user units enabled for every user (home < 0), or by the home open at home: its
    // ~/.config/systemd/user enables and is searched first.
    void collectUserUnits(int home) {
        SystemdUnitFolders folders{{}, borrowed(userUnitSearch_)};
        UniqueFd config;
        UniqueFd shared;
        if (home < 0) {
            folders.config = borrowed(userUnitConfig_);
        } else {
            config = openBelow(home, {".config", "systemd", "user"}, false);
            shared = openBelow(home, {".local", "share", "systemd", "user"}, false);
            if (!config) {
                return;  // nothing enabled by this user
            }
            folders.config = {config.get()};
            folders.search.insert(folders.search.begin(), config.get());
            if (shared) {
                folders.search.insert(
                    folders.search.begin() + std::min<std::ptrdiff_t>(2, folders.search.size()),
                    shared.get());
            }
        }
        collectEnabledUnitPrograms(folders, reads_, list_.programs);
    }

    // Every folder in the users folder is a home; each step below it is opened without
    // following a link, so a user's link cannot make root list or read another place.
    void collectHomes(const std::string& usersPath) {
        reads_.forEachEntry(
            TrustedPathResolver::open(usersPath, O_RDONLY | O_DIRECTORY).value_or(UniqueFd()),
            [&](int users, const DirectoryStream::Entry& entry) {
                if (!isDirectory(users, entry)) {
                    return true;
                }
                const UniqueFd home(::openat(users, entry.name, kPathFlags));
                if (!home || isFuse(home.get())) {
                    return true;
                }
                if (const UniqueFd library = openBelow(home.get(), {"Library"}, false)) {
                    collectLibrary(library.get());
                }
                collectUserUnits(home.get());
                collectAutostartPrograms(openBelow(home.get(), {".config", "autostart"}, true),
                                         reads_, list_.programs);
                return true;
            });
    }

    const DTAutorunRoots& roots_;
    BoundedReads reads_;
    std::vector<UniqueFd> userUnitConfig_;
    std::vector<UniqueFd> userUnitSearch_;
    DTAutorunList list_;
};

}  // namespace

DTAutorunList collectAutorunPrograms(const DTAutorunRoots& roots, const DTAutorunBounds& bounds,
                                     const std::atomic<bool>* cancelled) {
    Gathering gathering(roots, bounds, cancelled);
    gathering.run();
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
