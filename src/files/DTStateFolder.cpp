/*
 * Prepares the state folder and removes files from it, working through an open descriptor so that
 * the checks, the unlink and the sync concern the folder actually opened.
 */
#include "files/DTStateFolder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/base/UniqueFd.h"

std::optional<Error> DTStateFolder::prepare(const std::string& path) {
    // An existing entry is no success yet: it goes through the same checks below as a new folder.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        return Error::posix(errno, path);
    }
    const UniqueFd folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder) {
        return Error::posix(errno == ELOOP ? ELOOP : errno, path);
    }
    struct stat info {};
    if (::fstat(folder.get(), &info) != 0) {
        return Error::posix(errno, path);
    }
    // Only write access for others matters here: mode 0755 passes, 0775 gives EPERM.
    if (info.st_uid != ::geteuid() || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return Error::posix(EPERM, path);
    }
    return std::nullopt;
}

std::optional<Error> DTStateFolder::removeFile(const std::string& folder, const std::string& name) {
    const UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) {
        // With no folder there can be no file in it, so the removal counts as done.
        return errno == ENOENT ? std::nullopt : std::optional(Error::posix(errno, folder));
    }
    if (::unlinkat(dir.get(), name.c_str(), 0) != 0) {
        if (errno == ENOENT) {
            return std::nullopt;
        }
        return Error::posix(errno, folder + "/" + name);
    }
    if (::fsync(dir.get()) != 0) {
        return Error::posix(errno, folder);
    }
    return std::nullopt;
}
