/*
 * Reads one job file and decides whether its contents may be used. readLaunchJob() fetches the
 * bytes with a descriptor, has whoElseCanChange() judge that descriptor and the folders up to the
 * root, and only then parses. The checks fail closed: what cannot be examined is refused. Each
 * refusal is a phrase for the user, not an error code.
 */
#include "launchd/LaunchJobFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "platform/base/TrustedPathResolver.h"
#include "platform/base/UniqueFd.h"
#include "platform/base/Utf8.h"
#include "platform/plist/PlistFile.h"

namespace launchd {

namespace {

// Folders above a job file looked at, as a bound on a walk through "..".
constexpr int kMaxDepth = 256;

// Root counts as an owner even when the list does not name it.
bool among(uid_t uid, const std::vector<uid_t>& owners) {
    return uid == 0 || std::find(owners.begin(), owners.end(), uid) != owners.end();
}

// Whether an access ACL entry lets a user not among owners, or a group, write.
bool aclLetsOthersWrite(int fd, const std::vector<uid_t>& owners) {
    // Room for the 4-byte header and 512 entries of 8 bytes. A longer list makes getxattr fail
    // with ERANGE, which the next check treats as writable by others.
    std::uint8_t buffer[4 + 8 * 512];
    const ssize_t size = ::getxattr(TrustedPathResolver::descriptorPath(fd).c_str(),
                                    "system.posix_acl_access", buffer, sizeof buffer);
    if (size < 0) {
        // No ACL, or a file system without them, adds no writers. Any other error counts as
        // letting others write.
        return errno != ENODATA && errno != ENOTSUP;
    }
    constexpr std::uint16_t kUser = 0x02;
    constexpr std::uint16_t kGroup = 0x08;
    constexpr std::uint16_t kWrite = 0x02;
    // Each entry is little-endian: tag, permissions, then a 4-byte id. Bytes 02 00 06 00 e8 03 00
    // 00 are a user entry with permissions 6 for uid 1000; 6 & 2 is nonzero, so it counts unless
    // 1000 is among owners. A named group counts whatever its id, since its members are not looked
    // up.
    for (ssize_t at = 4; at + 8 <= size; at += 8) {
        const auto tag = static_cast<std::uint16_t>(buffer[at] | buffer[at + 1] << 8);
        const auto perm = static_cast<std::uint16_t>(buffer[at + 2] | buffer[at + 3] << 8);
        const auto id =
            static_cast<uid_t>(buffer[at + 4] | buffer[at + 5] << 8 | buffer[at + 6] << 16 |
                               static_cast<std::uint32_t>(buffer[at + 7]) << 24);
        if ((perm & kWrite) != 0 && (tag == kGroup || (tag == kUser && !among(id, owners)))) {
            return true;
        }
    }
    return false;
}

// Why others could change what is open at fd (named name); child is the entry below it
// that the walk came from, for the sticky bit's rule.
std::optional<std::string> othersCanChange(int fd, const struct stat& st, const std::string& name,
                                           const struct stat* child,
                                           const std::vector<uid_t>& owners) {
    // Ownership comes before the mode bits because an owner can change the mode at will.
    if (!among(st.st_uid, owners)) {
        return name + " belongs to uid " + std::to_string(st.st_uid);
    }
    const bool writable = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 || aclLetsOthersWrite(fd, owners);
    if (!writable) {
        return std::nullopt;
    }
    // child is null for the file itself, so the sticky exception applies to folders only, and only
    // when the entry below belongs to owners too.
    if (child != nullptr && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0 &&
        among(child->st_uid, owners)) {
        return std::nullopt;  // others may add entries, not replace ours
    }
    // The ACL wording is reached only when neither mode bit explains the finding.
    return name + ((st.st_mode & S_IWOTH) != 0 ? " can be written by anyone"
                   : (st.st_mode & S_IWGRP) != 0
                       ? " can be written by group " + std::to_string(st.st_gid)
                       : " lets others write through its ACL");
}

// Works on the text alone, for messages: "/a/b" gives "/a", "/a" gives "/", and a name without a
// slash gives the general phrase.
std::string parentName(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) {
        return "a folder above it";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

bool isJobFileName(const std::string& name) {
    // ".plist" is six characters, so at least one must stand before it.
    if (name.size() <= 6 || !name.ends_with(".plist") || name.front() == '.' ||
        !utf8::isValid(name)) {
        return false;
    }
    return std::none_of(name.begin(), name.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7f;
    });
}

std::optional<std::string> whoElseCanChange(int file, int folder, const std::string& folderPath,
                                            const std::vector<uid_t>& owners) {
    struct stat st {};
    if (::fstat(file, &st) != 0) {
        return "the file cannot be looked at";
    }
    if (auto why = othersCanChange(file, st, "the file", nullptr, owners)) {
        return why;
    }
    // A descriptor of its own, which the walk can replace and close while the caller's folder
    // stays open. Going up by ".." follows the real parents even where folderPath passes through a
    // symbolic link; name serves only the messages.
    UniqueFd current(::openat(folder, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    std::string name = folderPath.empty() ? "its folder" : folderPath;
    struct stat child = st;
    for (int depth = 0; depth < kMaxDepth; ++depth) {
        struct stat here {};
        if (!current || ::fstat(current.get(), &here) != 0) {
            return "the folders above it cannot be looked at";
        }
        if (auto why = othersCanChange(current.get(), here, "the folder " + name, &child, owners)) {
            return why;
        }
        UniqueFd parent(::openat(current.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
        struct stat above {};
        if (!parent || ::fstat(parent.get(), &above) != 0) {
            return "the folders above it cannot be looked at";
        }
        // At the root ".." leads back to the same folder. Device and inode are compared together
        // because inode numbers repeat between file systems.
        if (above.st_dev == here.st_dev && above.st_ino == here.st_ino) {
            return std::nullopt;  // the root
        }
        // The folder just checked becomes the child for the sticky rule one level up.
        child = here;
        current = std::move(parent);
        name = name == "/" ? "a folder above /" : parentName(name);
    }
    return "it lies more than 256 folders deep";
}

JobReading readLaunchJob(int folder, const std::string& folderPath, const std::string& name,
                         const std::vector<uid_t>& owners, BoundedReads& reads) {
    JobReading reading;
    const std::string path = folderPath + "/" + name;
    UniqueFd fd;
    // fd receives the file that was read, so the ownership check below concerns the same file as
    // the bytes, even if the name is replaced meanwhile.
    const auto bytes = reads.readFileAt(folder, name.c_str(), &fd);
    if (!bytes) {
        // This second look only chooses the wording; the file is refused whatever it finds.
        struct stat st {};
        if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            reading.refusal = "there is no such file";
        } else if (S_ISLNK(st.st_mode)) {
            reading.refusal = "it is a symbolic link, which is never followed";
        } else if (!S_ISREG(st.st_mode)) {
            reading.refusal = "it is no regular file";
        } else if (static_cast<std::uint64_t>(st.st_size) > reads.bounds().bytesPerFile) {
            reading.refusal =
                "it is larger than " + std::to_string(reads.bounds().bytesPerFile) + " bytes";
        } else {
            reading.refusal = "it cannot be read";
        }
        return reading;
    }
    // Done before parsing, so content that others could have written does not reach the parser.
    if (auto why = whoElseCanChange(fd.get(), folder, folderPath, owners)) {
        reading.refusal = "anyone but its manager's users could change it: " + *why;
        return reading;
    }
    auto value = plist::parse(*bytes);
    if (!value) {
        reading.refusal = "it is no property list, or one too large to expand";
        return reading;
    }
    auto* dictionary = value->get<plist::Dictionary>();
    if (dictionary == nullptr) {
        reading.refusal = "its top level is no dictionary";
        return reading;
    }
    reading.file = LaunchJobFile{path, std::move(*dictionary)};
    return reading;
}

}  // namespace launchd
