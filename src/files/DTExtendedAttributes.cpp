#include "files/DTExtendedAttributes.h"

#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace DTExtendedAttributes {
namespace {

constexpr std::string_view kUserNamespace = "user.";

// An extended attribute the destination cannot take: its file system has none (or not of
// that namespace), or only root may set it and we are not root.
bool attributeRefused(int errnum, std::string_view name) {
    return errnum == ENOTSUP || errnum == EOPNOTSUPP ||
           (errnum == EPERM && ::geteuid() != 0 && !name.starts_with(kUserNamespace));
}

// Reads the list of names (or the value of name) of the object open at fd into buffer,
// growing it as needed; the length, or -1 with errno set.
ssize_t readAttribute(int fd, const char* name, std::vector<char>& buffer) {
    for (int attempt = 0; attempt < 8; ++attempt) {
        const ssize_t length = name == nullptr
                                   ? ::flistxattr(fd, buffer.data(), buffer.size())
                                   : ::fgetxattr(fd, name, buffer.data(), buffer.size());
        if (length >= 0 || errno != ERANGE) {
            return length;
        }
        const ssize_t needed =
            name == nullptr ? ::flistxattr(fd, nullptr, 0) : ::fgetxattr(fd, name, nullptr, 0);
        if (needed < 0) {
            return needed;
        }
        buffer.resize(static_cast<std::size_t>(needed) + 64);
    }
    errno = ERANGE;  // it keeps growing under us
    return -1;
}

}  // namespace

std::optional<Error> copy(int source, int destination, bool all, bool removeInherited,
                          bool directory) {
    thread_local std::vector<char> names(1024);
    thread_local std::vector<char> value(1024);
    const ssize_t length = readAttribute(source, nullptr, names);
    if (length < 0 && errno != ENOTSUP && errno != EOPNOTSUPP) {
        return Error::posix(errno);
    }
    bool accessAcl = false;
    bool defaultAcl = false;
    for (ssize_t at = 0; at < length;) {
        const char* name = names.data() + at;
        const std::string_view view(name);
        at += static_cast<ssize_t>(view.size()) + 1;
        if (!all && !view.starts_with(kUserNamespace)) {
            continue;
        }
        const ssize_t size = readAttribute(source, name, value);
        if (size < 0) {
            if (errno == ENODATA) {
                continue;  // removed since it was listed
            }
            return Error::posix(errno);
        }
        if (::fsetxattr(destination, name, value.data(), static_cast<std::size_t>(size), 0) != 0 &&
            !attributeRefused(errno, view)) {
            return Error::posix(errno);
        }
        accessAcl |= view == kAccessAcl;
        defaultAcl |= view == kDefaultAcl;
    }
    if (removeInherited) {
        if (!accessAcl && ::fremovexattr(destination, kAccessAcl) != 0 && errno != ENODATA &&
            !attributeRefused(errno, kAccessAcl)) {
            return Error::posix(errno);
        }
        if (directory && !defaultAcl && ::fremovexattr(destination, kDefaultAcl) != 0 &&
            errno != ENODATA && !attributeRefused(errno, kDefaultAcl)) {
            return Error::posix(errno);
        }
    }
    return std::nullopt;
}

}  // namespace DTExtendedAttributes
