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
#include <thread>
#include <vector>

#include "files/DTCopyEngine.h"
#include "install/DTInstallationRecord.h"
#include "files/DTTemporaries.h"
#include "files/DTTreeRemover.h"
#include "platform/base/TrustedPathResolver.h"
#include "platform/base/UniqueFd.h"
#include "platform/loop/RunLoop.h"

namespace DTApplicationPlacement {
namespace {

using Descriptor = UniqueFd;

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
    return "." + name + "." + DTInstallationRecord::makeGUID().substr(0, 8);
}

// Removes the entry name of the open folder and, for a folder, everything under it, without
// following links and without crossing into another mount; path names it in errors. A
// missing entry is no error.
bool removeAt(int folder, const std::string& name, const std::string& path, Error* error) {
    struct stat st {};
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) {
            setError(error, Error::posix(errno, path));
            return false;
        }
        return true;
    }
    if (!S_ISDIR(st.st_mode)) {
        if (::unlinkat(folder, name.c_str(), 0) != 0 && errno != ENOENT) {
            setError(error, Error::posix(errno, path));
            return false;
        }
        return true;
    }
    std::optional<Error> failure;
    {
        Descriptor fd(
            ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat opened {};
        if (fd.get() < 0 || ::fstat(fd.get(), &opened) != 0) {
            setError(error, Error::posix(errno, path));
            return false;
        }
        if (!isSameObject(opened, st)) {
            setError(error, Error::posix(opened.st_dev != st.st_dev ? EXDEV : ESTALE, path));
            return false;
        }
        failure = DTTreeRemover::removeContents(fd.get(), path);
    }
    if (::unlinkat(folder, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT && !failure) {
        failure = Error::posix(errno, path);
    }
    if (failure) {
        setError(error, *failure);
        return false;
    }
    return true;
}

// Copies source to folder/name with the copy engine, on a thread whose run loop drives it.
// The copy keeps its in-use lock in *lock once placed.
std::int32_t copyObject(const std::string& source, const std::string& folder,
                        const std::string& name, std::string* failedPath, UniqueFd* lock) {
    std::int32_t result = DTCopyEngine::kStatusOK;
    std::thread worker([&] {
        DTCopyEngine::ItemRef sourceRef;
        DTCopyEngine::ItemRef folderRef;
        result = DTCopyEngine::makeRef(source, &sourceRef);
        if (result != DTCopyEngine::kStatusOK) {
            *failedPath = source;
            return;
        }
        result = DTCopyEngine::makeRef(folder, &folderRef);
        if (result != DTCopyEngine::kStatusOK) {
            *failedPath = folder;
            return;
        }
        RunLoop& loop = RunLoop::current();
        DTCopyEngine engine;
        engine.schedule(loop);
        engine.setHoldLockWhenPlaced(true);
        // Whatever lies in a Trash is its user's: copied as from any source root does not
        // own alone, and root's from then on.
        result = engine.start(
            sourceRef, folderRef, name, DTCopyEngine::Options{},
            [&](DTCopyEngine&, const DTCopyEngine::Status& status) {
                if (status.statusCode != DTCopyEngine::kStatusOK) {
                    result = status.statusCode;
                    *failedPath = status.currentItem.value_or(source);
                    loop.stop();
                } else if (status.stage == DTCopyEngine::Stage::Complete) {
                    loop.stop();
                }
            },
            std::chrono::seconds(1));
        if (result == DTCopyEngine::kStatusOK) {
            loop.run();
        } else {
            *failedPath = source;
        }
        *lock = engine.takePlacedLock();
        engine.unschedule();
    });
    worker.join();
    return result;
}

// Copies the entry name of source's folder to target's folder under a temporary name, puts
// it in place and removes the source: every step relative to the resolved folders.
bool moveAcrossVolumes(const ResolvedPath& source, const std::string& sourcePath,
                       const ResolvedPath& target, const std::string& targetPath, Error* error) {
    // The copy engine takes paths: these name the resolved folders themselves.
    const std::string from =
        TrustedPathResolver::descriptorPath(source.folder.get()) + "/" + source.name;
    const std::string folder = TrustedPathResolver::descriptorPath(target.folder.get());
    std::string temporaryName;
    std::int32_t status = EEXIST;
    std::string failedPath;
    UniqueFd inUse;  // until the copy has its name
    for (int attempt = 0; attempt < 16 && status == EEXIST; ++attempt) {
        temporaryName = DTTemporaries::makeName(target.name);
        failedPath.clear();
        status = copyObject(from, folder, temporaryName, &failedPath, &inUse);
        if (status == EEXIST && failedPath != from) {
            break;  // something inside the copy, not the temporary name itself
        }
    }
    if (status != DTCopyEngine::kStatusOK) {
        // A failed copy leaves nothing (DTCopyEngine.h); what has the name may not be ours.
        setError(error,
                 Error::posix(status,
                              failedPath.empty() || failedPath == from ? sourcePath : failedPath));
        return false;
    }
    if (::renameat(target.folder.get(), temporaryName.c_str(), target.folder.get(),
                   target.name.c_str()) != 0) {
        const int errnum = errno;
        removeAt(target.folder.get(), temporaryName, temporaryName, nullptr);
        setError(error, Error::posix(errnum, targetPath));
        return false;
    }
    return removeAt(source.folder.get(), source.name, sourcePath, error);
}

}  // namespace

bool movePath(const std::string& source, const std::string& destination, Error* error) {
    auto from = TrustedPathResolver::resolveParent(source, error);
    struct stat st {};
    if (!from) {
        return false;
    }
    if (::fstatat(from->folder.get(), from->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        setError(error, Error::posix(errno, source));
        return false;
    }
    // An existing folder receives the item under its own name; otherwise destination names it.
    std::string targetPath = destination;
    std::optional<ResolvedPath> to;
    Error lookup;
    if (UniqueFd folder = TrustedPathResolver::open(destination, O_PATH | O_DIRECTORY, &lookup)) {
        targetPath = joined(destination, from->name);
        to = ResolvedPath{std::move(folder), from->name};
    } else if (lookup.code == ELOOP) {
        // A user's link there is neither followed nor replaced.
        setError(error, lookup);
        return false;
    } else {
        to = TrustedPathResolver::resolveParent(destination, error);
        if (!to) {
            return false;
        }
    }
    if (::renameat(from->folder.get(), from->name.c_str(), to->folder.get(), to->name.c_str()) ==
        0) {
        return true;
    }
    if (errno != EXDEV) {
        setError(error, Error::posix(errno, targetPath));
        return false;
    }
    return moveAcrossVolumes(*from, source, *to, targetPath, error);
}

std::string temporaryPathBeside(const std::string& path) {
    return joined(parentFolder(path), DTTemporaries::makeName(lastComponent(path)));
}

bool replaceWith(const std::string& replacement, const std::string& target, Error* error) {
    struct stat st {};
    if (::lstat(target.c_str(), &st) != 0) {
        if (errno != ENOENT) {
            setError(error, Error::posix(errno, target));
            return false;
        }
        if (::renameat2(AT_FDCWD, replacement.c_str(), AT_FDCWD, target.c_str(),
                        RENAME_NOREPLACE) != 0) {
            setError(error, Error::posix(errno, target));
            return false;
        }
        return true;
    }
    if (::renameat2(AT_FDCWD, replacement.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) ==
        0) {
        // The old item now has the replacement's temporary name: a failure to remove it
        // leaves a hidden leftover, never a missing application.
        removePath(replacement);
        return true;
    }
    if (errno != EINVAL) {
        setError(error, Error::posix(errno, target));
        return false;
    }
    // No exchange on this file system: the old item steps aside first, and comes back when
    // the replacement cannot take its place.
    const std::string aside = joined(parentFolder(target), asideNameFor(lastComponent(target)));
    if (::renameat2(AT_FDCWD, target.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) != 0 &&
        (errno != EINVAL || ::rename(target.c_str(), aside.c_str()) != 0)) {
        setError(error, Error::posix(errno, target));
        return false;
    }
    if (::rename(replacement.c_str(), target.c_str()) != 0) {
        const int errnum = errno;
        ::rename(aside.c_str(), target.c_str());
        setError(error, Error::posix(errnum, target));
        return false;
    }
    removePath(aside);
    return true;
}

bool removePath(const std::string& path, Error* error) {
    if (path.empty()) {
        return true;
    }
    if (isRefusedRemoval(path)) {
        setError(error, Error::posix(EINVAL, path));
        return false;
    }
    Error failure;
    auto resolved = TrustedPathResolver::resolveParent(path, &failure);
    if (!resolved) {
        // A missing folder on the way means a missing path.
        if (failure.code == ENOENT) {
            return true;
        }
        setError(error, failure);
        return false;
    }
    return removeAt(resolved->folder.get(), resolved->name, path, error);
}

}  // namespace DTApplicationPlacement
