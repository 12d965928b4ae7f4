#include "files/DTTemporaries.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <thread>
#include <utility>

#include "files/DTTreeRemover.h"
#include "platform/base/RandomName.h"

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

// An open file description of its own for the folder, so that its flock is its own.
UniqueFd reopen(int folder) {
    return UniqueFd(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// flock without blocking, tried again for at most the wait.
bool lockFolder(int fd, int operation) {
    const auto deadline = std::chrono::steady_clock::now() + DTTemporaries::kFolderLockWait;
    while (::flock(fd, operation | LOCK_NB) != 0) {
        if ((errno != EWOULDBLOCK && errno != EINTR) ||
            std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace

DTTemporaries::Making::Making(int folder) : folder_(reopen(folder)) {
    if (folder_ && !lockFolder(folder_.get(), LOCK_SH)) {
        folder_.reset();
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

bool DTTemporaries::lock(int fd) {
    return ::flock(fd, LOCK_EX | LOCK_NB) == 0;
}

std::size_t DTTemporaries::sweep(int folder) {
    UniqueFd listing = reopen(folder);
    if (!listing || !lockFolder(listing.get(), LOCK_EX)) {
        return 0;
    }
    // The listing's flock lasts as long as the stream that now owns it.
    Expected<UniqueDir> stream = openDirectoryStream(std::move(listing));
    if (!stream) {
        return 0;
    }
    UniqueDir dir = std::move(stream).value();
    // Names first: removing while reading could make the listing skip or repeat entries.
    std::vector<std::string> candidates;
    while (const dirent* entry = ::readdir(dir.get())) {
        if (isTemporaryName(entry->d_name)) {
            candidates.emplace_back(entry->d_name);
        }
    }
    // Each taken one stays locked until it is removed, so that nobody else sweeps it.
    std::vector<std::pair<std::string, UniqueFd>> taken;
    for (std::string& name : candidates) {
        UniqueFd fd = openCandidate(folder, name.c_str());
        if (fd && lock(fd.get()) && namesSameObject(folder, name.c_str(), fd.get())) {
            taken.emplace_back(std::move(name), std::move(fd));
        }
    }
    dir.reset();  // makers may go on while the removals run
    std::size_t removed = 0;
    for (const auto& [name, fd] : taken) {
        if (!DTTreeRemover::removeEntry(folder, name, name)) {
            ++removed;
        }
    }
    return removed;
}

std::size_t DTTemporaries::sweep(const std::string& path) {
    const UniqueFd folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    return folder ? sweep(folder.get()) : 0;
}

std::size_t DTTemporaries::sweep(const std::vector<std::string>& paths) {
    std::size_t removed = 0;
    for (const auto& path : paths) {
        removed += sweep(path);
    }
    return removed;
}
