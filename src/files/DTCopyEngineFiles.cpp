#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <utility>
#include <vector>

#include "files/DTCopyEngine.h"
#include "files/DTCopyEngineParts.h"
#include "files/DTExtendedAttributes.h"
#include "files/DTTemporaries.h"

using namespace copyengine;

namespace {

// Opens the folder at relative (from folder) one component at a time, following no link;
// fills *name with the last component. Empty with errno set on failure.
Fd openParentNoFollow(int folder, const std::string& relative, std::string* name) {
    Fd current(::fcntl(folder, F_DUPFD_CLOEXEC, 0));
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = relative.find('/', start);
        if (slash == std::string::npos) {
            *name = relative.substr(start);
            return current;
        }
        const std::string component = relative.substr(start, slash - start);
        Fd next(::openat(current.get(), component.c_str(),
                         O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (next.get() < 0) {
            return Fd();
        }
        current = std::move(next);
        start = slash + 1;
    }
}

}  // namespace

bool DTCopyEngine::copySymlink(int srcParent, int dstParent, const char* srcName,
                               const char* dstName, const std::string& path,
                               const struct stat& info) {
    std::vector<char> target(static_cast<std::size_t>(std::max<off_t>(info.st_size, 0)) + 2);
    const ssize_t length = ::readlinkat(srcParent, srcName, target.data(), target.size());
    if (length < 0) {
        return fail(errno, path);
    }
    if (static_cast<std::size_t>(length) >= target.size()) {
        return fail(ENAMETOOLONG, path);  // the link grew since it was looked at
    }
    target[static_cast<std::size_t>(length)] = '\0';
    const auto times = timesOf(info);
    if (::symlinkat(target.data(), dstParent, dstName) != 0) {
        return fail(errno, path);
    }
    if (needsChown(info)) {
        const int result =
            ::fchownat(dstParent, dstName, ownerFor(info), groupFor(info), AT_SYMLINK_NOFOLLOW);
        if (result != 0 && !ownershipRefused(result)) {
            return fail(errno, path);
        }
    }
    if (::utimensat(dstParent, dstName, times.data(), AT_SYMLINK_NOFOLLOW) != 0) {
        return fail(errno, path);
    }
    return true;
}

// Fifos, sockets and device nodes, from a trusted source only.
bool DTCopyEngine::copySpecial(int dstParent, const char* dstName, const std::string& path,
                               const struct stat& info) {
    const auto times = timesOf(info);
    if (::mknodat(dstParent, dstName, (info.st_mode & S_IFMT) | kCreationMode, info.st_rdev) != 0) {
        return fail(errno, path);
    }
    const int owned =
        ::fchownat(dstParent, dstName, ownerFor(info), groupFor(info), AT_SYMLINK_NOFOLLOW);
    if ((owned != 0 && !ownershipRefused(owned)) ||
        ::fchmodat(dstParent, dstName, modeFor(info), 0) != 0 ||
        ::utimensat(dstParent, dstName, times.data(), AT_SYMLINK_NOFOLLOW) != 0) {
        return fail(errno, path);
    }
    return true;
}

// Links name in dstParent to the copy already made of another link of the same file.
bool DTCopyEngine::linkToEarlierCopy(int dstParent, const char* name, const std::string& path,
                                     const struct stat& info) {
    const auto it = linkedFiles_.find({info.st_dev, info.st_ino});
    // The copy's folders may have their final modes by now: follow no link on the way.
    std::string last;
    const Fd folder =
        openParentNoFollow(stack_.front().destination.get(), it->second.relativePath, &last);
    if (folder.get() < 0 || ::linkat(folder.get(), last.c_str(), dstParent, name, 0) != 0) {
        return fail(errno, path);
    }
    status_.completedBytes += static_cast<std::uint64_t>(std::max<off_t>(info.st_size, 0));
    if (--it->second.linksLeft == 0) {
        linkedFiles_.erase(it);
    }
    return true;
}

bool DTCopyEngine::beginFile(UniqueFd source, int dstParent, const char* name,
                             const std::string& path, const std::string& relative,
                             const struct stat& info, bool topLevel) {
    if (!topLevel && info.st_nlink > 1 && linkedFiles_.count({info.st_dev, info.st_ino}) != 0) {
        return linkToEarlierCopy(dstParent, name, path, info);
    }
    // Until its owner is given, a file is created private; with the right owner from the
    // start it is created with its own permissions, and needs no further change when the
    // creation mask leaves them whole. Nobody can open it meanwhile: it has no name yet, or
    // lies in a tree that is private until it is complete.
    const bool chown = needsChown(info);
    const mode_t mode = modeFor(info);
    const mode_t creation = chown ? kFileCreationMode : (mode & 0777);
    const bool chmod = chown || (mode & 07000) != 0 || !umask_ || (creation & *umask_) != 0;
    std::string temporaryName;
    Fd destination;
    if (topLevel) {
        Expected<Fd> unfinished = openUnfinished(dstParent, name, creation, &temporaryName);
        if (!unfinished) {
            return fail(static_cast<int>(unfinished.error().code), path);
        }
        destination = std::move(unfinished).value();
    } else {
        destination.reset(::openat(dstParent, name,
                                   O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, creation));
        if (!destination) {
            return fail(errno, path);
        }
    }
    if (topLevel && holdLockWhenPlaced_ && !topLock_) {
        topLock_ = DTTemporaries::takeInUseLock(destination.get());
    }
    status_.currentItem = path;
    file_.reset(new FileInProgress{});
    FileInProgress& file = *file_;
    file.source = std::move(source);
    file.destination = std::move(destination);
    file.folder = dstParent;
    file.name = name;
    file.temporaryName = std::move(temporaryName);
    file.info = info;
    file.path = path;
    file.relative = relative;
    file.topLevel = topLevel;
    file.chmod = chmod;
    file.data.emplace(file.source.get(), file.destination.get(), info.st_size, info.st_blocks,
                      useCopyFileRange_);
    return continueFile();
}

// The file a copy starts from, not yet under name in dstParent: unnamed, or else under a
// temporary name (set in *temporaryName) held locked until it is renamed.
Expected<UniqueFd> DTCopyEngine::openUnfinished(int dstParent, const char* name, mode_t mode,
                                                std::string* temporaryName) {
    if (unnamedFiles_ && useUnnamedFiles_) {
        Fd fd(::openat(dstParent, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode));
        if (fd) {
            return fd;
        }
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
            return Error::posix(errno);
        }
        unnamedFiles_ = false;  // the file system has none
    }
    const DTTemporaries::Making making(dstParent);
    int errnum = EEXIST;
    for (int attempt = 0; attempt < kTemporaryNameAttempts && errnum == EEXIST; ++attempt) {
        *temporaryName = DTTemporaries::makeName(name);
        Fd fd(::openat(dstParent, temporaryName->c_str(),
                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
        if (fd) {
            topLock_ = DTTemporaries::takeInUseLock(fd.get());  // no sweep removes it
            return fd;
        }
        errnum = errno;
    }
    temporaryName->clear();
    return Error::posix(errnum);
}

bool DTCopyEngine::continueFile() {
    FileInProgress& file = *file_;
    if (!file.data->done()) {
        std::uint64_t advanced = 0;
        const std::optional<Error> error = file.data->step(buffer_, &advanced);
        status_.completedBytes += advanced;
        if (error) {
            return fail(static_cast<int>(error->code), file.path);
        }
        if (!file.data->done()) {
            return true;  // the rest in a later step
        }
    }
    return finishFile();
}

// The data is in: give the file its metadata and, if it is the copy's own object, its name.
bool DTCopyEngine::finishFile() {
    FileInProgress& file = *file_;
    const int fd = file.destination.get();
    if (auto error = giveMetadata(file.source.get(), fd, file.info, false, file.chmod)) {
        return fail(static_cast<int>(error->code), file.path);
    }
    if (file.topLevel) {
        int placed = 0;
        if (file.temporaryName.empty()) {
            placed = ::linkat(fd, "", file.folder, file.name.c_str(), AT_EMPTY_PATH);
            if (placed != 0 && errno == ENOENT) {
                // Without CAP_DAC_READ_SEARCH only the descriptor's name in /proc will do.
                char self[32];
                std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
                placed =
                    ::linkat(AT_FDCWD, self, file.folder, file.name.c_str(), AT_SYMLINK_FOLLOW);
            }
        } else {
            placed = ::renameat2(file.folder, file.temporaryName.c_str(), file.folder,
                                 file.name.c_str(), RENAME_NOREPLACE);
            if (placed != 0 && errno == EINVAL) {
                // No RENAME_NOREPLACE here; a link never replaces either.
                placed = ::linkat(file.folder, file.temporaryName.c_str(), file.folder,
                                  file.name.c_str(), 0);
                if (placed == 0) {
                    ::unlinkat(file.folder, file.temporaryName.c_str(), 0);
                }
            }
        }
        if (placed != 0) {
            return fail(errno, file.path);
        }
        file.placed = true;
        if (holdLockWhenPlaced_) {
            placedLock_ = std::move(topLock_);
        }
        topLock_.reset();  // it has its name now
    }
    if (auto error = file.destination.close()) {
        // Data that may not have reached the file (a network file system) is no copy.
        if (file.topLevel) {
            ::unlinkat(file.folder, file.name.c_str(), 0);
        }
        return fail(static_cast<int>(error->code), file.path);
    }
    if (!file.topLevel && file.info.st_nlink > 1) {
        linkedFiles_.emplace(std::pair(file.info.st_dev, file.info.st_ino),
                             LinkedFile{file.relative, file.info.st_nlink - 1});
    }
    file_.reset();
    return true;
}

// Owner and group, then mode (a change of owner clears set-id bits), then extended
// attributes (a change of owner drops file capabilities), then times.
std::optional<Error> DTCopyEngine::giveMetadata(int source, int destination,
                                                const struct stat& info, bool directory,
                                                bool chmod) {
    if (needsChown(info)) {
        const int result = ::fchown(destination, ownerFor(info), groupFor(info));
        if (result != 0 && !ownershipRefused(result)) {
            return Error::posix(errno);
        }
    }
    if (chmod && ::fchmod(destination, modeFor(info)) != 0) {
        return Error::posix(errno);
    }
    if (auto error = DTExtendedAttributes::copy(source, destination, options_.trustedSource,
                                                removeInheritedAcls_, directory)) {
        return error;
    }
    const auto times = timesOf(info);
    if (::futimens(destination, times.data()) != 0) {
        return Error::posix(errno);
    }
    return std::nullopt;
}

uid_t DTCopyEngine::ownerFor(const struct stat& info) const {
    return options_.trustedSource ? info.st_uid : options_.owner;
}

gid_t DTCopyEngine::groupFor(const struct stat& info) const {
    return options_.trustedSource ? info.st_gid : options_.group;
}

mode_t DTCopyEngine::modeFor(const struct stat& info) const {
    const mode_t mode = info.st_mode & 07777;
    return options_.trustedSource ? mode : mode & ~kSetIdBits;
}

bool DTCopyEngine::needsChown(const struct stat& info) const {
    return !newOwnerKnown_ || ownerFor(info) != uid_ || groupFor(info) != gid_;
}
