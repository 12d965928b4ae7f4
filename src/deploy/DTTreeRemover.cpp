#include "deploy/DTTreeRemover.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/UniqueFd.h"

namespace {

using Descriptor = UniqueFd;

std::string joined(const std::string& folder, const std::string& name) {
    return folder.empty() || folder.back() == '/' ? folder + name : folder + "/" + name;
}

// The names in the directory open at fd, without "." and "..".
std::optional<std::vector<std::string>> listNames(int fd, int* errnum) {
    const int copy = ::dup(fd);
    DIR* dir = copy >= 0 ? ::fdopendir(copy) : nullptr;
    if (dir == nullptr) {
        *errnum = errno;
        if (copy >= 0) {
            ::close(copy);
        }
        return std::nullopt;
    }
    std::vector<std::string> names;
    errno = 0;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") {
            names.emplace_back(name);
        }
        errno = 0;
    }
    const int readError = errno;
    ::closedir(dir);
    if (readError != 0) {
        *errnum = readError;
        return std::nullopt;
    }
    return names;
}

bool isSameObject(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

std::optional<Error> DTTreeRemover::removeEntry(int folder, const std::string& name,
                                                const std::string& path) {
    struct stat st {};
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
        return Error::posix(EINVAL, path);
    }
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) {
            return std::nullopt;
        }
        return Error::posix(errno, path);
    }
    if (!S_ISDIR(st.st_mode)) {
        if (::unlinkat(folder, name.c_str(), 0) != 0 && errno != ENOENT) {
            return Error::posix(errno, path);
        }
        return std::nullopt;
    }
    struct stat folderInfo {};
    if (::fstat(folder, &folderInfo) != 0) {
        return Error::posix(errno, path);
    }
    if (folderInfo.st_dev != st.st_dev) {
        return Error::posix(EXDEV, path);  // a mount point: what is mounted stays
    }
    DTTreeRemover remover(st.st_dev);
    {
        Descriptor fd(
            ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat opened {};
        if (fd.get() < 0 || ::fstat(fd.get(), &opened) != 0) {
            return Error::posix(errno, path);
        }
        if (!isSameObject(opened, st)) {
            return Error::posix(ESTALE, path);
        }
        remover.removeContents(fd.get(), path);
    }
    if (::unlinkat(folder, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
        remover.note(errno, path);
    }
    return remover.firstError();
}

void DTTreeRemover::removeContents(int fd, const std::string& path) {
    int errnum = 0;
    const auto names = listNames(fd, &errnum);
    if (!names) {
        note(errnum, path);
        return;
    }
    for (const auto& name : *names) {
        const std::string childPath = joined(path, name);
        struct stat st {};
        if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) {
                note(errno, childPath);
            }
            continue;
        }
        if (!S_ISDIR(st.st_mode)) {
            if (::unlinkat(fd, name.c_str(), 0) != 0 && errno != ENOENT) {
                note(errno, childPath);
            }
            continue;
        }
        if (st.st_dev != device_) {
            note(EXDEV, childPath);
            continue;
        }
        {
            Descriptor child(
                ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (child.get() < 0) {
                note(errno, childPath);
                continue;
            }
            // A folder swapped in since fstatat (say, a mount point) is not the one that
            // was checked: leave it.
            struct stat opened {};
            if (::fstat(child.get(), &opened) != 0) {
                note(errno, childPath);
                continue;
            }
            if (!isSameObject(opened, st)) {
                note(opened.st_dev != st.st_dev ? EXDEV : ESTALE, childPath);
                continue;
            }
            removeContents(child.get(), childPath);
        }
        if (::unlinkat(fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
            note(errno, childPath);
        }
    }
}

void DTTreeRemover::note(int errnum, const std::string& path) {
    if (!first_) {
        first_ = Error::posix(errnum, path);
    }
}
