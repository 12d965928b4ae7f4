/*
 * Resolves absolute paths one component at a time from the root, keeping a descriptor for each
 * folder entered, so that a step starts from the folder that was examined and not from a name that
 * may lead elsewhere by then. A link is followed only when its folder passes isRootOnly and its
 * file system passes MountTrust::followsLinks. resolveParent stops before the last component and
 * returns its folder and name; open walks to the end and opens the object from the folder reached.
 */
#include "platform/base/TrustedPathResolver.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cstdint>
#include <deque>
#include <vector>

#include "platform/base/MountTrust.h"

namespace {

// Components in order; empty ones and "." say nothing.
std::deque<std::string> split(const std::string& path) {
    std::deque<std::string> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos) {
            end = path.size();
        }
        std::string part = path.substr(start, end - start);
        // ".." is kept for the walk, which knows the folder it leaves: "/a//./b/../" gives "a",
        // "b", "..".
        if (!part.empty() && part != ".") {
            parts.push_back(std::move(part));
        }
        start = end + 1;
    }
    return parts;
}

// The last component as written, trailing slashes aside.
std::string lastWritten(const std::string& path) {
    // For "/a/b//" end is 3 and slash is 2, so one character from index 3 is taken: "b". A path of
    // slashes alone has no last component.
    std::size_t end = path.find_last_not_of('/');
    if (end == std::string::npos) {
        return {};
    }
    const std::size_t slash = path.rfind('/', end);
    return path.substr(slash == std::string::npos ? 0 : slash + 1,
                       end - (slash == std::string::npos ? 0 : slash + 1) + 1);
}

// An access ACL entry (the kernel's xattr form) granting writes to a user or group other
// than root's.
bool aclGrantsWrites(int folder) {
    // The walk's descriptors are O_PATH, which fgetxattr does not accept, so the folder is opened
    // again for reading. If that fails, the ACL is unknown and counts as granting writes.
    const UniqueFd readable(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!readable) {
        return true;
    }
    // A 4-byte header and up to 512 entries of 8 bytes. A longer list fails with ERANGE and so
    // counts as granting writes.
    std::uint8_t buffer[4 + 8 * 512];
    const ssize_t size =
        ::fgetxattr(readable.get(), "system.posix_acl_access", buffer, sizeof buffer);
    if (size < 0) {
        // Without an ACL, or without support for them, the mode bits alone decide.
        return errno != ENODATA && errno != ENOTSUP;
    }
    constexpr std::uint16_t kUser = 0x02;
    constexpr std::uint16_t kGroup = 0x08;
    constexpr std::uint16_t kWrite = 0x02;
    for (ssize_t at = 4; at + 8 <= size; at += 8) {
        // Entries are little-endian: tag, permissions, id. The bytes 02 00 06 00 e8 03 00 00 are
        // user 1000 with permissions 6, and 6 & 2 is not zero, so writes are granted. The ACL's
        // mask entry is not applied.
        const auto tag = static_cast<std::uint16_t>(buffer[at] | buffer[at + 1] << 8);
        const auto perm = static_cast<std::uint16_t>(buffer[at + 2] | buffer[at + 3] << 8);
        const std::uint32_t id = buffer[at + 4] | buffer[at + 5] << 8 | buffer[at + 6] << 16 |
                                 static_cast<std::uint32_t>(buffer[at + 7]) << 24;
        if ((tag == kUser || tag == kGroup) && id != 0 && (perm & kWrite) != 0) {
            return true;
        }
    }
    return false;
}

// The state of one walk. Once run has opened the root, folders_ is a stack with the root at the
// bottom and the current folder on top. path_ is a reference kept for error messages, so the
// caller's string must outlive the walk.
class Walk {
  public:
    explicit Walk(const std::string& path) : path_(path) {}

    // Follows pending components from the root; with keepLast the last one is left for the
    // caller, otherwise a trusted link there is followed too.
    std::optional<Error> run(std::deque<std::string> pending, bool keepLast) {
        folders_.clear();
        folders_.emplace_back(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!folders_.back()) {
            return fail(errno);
        }
        while (pending.size() > (keepLast ? 1U : 0U)) {
            const std::string part = std::move(pending.front());
            pending.pop_front();
            if (part == "..") {
                // Links are expanded as they are met, so the stack holds the real folders and
                // popping gives the real parent. At the root ".." stays there.
                if (folders_.size() > 1) {
                    folders_.pop_back();
                }
                continue;
            }
            // This opens a link itself instead of its target, so the type check and readlinkat
            // below concern the same object even if the name is replaced meanwhile.
            UniqueFd entry(::openat(current(), part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
            struct stat st {};
            if (!entry || ::fstat(entry.get(), &st) != 0) {
                return fail(errno);
            }
            if (S_ISLNK(st.st_mode)) {
                // links_ counts over the whole walk, so links that lead to each other end in
                // ELOOP.
                if (++links_ > TrustedPathResolver::kMaxLinks ||
                    !TrustedPathResolver::isRootOnly(current()) ||
                    !MountTrust::followsLinks(current())) {
                    return fail(ELOOP);
                }
                std::string target(TrustedPathResolver::kMaxPathLength, '\0');
                const ssize_t n = ::readlinkat(entry.get(), "", target.data(), target.size());
                // readlinkat does not report a cut-off target, so a full buffer is taken as too
                // long.
                if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) {
                    return fail(n < 0 ? errno : ENAMETOOLONG);
                }
                target.resize(static_cast<std::size_t>(n));
                // A relative target goes on from the link's own folder. For "/a/l/x" with l
                // pointing to "../b", the pending components become "..", "b", "x".
                if (target.front() == '/') {
                    folders_.resize(1);
                }
                auto parts = split(target);
                pending.insert(pending.begin(), parts.begin(), parts.end());
                continue;
            }
            if (pending.empty() && !keepLast) {
                // The end of the path: not a link, whatever kind it is.
                last_ = part;
                return std::nullopt;
            }
            if (!S_ISDIR(st.st_mode)) {
                return fail(ENOTDIR);
            }
            folders_.push_back(std::move(entry));
        }
        if (keepLast) {
            // One component is left here, because resolveParent refuses paths without a last name.
            // It has not been opened: it may be missing or be a link.
            last_ = pending.front();
        }
        return std::nullopt;
    }

    int current() const { return folders_.back().get(); }
    // Empties the top of the stack, so current() is of no use afterwards.
    UniqueFd takeFolder() { return std::move(folders_.back()); }
    const std::string& last() const { return last_; }

    Error fail(int errnum) const { return Error::posix(errnum, path_); }

  private:
    const std::string& path_;
    std::vector<UniqueFd> folders_;
    std::string last_;  // empty: the path ends in the current folder itself
    int links_ = 0;
};

std::optional<Error> unacceptable(const std::string& path) {
    if (path.empty() || path.front() != '/' || path.size() > TrustedPathResolver::kMaxPathLength ||
        path.find('\0') != std::string::npos) {
        return Error::posix(
            path.size() > TrustedPathResolver::kMaxPathLength ? ENAMETOOLONG : EINVAL, path);
    }
    return std::nullopt;
}

}  // namespace

std::string TrustedPathResolver::descriptorPath(int fd) {
    return "/proc/self/fd/" + std::to_string(fd);
}

bool TrustedPathResolver::isRootOnly(int fd) {
    struct stat st {};
    // The sticky bit makes no exception: a folder with mode 1777 fails on S_IWOTH.
    return ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == 0 &&
           (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 && !aclGrantsWrites(fd);
}

Expected<ResolvedPath> TrustedPathResolver::resolveParent(const std::string& path) {
    if (auto error = unacceptable(path)) {
        return std::move(*error);
    }
    const std::string last = lastWritten(path);
    // split drops a final ".", so "/a/." would otherwise come back as the entry "a" in the root.
    if (last.empty() || last == "." || last == "..") {
        return Error::posix(EINVAL, path);
    }
    Walk walk(path);
    if (auto error = walk.run(split(path), /*keepLast=*/true)) {
        return std::move(*error);
    }
    return ResolvedPath{walk.takeFolder(), walk.last()};
}

Expected<UniqueFd> TrustedPathResolver::open(const std::string& path, int flags) {
    if (auto error = unacceptable(path)) {
        return std::move(*error);
    }
    Walk walk(path);
    if (auto error = walk.run(split(path), /*keepLast=*/false)) {
        return std::move(*error);
    }
    // The name is empty when the walk ends in a folder it already holds, as for "/" or "/a/..".
    const std::string& name = walk.last().empty() ? std::string(".") : walk.last();
    UniqueFd fd(::openat(walk.current(), name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!fd) {
        return walk.fail(errno);
    }
    // O_PATH with O_NOFOLLOW opens a link that replaced the entry after the walk looked.
    if (::fstat(fd.get(), &st) != 0 || S_ISLNK(st.st_mode)) {
        return walk.fail(S_ISLNK(st.st_mode) ? ELOOP : errno);
    }
    return fd;
}
