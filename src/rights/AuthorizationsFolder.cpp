#include "rights/AuthorizationsFolder.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/base/UniqueFd.h"
#include "platform/loop/DispatchQueue.h"
#include "rights/Authorization.h"

namespace {

// An administrator's own mount may be somewhat larger than ours and still count as bounded.
constexpr std::size_t kMostBytes = 64 * 1024 * 1024;
constexpr std::size_t kMostInodes = 1024 * 1024;
// Entries looked at in one pass, and how deep a user's folders are followed to empty them.
constexpr std::size_t kMaxEntriesPerSweep = 1 << 20;
constexpr int kMaxDepth = 32;

bool isFormName(std::string_view name) {
    return name.size() == kAuthorizationExternalFormLength * 2 &&
           name.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

std::string parentOf(const std::string& directory) {
    const auto slash = directory.find_last_of('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : directory.substr(0, slash);
}

bool ownMount(const std::string& directory, int fd) {
    struct stat here {};
    struct stat parent {};
    return ::fstat(fd, &here) == 0 && ::stat(parentOf(directory).c_str(), &parent) == 0 &&
           here.st_dev != parent.st_dev;
}

bool isWhollyWriteLocked(int fd) {
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    return ::fcntl(fd, F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
}

// Removes name in parent and, for a folder, what is in it, following no link and going no
// deeper than depth allows; counts what went into *removed, against *budget entries.
void removeEntry(int parent, const char* name, int depth, std::size_t* removed,
                 std::size_t* budget) {
    if (*budget == 0) {
        return;
    }
    --*budget;
    if (::unlinkat(parent, name, 0) == 0) {
        ++*removed;
        return;
    }
    if (errno != EISDIR || depth >= kMaxDepth) {
        return;
    }
    UniqueFd folder(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder) {
        return;
    }
    struct stat st {};
    struct stat top {};
    // Never into another file system.
    if (::fstat(folder.get(), &st) != 0 || ::fstat(parent, &top) != 0 || st.st_dev != top.st_dev) {
        return;
    }
    Expected<UniqueDir> listing = openDirectoryStream(std::move(folder));
    if (!listing) {
        return;
    }
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(listing->get())) {
        const std::string_view entryName = entry->d_name;
        if (entryName != "." && entryName != ".." && names.size() < *budget) {
            names.emplace_back(entryName);
        }
    }
    const int folderFd = ::dirfd(listing->get());
    for (const auto& inner : names) {
        removeEntry(folderFd, inner.c_str(), depth + 1, removed, budget);
    }
    if (::unlinkat(parent, name, AT_REMOVEDIR) == 0) {
        ++*removed;
    }
}

// Whether this process may mount (CAP_SYS_ADMIN in its effective set). Under the service's
// unit it may not, and need not: the unit requires the package's mount. Asked of /proc, so
// that not even the attempt leaves the unit's system call filter.
bool mayMount() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("CapEff:")) {
            const unsigned long long effective = std::stoull(line.substr(7), nullptr, 16);
            return (effective & (1ull << 21)) != 0;
        }
    }
    return false;
}

struct LiveForm {
    std::string name;
    struct timespec changed;
    ino_t inode;  // breaks ties: a file system's clock may not tell two forms apart
};

}  // namespace

bool AuthorizationsFolder::isBounded(const std::string& directory) {
    const UniqueFd fd(::open(directory.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct statfs fs {};
    if (!fd || !ownMount(directory, fd.get()) || ::fstatfs(fd.get(), &fs) != 0 ||
        fs.f_type != TMPFS_MAGIC) {
        return false;
    }
    const auto bytes = static_cast<unsigned long long>(fs.f_blocks) * fs.f_bsize;
    return bytes > 0 && bytes <= kMostBytes && fs.f_files > 0 && fs.f_files <= kMostInodes;
}

std::optional<Error> AuthorizationsFolder::bound(const std::string& directory) {
    if (isBounded(directory)) {
        return std::nullopt;
    }
    const UniqueFd fd(::open(directory.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        return Error::posix(errno, directory);
    }
    if (ownMount(directory, fd.get())) {
        return Error::posix(EEXIST, directory);  // another file system is mounted there
    }
    if (!mayMount()) {
        return Error::posix(EPERM, directory);
    }
    // Through the descriptor: the folder judged is the one mounted on.
    char target[64];
    std::snprintf(target, sizeof target, "/proc/self/fd/%d", fd.get());
    if (::mount("tmpfs", target, "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, kMountOptions) != 0) {
        return Error::posix(errno, directory);
    }
    return std::nullopt;
}

bool AuthorizationsFolder::isNearlyFull(const std::string& directory) {
    struct statvfs fs {};
    if (::statvfs(directory.c_str(), &fs) != 0) {
        return false;
    }
    return (fs.f_files > 0 && fs.f_favail < fs.f_files / 4) ||
           (fs.f_blocks > 0 && fs.f_bavail < fs.f_blocks / 4);
}

AuthorizationsFolder::Swept AuthorizationsFolder::sweep(const std::string& directory,
                                                        std::chrono::seconds grace) {
    Swept swept;
    Expected<UniqueDir> listing = openDirectoryStream(
        UniqueFd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)));
    if (!listing) {
        return swept;
    }
    const int folder = ::dirfd(listing->get());
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    std::size_t budget = kMaxEntriesPerSweep;
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(listing->get())) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != ".." && names.size() < budget) {
            names.emplace_back(name);
        }
    }
    std::map<uid_t, std::vector<LiveForm>> live;
    for (const auto& name : names) {
        struct stat st {};
        // ctime, which a user cannot set: an entry just made may be a form not locked yet.
        if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            now.tv_sec - st.st_ctim.tv_sec < grace.count()) {
            continue;
        }
        if (!isFormName(name) || !S_ISREG(st.st_mode)) {
            removeEntry(folder, name.c_str(), 0, &swept.removed, &budget);
            continue;
        }
        const UniqueFd form(::openat(folder, name.c_str(),
                                     O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        struct stat held {};
        if (!form || ::fstat(form.get(), &held) != 0 || !S_ISREG(held.st_mode)) {
            continue;
        }
        if (held.st_nlink != 1 || !isWhollyWriteLocked(form.get())) {
            if (::unlinkat(folder, name.c_str(), 0) == 0) {
                ++swept.removed;
            }
            continue;
        }
        if (held.st_uid != 0 && held.st_size > 0) {
            // The very file opened, for writing: its data goes even while its holder keeps
            // it open.
            char path[64];
            std::snprintf(path, sizeof path, "/proc/self/fd/%d", form.get());
            const UniqueFd writable(::open(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC));
            if (writable && ::ftruncate(writable.get(), 0) == 0) {
                ++swept.truncated;
            }
        }
        live[held.st_uid].push_back({name, held.st_ctim, held.st_ino});
    }
    for (auto& [owner, forms] : live) {
        if (owner != 0 && forms.size() > kMaxFormsPerUser) {
            // The oldest stay: the forms beyond the bound are the ones made last.
            std::sort(forms.begin(), forms.end(), [](const LiveForm& a, const LiveForm& b) {
                return std::tie(a.changed.tv_sec, a.changed.tv_nsec, a.inode) <
                       std::tie(b.changed.tv_sec, b.changed.tv_nsec, b.inode);
            });
            for (std::size_t i = kMaxFormsPerUser; i < forms.size(); ++i) {
                if (::unlinkat(folder, forms[i].name.c_str(), 0) == 0) {
                    ++swept.removed;
                }
            }
            forms.resize(kMaxFormsPerUser);
        }
        swept.kept += forms.size();
    }
    return swept;
}

AuthorizationsFolderKeeper::AuthorizationsFolderKeeper(std::string directory)
    : directory_(std::move(directory)), sweeping_(std::make_shared<bool>(false)) {
    look(true);
    timer_ =
        RunLoop::current().addTimer(std::chrono::duration_cast<std::chrono::microseconds>(kPeriod),
                                    [this](Timer&) { look(false); });
}

AuthorizationsFolderKeeper::~AuthorizationsFolderKeeper() {
    if (timer_) {
        timer_->invalidate();
    }
}

void AuthorizationsFolderKeeper::look(bool always) {
    if (*sweeping_ || (!always && !AuthorizationsFolder::isNearlyFull(directory_))) {
        return;
    }
    *sweeping_ = true;
    const std::shared_ptr<bool> flag = sweeping_;
    const auto failed = BackgroundQueue::async([flag, directory = directory_] {
        AuthorizationsFolder::sweep(directory);
        MainQueue::async([flag] { *flag = false; });
    });
    if (failed) {
        *sweeping_ = false;
    }
}
