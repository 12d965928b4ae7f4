#include "files/DTCopyRules.h"

#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "files/DTExtendedAttributes.h"
#include "platform/base/UniqueFd.h"

namespace {

constexpr mode_t kPrivateMode = 0700;
constexpr mode_t kFileCreationMode = 0600;
constexpr mode_t kSetIdBits = S_ISUID | S_ISGID;

// The process's file creation mask, from /proc (reading it with umask() would change it for
// every thread for a moment); nothing when it cannot be read.
std::optional<mode_t> currentUmask() {
    const UniqueFd fd(::open("/proc/self/status", O_RDONLY | O_CLOEXEC));
    if (!fd) {
        return std::nullopt;
    }
    char text[4096];
    const ssize_t length = ::read(fd.get(), text, sizeof text - 1);
    if (length <= 0) {
        return std::nullopt;
    }
    text[length] = '\0';
    const char* line = std::strstr(text, "\nUmask:");
    if (line == nullptr) {
        return std::nullopt;
    }
    char* end = nullptr;
    const unsigned long mask = std::strtoul(line + 7, &end, 8);
    if (end == line + 7 || mask > 0777) {
        return std::nullopt;
    }
    return static_cast<mode_t>(mask);
}

std::array<timespec, 2> timesOf(const struct stat& info) {
    return {info.st_atim, info.st_mtim};
}

bool ownershipRefused(int result) {
    return result != 0 && (errno == EPERM || errno == EINVAL) && ::geteuid() != 0;
}

}  // namespace

DTCopyRules::DTCopyRules(bool trustedSource, uid_t owner, gid_t group, int destinationFolder)
    : trusted_(trustedSource), owner_(owner), group_(group) {
    struct stat folderInfo {};
    // New objects get the process's owner and group, unless the folder hands its group down.
    newOwnerKnown_ =
        ::fstat(destinationFolder, &folderInfo) == 0 && (folderInfo.st_mode & S_ISGID) == 0;
    uid_ = ::geteuid();
    gid_ = ::getegid();
    umask_ = currentUmask();
    // Objects made in a folder with a default ACL inherit it; a trusted copy carries the
    // source's ACLs instead, as cp -a does. An untrusted one never carries the source's, and
    // keeps what root's folder hands down.
    removeInheritedAcls_ =
        trusted_ &&
        ::fgetxattr(destinationFolder, DTExtendedAttributes::kDefaultAcl, nullptr, 0) >= 0;
}

uid_t DTCopyRules::ownerFor(const struct stat& info) const {
    return trusted_ ? info.st_uid : owner_;
}

gid_t DTCopyRules::groupFor(const struct stat& info) const {
    return trusted_ ? info.st_gid : group_;
}

mode_t DTCopyRules::modeFor(const struct stat& info) const {
    const mode_t mode = info.st_mode & 07777;
    return trusted_ ? mode : mode & ~kSetIdBits;
}

bool DTCopyRules::needsChown(const struct stat& info) const {
    return !newOwnerKnown_ || ownerFor(info) != uid_ || groupFor(info) != gid_;
}

DTCopyRules::Creation DTCopyRules::creationFor(const struct stat& info) const {
    // Until its owner is given, a file is created private; with the right owner from the
    // start it is created with its own permissions, and needs no further change when the
    // creation mask leaves them whole.
    const bool chown = needsChown(info);
    const mode_t mode = modeFor(info);
    const mode_t creation = chown ? kFileCreationMode : (mode & 0777);
    const bool chmod = chown || (mode & 07000) != 0 || !umask_ || (creation & *umask_) != 0;
    return {creation, chmod};
}

std::optional<Error> DTCopyRules::giveMetadata(int source, int destination, const struct stat& info,
                                               bool directory, bool chmod) const {
    if (needsChown(info)) {
        const int result = ::fchown(destination, ownerFor(info), groupFor(info));
        if (result != 0 && !ownershipRefused(result)) {
            return Error::posix(errno);
        }
    }
    if (chmod && ::fchmod(destination, modeFor(info)) != 0) {
        return Error::posix(errno);
    }
    if (auto error = DTExtendedAttributes::copy(source, destination, trusted_, removeInheritedAcls_,
                                                directory)) {
        return error;
    }
    const auto times = timesOf(info);
    if (::futimens(destination, times.data()) != 0) {
        return Error::posix(errno);
    }
    return std::nullopt;
}

std::optional<Error> DTCopyRules::copySymlink(int srcParent, int dstParent, const char* srcName,
                                              const char* dstName, const struct stat& info) const {
    std::vector<char> target(static_cast<std::size_t>(std::max<off_t>(info.st_size, 0)) + 2);
    const ssize_t length = ::readlinkat(srcParent, srcName, target.data(), target.size());
    if (length < 0) {
        return Error::posix(errno);
    }
    if (static_cast<std::size_t>(length) >= target.size()) {
        return Error::posix(ENAMETOOLONG);  // the link grew since it was looked at
    }
    target[static_cast<std::size_t>(length)] = '\0';
    const auto times = timesOf(info);
    if (::symlinkat(target.data(), dstParent, dstName) != 0) {
        return Error::posix(errno);
    }
    if (needsChown(info)) {
        const int result =
            ::fchownat(dstParent, dstName, ownerFor(info), groupFor(info), AT_SYMLINK_NOFOLLOW);
        if (result != 0 && !ownershipRefused(result)) {
            return Error::posix(errno);
        }
    }
    if (::utimensat(dstParent, dstName, times.data(), AT_SYMLINK_NOFOLLOW) != 0) {
        return Error::posix(errno);
    }
    return std::nullopt;
}

std::optional<Error> DTCopyRules::copySpecial(int dstParent, const char* dstName,
                                              const struct stat& info) const {
    const auto times = timesOf(info);
    if (::mknodat(dstParent, dstName, (info.st_mode & S_IFMT) | kPrivateMode, info.st_rdev) != 0) {
        return Error::posix(errno);
    }
    const int owned =
        ::fchownat(dstParent, dstName, ownerFor(info), groupFor(info), AT_SYMLINK_NOFOLLOW);
    if ((owned != 0 && !ownershipRefused(owned)) ||
        ::fchmodat(dstParent, dstName, modeFor(info), 0) != 0 ||
        ::utimensat(dstParent, dstName, times.data(), AT_SYMLINK_NOFOLLOW) != 0) {
        return Error::posix(errno);
    }
    return std::nullopt;
}
