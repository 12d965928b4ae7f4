#include "files/DTTemporaries.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <thread>
#include <utility>

#include "files/DTTreeRemover.h"
#include "platform/base/RandomName.h"
#include "platform/base/TrustedPathResolver.h"

namespace {

bool isSuffixCharacter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// Opens the candidate as nothing but a regular file or a folder; O_NONBLOCK keeps a fifo
// swapped in from blocking the open.
UniqueFd openCandidate(int folder, const char* name) {
    UniqueFd fd(::openat(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat info {};
    if (!fd || ::fstat(fd.get(), &info) != 0 || !(S_ISREG(info.st_mode) || S_ISDIR(info.st_mode))) {
        return UniqueFd();
    }
    return fd;
}

bool namesSameObject(int folder, const char* name, int fd) {
    struct stat named {};
    struct stat opened {};
    return ::fstatat(folder, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(fd, &opened) == 0 &&
           named.st_dev == opened.st_dev && named.st_ino == opened.st_ino;
}

// The folder of the locks: root's own, reachable by nobody else. Made when missing.
UniqueFd lockFolder() {
    if (::geteuid() != 0) {
        return UniqueFd();  // nothing of root's to guard, and no place of root's to lock in
    }
    const std::string path(DTTemporaries::kLockFolder);
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd && errno == ENOENT) {
        if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
            return UniqueFd();
        }
        fd.reset(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || st.st_uid != 0 || (st.st_mode & 077) != 0) {
        return UniqueFd();
    }
    return fd;
}

// The lock file's name for an object: its kind, device and inode.
std::string lockName(const char* kind, const struct stat& object) {
    char name[64];
    std::snprintf(name, sizeof name, "%s-%llx-%llx", kind,
                  static_cast<unsigned long long>(object.st_dev),
                  static_cast<unsigned long long>(object.st_ino));
    return name;
}

// flock without blocking, tried again for at most wait.
bool flockWithin(int fd, int operation, std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (::flock(fd, operation | LOCK_NB) != 0) {
        if ((errno != EWOULDBLOCK && errno != EINTR) ||
            std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The lock file name in folder, locked with operation within wait: a descriptor that holds
// the lock on the file that has the name (a lock taken on one a sweep removed meanwhile is
// let go and taken again). Empty when it could not be had.
UniqueFd takeLock(int folder, const std::string& name, int operation,
                  std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        UniqueFd fd(::openat(folder, name.c_str(),
                             O_RDWR | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600));
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (!fd ||
            !flockWithin(fd.get(), operation, std::max(left, std::chrono::milliseconds(0)))) {
            return UniqueFd();
        }
        if (namesSameObject(folder, name.c_str(), fd.get())) {
            return fd;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return UniqueFd();
        }
    }
}

// Removes the lock file held at fd, then lets it go.
void dropLock(int folder, const std::string& name, UniqueFd fd) {
    if (fd && namesSameObject(folder, name.c_str(), fd.get())) {
        ::unlinkat(folder, name.c_str(), 0);
    }
}

// The lock files nobody holds: left by makers that let go, or died.
void removeUnheldLocks(int folder) {
    Expected<UniqueDir> stream =
        openDirectoryStream(UniqueFd(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
    if (!stream) {
        return;
    }
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(stream->get())) {
        if (entry->d_type == DT_REG) {
            names.emplace_back(entry->d_name);
        }
    }
    stream->reset();
    for (const std::string& name : names) {
        UniqueFd fd(::openat(folder, name.c_str(), O_RDWR | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
        if (fd && ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
            dropLock(folder, name, std::move(fd));
        }
    }
}

// The folder's own lock, which orders makers (shared) and a sweep (exclusive).
UniqueFd lockFolderOf(int locks, int folder, int operation) {
    struct stat st {};
    if (!locks || ::fstat(folder, &st) != 0) {
        return UniqueFd();
    }
    return takeLock(locks, lockName("folder", st), operation, DTTemporaries::kFolderLockWait);
}

}  // namespace

DTTemporaries::Making::Making(int folder) {
    const UniqueFd locks = lockFolder();
    if (locks) {
        lock_ = lockFolderOf(locks.get(), folder, LOCK_SH);
    }
}

std::string DTTemporaries::prefixFor(std::string_view name) {
    constexpr std::size_t room = NAME_MAX - 1 - kInfix.size() - kSuffixLength;
    std::string prefix = ".";
    prefix.append(name.substr(0, room)).append(kInfix);
    return prefix;
}

std::string DTTemporaries::makeName(std::string_view name) {
    return prefixFor(name) + randomName<kSuffixLength>();
}

bool DTTemporaries::isTemporaryName(std::string_view name) {
    // "." + at least one byte of the name + infix + suffix.
    if (name.size() < 2 + kInfix.size() + kSuffixLength || name.front() != '.') {
        return false;
    }
    const std::string_view suffix = name.substr(name.size() - kSuffixLength);
    for (const char c : suffix) {
        if (!isSuffixCharacter(c)) {
            return false;
        }
    }
    return name.substr(name.size() - kSuffixLength - kInfix.size(), kInfix.size()) == kInfix;
}

UniqueFd DTTemporaries::takeInUseLock(int fd) {
    const UniqueFd locks = lockFolder();
    struct stat st {};
    if (!locks || ::fstat(fd, &st) != 0) {
        return UniqueFd();
    }
    // Held only by a sweep that is removing an earlier object of this inode: it lets go soon.
    return takeLock(locks.get(), lockName("object", st), LOCK_EX, kFolderLockWait);
}

std::size_t DTTemporaries::sweep(int folder) {
    const UniqueFd locks = lockFolder();
    if (!locks) {
        return 0;
    }
    removeUnheldLocks(locks.get());
    UniqueFd folderLock = lockFolderOf(locks.get(), folder, LOCK_EX);
    if (!folderLock) {
        return 0;
    }
    Expected<UniqueDir> stream =
        openDirectoryStream(UniqueFd(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
    if (!stream) {
        return 0;
    }
    // Names first: removing while reading could make the listing skip or repeat entries.
    std::vector<std::string> candidates;
    while (const dirent* entry = ::readdir(stream->get())) {
        if (isTemporaryName(entry->d_name)) {
            candidates.emplace_back(entry->d_name);
        }
    }
    stream->reset();
    // Each taken one stays locked until it is removed, so that nobody else sweeps it.
    struct Taken {
        std::string name;
        std::string lockName;
        UniqueFd lock;
    };
    std::vector<Taken> taken;
    for (std::string& name : candidates) {
        const UniqueFd fd = openCandidate(folder, name.c_str());
        struct stat st {};
        if (!fd || ::fstat(fd.get(), &st) != 0) {
            continue;
        }
        std::string lock = lockName("object", st);
        UniqueFd held = takeLock(locks.get(), lock, LOCK_EX, std::chrono::milliseconds(0));
        if (held && namesSameObject(folder, name.c_str(), fd.get())) {
            taken.push_back(Taken{std::move(name), std::move(lock), std::move(held)});
        }
    }
    folderLock.reset();  // makers may go on while the removals run
    std::size_t removed = 0;
    for (Taken& one : taken) {
        if (!DTTreeRemover::removeEntry(folder, one.name, one.name)) {
            ++removed;
        }
        dropLock(locks.get(), one.lockName, std::move(one.lock));
    }
    return removed;
}

std::size_t DTTemporaries::sweep(const std::string& path) {
    Expected<ResolvedPath> resolved = TrustedPathResolver::resolveParent(path);
    if (!resolved) {
        return 0;
    }
    const UniqueFd folder(::openat(resolved->folder.get(), resolved->name.c_str(),
                                   O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    return folder ? sweep(folder.get()) : 0;
}

std::size_t DTTemporaries::sweep(const std::vector<std::string>& paths) {
    std::size_t removed = 0;
    for (const auto& path : paths) {
        removed += sweep(path);
    }
    return removed;
}
