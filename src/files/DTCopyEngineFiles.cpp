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

// Links name in dstParent to the copy already made of another link of the same file.
bool DTCopyEngine::linkToEarlierCopy(int dstParent, const char* name, const std::string& path,
                                     const struct stat& info, const std::string& copyPath) {
    if (auto error =
            DTHardLinks::link(stack_.front().destination.get(), copyPath, dstParent, name)) {
        return fail(static_cast<int>(error->code), path);
    }
    status_.completedBytes += static_cast<std::uint64_t>(std::max<off_t>(info.st_size, 0));
    return true;
}

bool DTCopyEngine::beginFile(UniqueFd source, int dstParent, const char* name,
                             const std::string& path, const std::string& relative,
                             const struct stat& info, bool topLevel) {
    const bool linked = !topLevel && info.st_nlink > 1;
    if (linked) {
        const DTHardLinks::Claim claim = links_.claim(info, relative);
        if (!claim.first) {
            return linkToEarlierCopy(dstParent, name, path, info, claim.copyPath);
        }
    }
    // Nobody can open the file before it is whole: it has no name yet, or lies in a tree that
    // is private until it is complete.
    const auto [creation, chmod] = rules_.creationFor(info);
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
            const int errnum = errno;
            if (linked) {
                links_.abandoned(info);
            }
            return fail(errnum, path);
        }
        if (linked) {
            links_.created(info);  // later links may be made to it from now on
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
    if (auto error = rules_.giveMetadata(file.source.get(), fd, file.info, false, file.chmod)) {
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
    file_.reset();
    return true;
}
