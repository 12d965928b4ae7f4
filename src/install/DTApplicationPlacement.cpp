#include "install/DTApplicationPlacement.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "files/DTCopyEngine.h"
#include "files/DTCopyFolders.h"
#include "files/DTTemporaries.h"
#include "files/DTTreeRemover.h"
#include "fsenum/DirectoryStream.h"
#include "install/DTInstallationRecord.h"
#include "platform/base/Expected.h"
#include "platform/base/TrustedPathResolver.h"
#include "platform/base/UniqueFd.h"
#include "platform/loop/RunLoop.h"

namespace DTApplicationPlacement {
namespace {

std::string joined(const std::string& folder, const std::string& name) {
    return folder.empty() || folder.back() == '/' ? folder + name : folder + "/" + name;
}

std::string withoutTrailingSlashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    return path;
}

std::string lastComponent(const std::string& path) {
    const std::string trimmed = withoutTrailingSlashes(path);
    const auto slash = trimmed.rfind('/');
    return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
}

std::string parentFolder(const std::string& path) {
    const std::string trimmed = withoutTrailingSlashes(path);
    const auto slash = trimmed.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : trimmed.substr(0, slash);
}

// The root, or a name that stands for a folder other than the one it seems to end in.
bool isRefusedRemoval(const std::string& path) {
    if (path.empty()) {
        return false;
    }
    const std::string name = lastComponent(path);
    if (name == "/" || name == "." || name == "..") {
        return true;
    }
    // A link to the root is only unlinked; with a trailing slash it stands for the root.
    char resolved[PATH_MAX];
    struct stat st {};
    return ::realpath(path.c_str(), resolved) != nullptr && std::string_view(resolved) == "/" &&
           ::lstat(path.c_str(), &st) == 0 && !S_ISLNK(st.st_mode);
}

bool isSameObject(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A hidden name beside name for an existing item stepping aside for a moment. Not of the
// temporaries' mark: should the process die right then it holds the only copy, which no
// sweep may take.
std::string asideNameFor(const std::string& name) {
    // Written by appending: GCC 12 warns falsely on the concatenated form at -O3.
    std::string aside = ".";
    aside.append(name, 0, NAME_MAX - 10);
    aside += '.';
    aside.append(DTInstallationRecord::makeGUID(), 0, 8);
    return aside;
}

// Whether nobody but root can change the object name in the open folder (st: what it is),
// nor anything below it: every object root's, and none writable by its group or others (a
// mode's group bits are the mask of any ACL, so no entry of one grants writes either).
// Links count by their owner only. A tree deeper than a copy takes is not judged: false.
bool isRootsAlone(int folder, const char* name, const struct stat& st, std::size_t depth = 0) {
    if (st.st_uid != 0) {
        return false;
    }
    if (S_ISLNK(st.st_mode)) {
        return true;
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        return true;
    }
    if (depth >= DTCopyEngine::kMaxDepth) {
        return false;
    }
    UniqueFd fd(::openat(folder, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat opened {};
    if (!fd || ::fstat(fd.get(), &opened) != 0 || !isSameObject(opened, st)) {
        return false;
    }
    const int self = fd.get();
    DirectoryStream entries(std::move(fd));
    while (const auto entry = entries.next()) {
        struct stat child {};
        if (::fstatat(self, entry->name, &child, AT_SYMLINK_NOFOLLOW) != 0 ||
            !isRootsAlone(self, entry->name, child, depth + 1)) {
            return false;
        }
    }
    return entries.error() == 0;
}

// Removes the entry name of the open folder and, for a folder, everything under it, without
// following links and without crossing into another mount; path names it in errors. A
// missing entry is no error.
std::optional<Error> removeAt(int folder, const std::string& name, const std::string& path) {
    struct stat st {};
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) {
            return Error::posix(errno, path);
        }
        return std::nullopt;
    }
    if (!S_ISDIR(st.st_mode)) {
        if (::unlinkat(folder, name.c_str(), 0) != 0 && errno != ENOENT) {
            return Error::posix(errno, path);
        }
        return std::nullopt;
    }
    std::optional<Error> failure;
    {
        const UniqueFd fd(
            ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat opened {};
        if (!fd || ::fstat(fd.get(), &opened) != 0) {
            return Error::posix(errno, path);
        }
        if (!isSameObject(opened, st)) {
            return Error::posix(opened.st_dev != st.st_dev ? EXDEV : ESTALE, path);
        }
        failure = DTTreeRemover::removeContents(fd.get(), path);
    }
    if (::unlinkat(folder, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT && !failure) {
        failure = Error::posix(errno, path);
    }
    return failure;
}

// Copies source to folder/name with the copy engine, on a thread whose run loop drives it:
// one of its own, not the background pool's, since the caller (the main thread) waits for it
// while the pool's threads may all be flows waiting for the main thread.
// The copy's in-use lock once placed, or the error naming what failed (source or folder as
// given, or the object inside the copy).
Expected<UniqueFd> copyObject(const std::string& source, const std::string& folder,
                              const std::string& name) {
    std::optional<Error> failure;
    UniqueFd lock;
    const auto copy = [&] {
        Expected<DTCopyEngine::ItemRef> sourceRef = DTCopyEngine::makeRef(source);
        if (!sourceRef) {
            failure = Error::posix(static_cast<int>(sourceRef.error().code), source);
            return;
        }
        Expected<DTCopyEngine::ItemRef> folderRef = DTCopyEngine::makeRef(folder);
        if (!folderRef) {
            failure = Error::posix(static_cast<int>(folderRef.error().code), folder);
            return;
        }
        RunLoop& loop = RunLoop::current();
        DTCopyEngine engine;
        engine.schedule(loop);
        engine.setHoldLockWhenPlaced(true);
        // Whatever lies in a Trash is its user's: copied as from any source root does not
        // own alone, and root's from then on.
        const std::int32_t started = engine.start(
            *sourceRef, *folderRef, name, DTCopyEngine::Options{},
            [&](DTCopyEngine&, const DTCopyEngine::Status& status) {
                if (status.statusCode != DTCopyEngine::kStatusOK) {
                    failure = Error::posix(status.statusCode, status.currentItem.value_or(source));
                    loop.stop();
                } else if (status.stage == DTCopyEngine::Stage::Complete) {
                    loop.stop();
                }
            },
            std::chrono::seconds(1));
        if (started == DTCopyEngine::kStatusOK) {
            loop.run();
        } else {
            failure = Error::posix(started, source);
        }
        lock = engine.takePlacedLock();
        engine.unschedule();
    };
    try {
        std::thread(copy).join();
    } catch (const std::system_error& e) {
        return Error::posix(e.code().value() != 0 ? e.code().value() : EAGAIN, source);
    }
    if (failure) {
        return std::move(*failure);
    }
    return lock;
}

// Copies the entry name of source's folder to target's folder under a temporary name, puts
// it in place and removes the source: every step relative to the resolved folders.
std::optional<Error> moveAcrossVolumes(const ResolvedPath& source, const std::string& sourcePath,
                                       const ResolvedPath& target, const std::string& targetPath) {
    // The copy engine takes paths: these name the resolved folders themselves.
    const std::string from =
        TrustedPathResolver::descriptorPath(source.folder.get()) + "/" + source.name;
    const std::string folder = TrustedPathResolver::descriptorPath(target.folder.get());
    std::string temporaryName;
    Expected<UniqueFd> inUse = Error::posix(EEXIST, from);  // held until the copy has its name
    for (int attempt = 0; attempt < 16 && !inUse && inUse.error().code == EEXIST; ++attempt) {
        temporaryName = DTTemporaries::makeName(target.name);
        inUse = copyObject(from, folder, temporaryName);
        if (!inUse && inUse.error().code == EEXIST && inUse.error().filePath() != from) {
            break;  // something inside the copy, not the temporary name itself
        }
    }
    if (!inUse) {
        // A failed copy leaves nothing (DTCopyEngine.h); what has the name may not be ours.
        const std::string failedPath = inUse.error().filePath();
        return Error::posix(static_cast<int>(inUse.error().code),
                            failedPath.empty() || failedPath == from ? sourcePath : failedPath);
    }
    if (::renameat(target.folder.get(), temporaryName.c_str(), target.folder.get(),
                   target.name.c_str()) != 0) {
        const int errnum = errno;
        removeAt(target.folder.get(), temporaryName, temporaryName);
        return Error::posix(errnum, targetPath);
    }
    return removeAt(source.folder.get(), source.name, sourcePath);
}

// Renames an item root alone controls (checked as st) from source's folder into target's:
// first beside the target under a hidden name no sweep takes, where it is checked to be the
// item judged (a user could have swapped another in by then), then to its name. The
// swapped-in item goes back where it came from; ESTALE. EXDEV when the two lie on different
// volumes.
std::optional<Error> renameRootsAlone(const ResolvedPath& source, const std::string& sourcePath,
                                      const struct stat& st, const ResolvedPath& target,
                                      const std::string& targetPath) {
    const std::string aside = asideNameFor(target.name);
    int staged = ::renameat2(source.folder.get(), source.name.c_str(), target.folder.get(),
                             aside.c_str(), RENAME_NOREPLACE);
    if (staged != 0 && errno == EINVAL) {
        // No RENAME_NOREPLACE here; the name is fresh.
        staged = ::renameat(source.folder.get(), source.name.c_str(), target.folder.get(),
                            aside.c_str());
    }
    if (staged != 0) {
        const int errnum = errno;
        return Error::posix(errnum, errnum == EXDEV ? sourcePath : targetPath);
    }
    struct stat moved {};
    if (::fstatat(target.folder.get(), aside.c_str(), &moved, AT_SYMLINK_NOFOLLOW) != 0 ||
        !isSameObject(moved, st)) {
        ::renameat2(target.folder.get(), aside.c_str(), source.folder.get(), source.name.c_str(),
                    RENAME_NOREPLACE);
        return Error::posix(ESTALE, sourcePath);
    }
    if (::renameat(target.folder.get(), aside.c_str(), target.folder.get(), target.name.c_str()) !=
        0) {
        const int errnum = errno;
        ::renameat2(target.folder.get(), aside.c_str(), source.folder.get(), source.name.c_str(),
                    RENAME_NOREPLACE);
        return Error::posix(errnum, targetPath);
    }
    return std::nullopt;
}

}  // namespace

std::optional<Error> movePath(const std::string& source, const std::string& destination) {
    Expected<ResolvedPath> from = TrustedPathResolver::resolveParent(source);
    struct stat st {};
    if (!from) {
        return from.error();
    }
    if (::fstatat(from->folder.get(), from->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return Error::posix(errno, source);
    }
    // An existing folder receives the item under its own name; otherwise destination names it.
    std::string targetPath = destination;
    std::optional<ResolvedPath> to;
    if (Expected<UniqueFd> folder = TrustedPathResolver::open(destination, O_PATH | O_DIRECTORY)) {
        targetPath = joined(destination, from->name);
        to = ResolvedPath{std::move(folder).value(), from->name};
    } else if (folder.error().code == ELOOP) {
        // A user's link there is neither followed nor replaced.
        return folder.error();
    } else {
        Expected<ResolvedPath> parent = TrustedPathResolver::resolveParent(destination);
        if (!parent) {
            return parent.error();
        }
        to = std::move(parent).value();
    }
    // An item anyone but root could change is copied, as from any source root does not own
    // alone: what lands in the destination is root's, set-id bits cleared (DTCopyEngine.h),
    // and the user keeps no hold on it. Root's own is renamed, where one volume holds both.
    if (isRootsAlone(from->folder.get(), from->name.c_str(), st)) {
        std::optional<Error> renamed = renameRootsAlone(*from, source, st, *to, targetPath);
        if (!renamed || renamed->code != EXDEV) {
            return renamed;
        }
    }
    // The copy's temporary goes beside targetPath: remembered before it is made.
    const DTCopyFolders::InProgress inProgress =
        DTCopyFolders::shared().copyStarts(parentFolder(targetPath));
    return moveAcrossVolumes(*from, source, *to, targetPath);
}

std::string temporaryPathBeside(const std::string& path) {
    return joined(parentFolder(path), DTTemporaries::makeName(lastComponent(path)));
}

std::optional<Error> replaceWith(const std::string& replacement, const std::string& target) {
    struct stat st {};
    if (::lstat(target.c_str(), &st) != 0) {
        if (errno != ENOENT) {
            return Error::posix(errno, target);
        }
        if (::renameat2(AT_FDCWD, replacement.c_str(), AT_FDCWD, target.c_str(),
                        RENAME_NOREPLACE) != 0) {
            return Error::posix(errno, target);
        }
        return std::nullopt;
    }
    if (::renameat2(AT_FDCWD, replacement.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) ==
        0) {
        // The old item now has the replacement's temporary name: a failure to remove it
        // leaves a hidden leftover, never a missing application.
        removePath(replacement);
        return std::nullopt;
    }
    if (errno != EINVAL) {
        return Error::posix(errno, target);
    }
    // No exchange on this file system: the old item steps aside first, and comes back when
    // the replacement cannot take its place.
    const std::string aside = joined(parentFolder(target), asideNameFor(lastComponent(target)));
    if (::renameat2(AT_FDCWD, target.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) != 0 &&
        (errno != EINVAL || ::rename(target.c_str(), aside.c_str()) != 0)) {
        return Error::posix(errno, target);
    }
    if (::rename(replacement.c_str(), target.c_str()) != 0) {
        const int errnum = errno;
        ::rename(aside.c_str(), target.c_str());
        return Error::posix(errnum, target);
    }
    removePath(aside);
    return std::nullopt;
}

std::optional<Error> removePath(const std::string& path) {
    if (path.empty()) {
        return std::nullopt;
    }
    if (isRefusedRemoval(path)) {
        return Error::posix(EINVAL, path);
    }
    Expected<ResolvedPath> resolved = TrustedPathResolver::resolveParent(path);
    if (!resolved) {
        // A missing folder on the way means a missing path.
        if (resolved.error().code == ENOENT) {
            return std::nullopt;
        }
        return resolved.error();
    }
    return removeAt(resolved->folder.get(), resolved->name, path);
}

}  // namespace DTApplicationPlacement
