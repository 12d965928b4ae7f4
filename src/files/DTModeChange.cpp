/*
 * Gives owner, group and mode to one walk object at a time, working on descriptors so that a name
 * swapped midway cannot redirect a followed link. A link is read, resolved beneath a root
 * descriptor, and the object found is changed through the descriptor that resolution returned;
 * other objects are changed directly. The directory at level 0 has to be visited first, because
 * its descriptor is kept as the root for links found below it. The helpers report through errno,
 * which the methods turn into errors.
 */
#include "files/DTModeChange.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <string_view>

namespace {

#ifdef SYS_fchmodat2
constexpr long kFchmodat2 = SYS_fchmodat2;
#else
constexpr long kFchmodat2 = 452;  // the same number on every architecture
#endif

// openat2 may answer EAGAIN while a rename races the lookup.
constexpr int kResolveAttempts = 8;

int fchmodat2(int folder, const char* name, mode_t mode, int flags) {
    return static_cast<int>(::syscall(kFchmodat2, folder, name, mode, flags));
}

// Kernels before 6.6 have no fchmodat2 (and filters may refuse it): the mode then goes
// through the descriptor's /proc entry, which names exactly the object opened.
bool noFchmodat2(int errnum) {
    // EPERM may also mean that the caller does not own the object; the fallback chmod then fails
    // as well, so the error still reaches the caller.
    return errnum == ENOSYS || errnum == EPERM;
}

int chmodThroughProc(int fd, mode_t mode) {
    // The prefix takes 14 characters and an int at most 11, so 32 bytes hold the path with its
    // terminator.
    char proc[32];
    std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
    return ::chmod(proc, mode);
}

// The mode of the object an O_PATH descriptor names.
int changeModeOf(int fd, mode_t mode) {
    // The empty name with AT_EMPTY_PATH means the descriptor itself. Plain fchmod would fail with
    // EBADF on an O_PATH descriptor.
    if (fchmodat2(fd, "", mode, AT_EMPTY_PATH) == 0) {
        return 0;
    }
    return noFchmodat2(errno) ? chmodThroughProc(fd, mode) : -1;
}

// The mode of name in folder, never through a link (a link has no mode: EOPNOTSUPP).
int changeModeNoFollow(int folder, const char* name, mode_t mode) {
    if (fchmodat2(folder, name, mode, AT_SYMLINK_NOFOLLOW) == 0) {
        return 0;
    }
    if (!noFchmodat2(errno)) {
        return -1;
    }
    // O_PATH with O_NOFOLLOW opens a link itself instead of failing, so the type check below sees
    // it. The check and the chmod then concern the same object, even if the name is replaced in
    // between.
    const UniqueFd object(::openat(folder, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!object || ::fstat(object.get(), &st) != 0) {
        return -1;
    }
    if (S_ISLNK(st.st_mode)) {
        errno = EOPNOTSUPP;
        return -1;
    }
    return chmodThroughProc(object.get(), mode);
}

// The real path of an open folder, as the kernel names it; empty when it cannot tell.
std::string realPathOf(int fd) {
    char proc[32];
    std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
    char buffer[PATH_MAX];
    const ssize_t n = ::readlink(proc, buffer, sizeof buffer);
    // readlink adds no terminator and cuts silently, so a full buffer counts as unknown. A result
    // without a leading slash is not a path.
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buffer || buffer[0] != '/') {
        return {};
    }
    return std::string(buffer, static_cast<std::size_t>(n));
}

// The contents of the link name in folder; nothing with errno set.
std::optional<std::string> linkContents(int folder, const char* name) {
    std::string contents(PATH_MAX, '\0');
    const ssize_t n = ::readlinkat(folder, name, contents.data(), contents.size());
    if (n < 0) {
        return std::nullopt;
    }
    // A completely filled buffer may hold a cut target, which could name another object, so it is
    // an error.
    if (static_cast<std::size_t>(n) == contents.size()) {
        errno = ENAMETOOLONG;
        return std::nullopt;
    }
    contents.resize(static_cast<std::size_t>(n));
    return contents;
}

// Empty with errno set on failure.
UniqueFd openBeneath(int root, const std::string& path) {
    // Zeroed because the kernel rejects a nonzero mode when no file is being created. O_NOFOLLOW
    // is left out on purpose: further links are followed, but only within the limits set in
    // resolve.
    open_how how{};
    how.flags = O_PATH | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_XDEV | RESOLVE_NO_MAGICLINKS;
    for (int attempt = 1;; ++attempt) {
        UniqueFd fd(static_cast<int>(::syscall(SYS_openat2, root, path.c_str(), &how, sizeof how)));
        if (fd || errno != EAGAIN || attempt == kResolveAttempts) {
            return fd;
        }
    }
}

bool sameObject(int a, int b) {
    struct stat first {};
    struct stat second {};
    return ::fstat(a, &first) == 0 && ::fstat(b, &second) == 0 && first.st_dev == second.st_dev &&
           first.st_ino == second.st_ino;
}

}  // namespace

DTModeChange::DTModeChange(std::uint32_t owner, std::uint32_t group, std::uint16_t fileMode,
                           std::uint16_t directoryMode)
    : owner_(owner), group_(group), fileMode_(fileMode), directoryMode_(directoryMode) {}

std::optional<Error> DTModeChange::changeCurrentObject(const DTWalkObject& object) {
    // Opens a descriptor of its own, so tree_ does not depend on how long the walk keeps
    // object.own open. If this fails, tree_ stays empty and changeLinkTarget leaves the links
    // below alone.
    if (object.level == 0 && object.type == S_IFDIR && object.own >= 0) {
        tree_.reset(::openat(object.own, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    }
    if (object.type == S_IFLNK) {
        return changeLinkTarget(object);
    }
    return changeObject(object.folder, object.name, object.own, object.type, object.path);
}

std::optional<Error> DTModeChange::changeObject(int folder, const char* name, int own, mode_t type,
                                                const std::string& path) const {
    const mode_t mode = modeFor(type);
    // own must be a descriptor opened for real: fchown and fchmod refuse an O_PATH one.
    if (own >= 0) {
        if (::fchown(own, owner_, group_) != 0 || ::fchmod(own, mode) != 0) {
            return Error::posix(errno, path);
        }
        return std::nullopt;
    }
    if (::fchownat(folder, name, owner_, group_, AT_SYMLINK_NOFOLLOW) != 0) {
        return Error::posix(errno, path);
    }
    if (type != S_IFLNK && changeModeNoFollow(folder, name, mode) != 0) {
        return Error::posix(errno, path);
    }
    return std::nullopt;
}

Expected<UniqueFd> DTModeChange::resolveBeneath(int root, std::string_view folderBelowRoot,
                                                const std::string& link) const {
    std::string below;
    // RESOLVE_BENEATH refuses every absolute path, so one under the root is rewritten relative to
    // it. With the root at /data/site, /data/site/a/b becomes a/b and /data/site itself becomes a
    // single dot. The comparison is textual: a link that spells the root through another link does
    // not match.
    if (link.starts_with('/')) {
        const std::string real = realPathOf(root);
        std::string_view rest = link;
        if (real.empty()) {
            return Error::posix(EXDEV);
        }
        if (real != "/") {
            // The character after the prefix must be a slash, or /data/site2/x would pass as lying
            // under /data/site.
            if (!rest.starts_with(real) ||
                (rest.size() > real.size() && rest[real.size()] != '/')) {
                return Error::posix(EXDEV);
            }
            rest.remove_prefix(real.size());
        }
        while (rest.starts_with('/')) {
            rest.remove_prefix(1);
        }
        below = rest.empty() ? "." : std::string(rest);
    } else if (folderBelowRoot.empty()) {
        below = link;
    } else {
        // A relative link starts from the folder that holds it: for a link in x/y with contents
        // ../z, the path is x/y/../z. The kernel resolves the dots and gives EXDEV if they climb
        // above the root.
        below = std::string(folderBelowRoot) + "/" + link;
    }
    UniqueFd fd = openBeneath(root, below);
    if (!fd) {
        return Error::posix(errno);
    }
    return fd;
}

std::optional<Error> DTModeChange::changeLinkTarget(const DTWalkObject& object) const {
    const int folder = object.folder;
    const std::string& path = object.path;
    const auto contents = linkContents(folder, object.name);
    if (!contents) {
        return Error::posix(errno, path);
    }
    const bool isRowTarget = object.level == 0;
    if (!isRowTarget && !tree_) {
        return std::nullopt;
    }
    // For a/b/link the folder part is a/b; for a link directly in the tree's top there is no slash
    // and the part is empty.
    const std::string_view relative = isRowTarget ? std::string_view() : object.relativePath;
    const auto slash = relative.rfind('/');
    const Expected<UniqueFd> target =
        isRowTarget ? resolveBeneath(folder, {}, *contents)
                    : resolveBeneath(tree_.get(),
                                     slash == std::string_view::npos ? std::string_view()
                                                                     : relative.substr(0, slash),
                                     *contents);
    if (!target) {
        // Out of the tree, or no way to tell (no openat2): left alone.
        const auto errnum = target.error().code;
        if (errnum == EXDEV || errnum == ENOSYS) {
            return std::nullopt;
        }
        return Error::posix(static_cast<int>(errnum), path);
    }
    // The folder that holds the row's target is not inside itself.
    if (isRowTarget && sameObject(target->get(), folder)) {
        // Contents such as a single dot resolve to the root, which RESOLVE_BENEATH allows. Below
        // the target no such check is needed, since there the root is itself part of the change.
        return std::nullopt;
    }
    return changeThroughDescriptor(target->get(), path);
}

std::optional<Error> DTModeChange::changeThroughDescriptor(int fd, const std::string& path) const {
    struct stat st {};
    // The mode follows the type of the object reached, not of the link, so it is read from the
    // descriptor. The owner is set before the mode, and the first failing call leaves its errno
    // for the error, which names the link.
    if (::fstat(fd, &st) != 0 || ::fchownat(fd, "", owner_, group_, AT_EMPTY_PATH) != 0 ||
        changeModeOf(fd, modeFor(st.st_mode & S_IFMT)) != 0) {
        return Error::posix(errno, path);
    }
    return std::nullopt;
}

mode_t DTModeChange::modeFor(mode_t type) const {
    // type must hold only the S_IFMT bits; with permission bits left in, a directory would compare
    // unequal and get the file mode.
    return type == S_IFDIR ? directoryMode_ : fileMode_;
}
