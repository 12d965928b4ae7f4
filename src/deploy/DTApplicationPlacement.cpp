#include "deploy/DTApplicationPlacement.h"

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

#include "deploy/DTCopyEngine.h"
#include "deploy/DTInstallationRecord.h"
#include "deploy/DTTemporaries.h"
#include "deploy/DTTreeRemover.h"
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

bool moveAcrossVolumes(const std::string& source, const std::string& target, Error* error) {
    const std::string folder = parentFolder(target);
    const std::string name = lastComponent(target);
    std::string temporaryName;
    std::int32_t status = EEXIST;
    std::string failedPath;
    UniqueFd inUse;  // until the copy has its name
    for (int attempt = 0; attempt < 16 && status == EEXIST; ++attempt) {
        temporaryName = DTTemporaries::makeName(name);
        failedPath.clear();
        status = copyObject(source, folder, temporaryName, &failedPath, &inUse);
        if (status == EEXIST && failedPath != source) {
            break;  // something inside the copy, not the temporary name itself
        }
    }
    const std::string temporary = joined(folder, temporaryName);
    if (status != DTCopyEngine::kStatusOK) {
        // A failed copy leaves nothing (DTCopyEngine.h); what has the name may not be ours.
        setError(error, Error::posix(status, failedPath.empty() ? source : failedPath));
        return false;
    }
    if (::rename(temporary.c_str(), target.c_str()) != 0) {
        const int errnum = errno;
        removePath(temporary);
        setError(error, Error::posix(errnum, target));
        return false;
    }
    return removePath(source, error);
}

}  // namespace

bool movePath(const std::string& source, const std::string& destination, Error* error) {
    struct stat st {};
    if (source.empty() || ::lstat(source.c_str(), &st) != 0) {
        setError(error, Error::posix(source.empty() ? ENOENT : errno, source));
        return false;
    }
    std::string target = destination;
    struct stat destinationStat {};
    if (::stat(destination.c_str(), &destinationStat) == 0 && S_ISDIR(destinationStat.st_mode)) {
        target = joined(destination, lastComponent(source));
    }
    if (::rename(source.c_str(), target.c_str()) == 0) {
        return true;
    }
    if (errno != EXDEV) {
        setError(error, Error::posix(errno, target));
        return false;
    }
    return moveAcrossVolumes(source, target, error);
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
    if (isRefusedRemoval(path)) {
        setError(error, Error::posix(EINVAL, path));
        return false;
    }
    struct stat st {};
    if (path.empty() || ::lstat(path.c_str(), &st) != 0) {
        if (!path.empty() && errno != ENOENT) {
            setError(error, Error::posix(errno, path));
            return false;
        }
        return true;
    }
    if (!S_ISDIR(st.st_mode)) {
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
            setError(error, Error::posix(errno, path));
            return false;
        }
        return true;
    }
    std::optional<Error> failure;
    {
        Descriptor fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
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
    if (::rmdir(path.c_str()) != 0 && errno != ENOENT && !failure) {
        failure = Error::posix(errno, path);
    }
    if (failure) {
        setError(error, *failure);
        return false;
    }
    return true;
}

}  // namespace DTApplicationPlacement
