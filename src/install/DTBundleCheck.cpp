/*
 * Decides whether a bundle may be installed from by judging owners and modes through descriptors.
 * check() first has resolve() follow the path from the root, judging the folders in which names
 * are looked up, and hands the resulting descriptor to walk(), which judges the contents depth
 * first. The judging methods return an error to stop at once, while rootOnly_ and firstSpecial_
 * only gather facts on the way. check() weighs those two at the end, so one checker serves one
 * bundle and the walk must be complete before they are read.
 */
#include "install/DTBundleCheck.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <memory>
#include <utility>
#include <vector>

#include "files/DTExtendedAttributes.h"
#include "install/DTInstallationRecord.h"
#include "platform/base/TrustedPathResolver.h"
#include "platform/base/UniqueFd.h"

namespace {

constexpr std::string_view kDescriptionKey = "NSLocalizedDescription";
constexpr std::string_view kRefusal =
    "someone other than root and the user authorized for this install can change this object, "
    "so the bundle is not installed from";
constexpr std::string_view kSpecialRefusal =
    "a device node, fifo or socket is not copied from a bundle that root does not own alone";

using Fd = UniqueFd;

// path is the object at fault, which may be a folder above the bundle or something inside it.
Error refusal(const std::string& path) {
    Error error = Error::posix(EPERM, path);
    error.userInfo.emplace(std::string(kDescriptionKey), std::string(kRefusal));
    return error;
}

// "/" and "a" give "/a", "/x" and "a" give "/x/a": a slash is added only when folder does not end
// in one.
std::string joined(const std::string& folder, std::string_view name) {
    std::string path = folder;
    if (path.empty() || path.back() != '/') {
        path += '/';
    }
    return path.append(name);
}

// "/a/b" gives "/a", while "/a" and "/" both give "/". Cutting the text is enough for resolve(),
// whose path holds only real folders, links having been replaced by their targets.
std::string parentOf(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

// The components of path that name something: no empty ones, no ".".
std::deque<std::string> componentsOf(std::string_view path) {
    // ".." is kept, because only resolve() can tell which folder it leads to. "/a//./b/" gives "a"
    // and "b": after the last slash start equals path.size(), where substr is still allowed and
    // gives an empty component that is skipped.
    std::deque<std::string> components;
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t slash = path.find('/', start);
        const std::string_view component = path.substr(
            start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (!component.empty() && component != ".") {
            components.emplace_back(component);
        }
        if (slash == std::string_view::npos) {
            break;
        }
        start = slash + 1;
    }
    return components;
}

// Whether name in folder (folder itself without a name) has an access ACL; one that cannot
// be read counts as one. Looked up through the folder's descriptor, never opened: it may be
// a device node.
bool hasAccessAcl(int folder, const char* name) {
    using DTExtendedAttributes::kAccessAcl;
    ssize_t size = 0;
    // A size of 0 asks only for the attribute's length. The /proc path reaches name through the
    // open folder, whatever that folder's own path has become, and lgetxattr does not follow name
    // when it is a link.
    if (name == nullptr) {
        size = ::fgetxattr(folder, kAccessAcl, nullptr, 0);
    } else {
        const std::string path = "/proc/self/fd/" + std::to_string(folder) + "/" + name;
        size = ::lgetxattr(path.c_str(), kAccessAcl, nullptr, 0);
    }
    // Any length, even 0, means the ACL is there; ENODATA says that none is set and ENOTSUP that
    // the file system supports none.
    return size >= 0 || (errno != ENODATA && errno != ENOTSUP && errno != EOPNOTSUPP);
}

// Inode numbers are unique only within one device, so both are compared.
bool sameObject(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

DTBundleCheck::Result DTBundleCheck::check(const std::string& bundlePath,
                                           std::optional<uid_t> authorizedUser) {
    DTBundleCheck checker(authorizedUser);
    Expected<Fd> bundle = checker.resolve(bundlePath);
    if (!bundle) {
        return {bundle.error(), false};
    }
    if (auto error = checker.walk(std::move(bundle).value(), bundlePath)) {
        return {std::move(error), false};
    }
    // A disk image's owner controls what is on it, whatever its files say.
    const bool rootOnly = checker.rootOnly_ && !DTInstallationRecord::isPathOnDiskImage(bundlePath);
    // Asked only after the whole walk, since an object that is not root's may turn up long after
    // the special one.
    if (!rootOnly && checker.firstSpecial_) {
        // Its copy would refuse it; refused here, before anything is deleted.
        Error error = Error::posix(EPERM, *checker.firstSpecial_);
        error.userInfo.emplace(std::string(kDescriptionKey), std::string(kSpecialRefusal));
        return {std::move(error), false};
    }
    return {std::nullopt, rootOnly};
}

// Follows bundlePath from the root one component at a time, judging every folder a name is
// looked up in (those of links' targets too), and opens the bundle folder it ends at.
Expected<UniqueFd> DTBundleCheck::resolve(const std::string& bundlePath) {
    if (bundlePath.empty() || bundlePath.front() != '/') {
        return Error::posix(EINVAL, bundlePath);
    }
    std::deque<std::string> pending = componentsOf(bundlePath);
    // O_PATH gives a handle for lookups and fstat without opening the folder for reading. If this
    // or a later open of current fails, the loop ends and the check after it returns the error.
    Fd current(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    std::string currentPath = "/";
    int links = 0;
    while (current.get() >= 0 && !pending.empty()) {
        const std::string component = std::move(pending.front());
        pending.pop_front();
        // The kernel's own parent is taken, which is right after a link too: current is then the
        // folder the link led to, not the one that holds the link.
        if (component == "..") {
            current = Fd(::openat(current.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
            currentPath = parentOf(currentPath);
            continue;
        }
        struct stat entry {};
        if (::fstatat(current.get(), component.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
            return Error::posix(errno, bundlePath);
        }
        // Comes before a link is followed or a folder entered, so nothing is reached through a
        // folder that is refused. entry goes along because its owner matters in a sticky folder.
        if (auto error = judgeFolderAbove(current.get(), entry, currentPath)) {
            return std::move(*error);
        }
        // links counts over the whole path: the 40th is still followed and the 41st gives ELOOP,
        // so a link that leads to itself ends too.
        if (S_ISLNK(entry.st_mode)) {
            // As TrustedPathResolver: a link is followed only where nobody but root can
            // have made it.
            if (++links > kMaxLinks || !TrustedPathResolver::isRootOnly(current.get())) {
                return Error::posix(ELOOP, bundlePath);
            }
            // A target of 10 bytes gets a buffer of 12, so a filled buffer shows that the link has
            // changed since fstatat.
            std::vector<char> target(static_cast<std::size_t>(entry.st_size) + 2);
            const ssize_t length =
                ::readlinkat(current.get(), component.c_str(), target.data(), target.size());
            if (length <= 0 || static_cast<std::size_t>(length) >= target.size()) {
                return Error::posix(length == 0 ? ENOENT : errno, bundlePath);
            }
            const std::string_view text(target.data(), static_cast<std::size_t>(length));
            // The target's components go in front of what is left. With "/a/l/c" and l linking to
            // "x/y", pending goes from "c" to "x", "y", "c", looked up from "/a"; a target of
            // "/x/y" starts again at the root.
            auto components = componentsOf(text);
            pending.insert(pending.begin(), components.begin(), components.end());
            if (text.front() == '/') {
                current = Fd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
                currentPath.assign(1, '/');  // not = "/": GCC 12 warns wrongly there
            }
            continue;
        }
        if (!S_ISDIR(entry.st_mode)) {
            return Error::posix(ENOTDIR, bundlePath);
        }
        Fd next(::openat(current.get(), component.c_str(),
                         O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat opened {};
        if (next.get() < 0 || ::fstat(next.get(), &opened) != 0) {
            return Error::posix(errno, bundlePath);
        }
        // The judgement above used entry's owner, so it holds for next only when both are the same
        // object.
        if (!sameObject(opened, entry)) {
            return Error::posix(ESTALE, bundlePath);  // swapped while we looked
        }
        current = std::move(next);
        currentPath = joined(currentPath, component);
    }
    if (!current) {
        return Error::posix(errno, bundlePath);
    }
    // An O_PATH descriptor cannot be listed, so the folder is opened again for reading, through
    // "." so that no name is looked up a second time.
    Fd opened(::openat(current.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!opened) {
        return Error::posix(errno, bundlePath);
    }
    return opened;
}

// Keeps its own stack of open folders instead of recursing; the last level is the folder being
// read. A level's path serves messages and firstSpecial_, while lookups go through its descriptor.
std::optional<Error> DTBundleCheck::walk(UniqueFd top, const std::string& bundlePath) {
    struct Level {
        UniqueDir dir;
        std::string path;
    };
    struct stat info {};
    if (::fstat(top.get(), &info) != 0) {
        return Error::posix(errno, bundlePath);
    }
    device_ = info.st_dev;
    if (auto error = judgeObject(top.get(), nullptr, info, bundlePath)) {
        return error;
    }
    Expected<UniqueDir> topDir = openDirectoryStream(std::move(top), bundlePath);
    if (!topDir) {
        return topDir.error();
    }
    std::vector<Level> levels;
    levels.push_back({std::move(topDir).value(), bundlePath});
    while (!levels.empty()) {
        // This reference dies when levels grows or shrinks, so the push is the last step of a
        // round.
        Level& level = levels.back();
        // readdir returns null both at the end and on failure; only errno, cleared first, tells
        // them apart.
        errno = 0;
        const dirent* entry = ::readdir(level.dir.get());
        if (entry == nullptr) {
            if (errno != 0) {
                return Error::posix(errno, level.path);
            }
            levels.pop_back();
            continue;
        }
        const std::string_view name(entry->d_name);
        if (name == "." || name == "..") {
            continue;
        }
        const int folder = ::dirfd(level.dir.get());
        std::string path = joined(level.path, name);
        if (::fstatat(folder, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
            return Error::posix(errno, path);
        }
        if (S_ISLNK(info.st_mode)) {
            rootOnly_ = rootOnly_ && info.st_uid == 0;
            continue;
        }
        if (auto error = judgeObject(folder, entry->d_name, info, path)) {
            return error;
        }
        if (!S_ISDIR(info.st_mode)) {
            if (!S_ISREG(info.st_mode) && !firstSpecial_) {
                firstSpecial_ = path;
            }
            continue;
        }
        // The bundle itself is the first level, so 255 folders may be nested below it. The limit
        // also bounds the descriptors held open.
        if (levels.size() >= static_cast<std::size_t>(kMaxDepth)) {
            return Error::posix(ELOOP, path);
        }
        // Another file system mounted inside: its owner is not known to be root.
        rootOnly_ = rootOnly_ && info.st_dev == device_;
        Fd child(::openat(folder, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat opened {};
        if (child.get() < 0 || ::fstat(child.get(), &opened) != 0) {
            return Error::posix(errno, path);
        }
        if (!sameObject(opened, info)) {
            return Error::posix(ESTALE, path);
        }
        Expected<UniqueDir> dir = openDirectoryStream(std::move(child), path);
        if (!dir) {
            return dir.error();
        }
        levels.push_back({std::move(dir).value(), std::move(path)});
    }
    return std::nullopt;
}

// A null name means folder itself. Mode 0775 passes with gid 0 and no ACL but is refused with gid
// 20; 0757 is refused with either. An object of the authorized user passes, yet clears rootOnly_
// for good.
std::optional<Error> DTBundleCheck::judgeObject(int folder, const char* name,
                                                const struct stat& info, const std::string& path) {
    if (!isTrustedOwner(info.st_uid) || (info.st_mode & S_IWOTH) != 0) {
        return refusal(path);
    }
    // With an ACL the group bits are its mask: writing may be granted to users and groups
    // it names, not only to the file's group.
    if ((info.st_mode & S_IWGRP) != 0 &&
        (!isTrustedGroup(info.st_gid) || hasAccessAcl(folder, name))) {
        return refusal(path);
    }
    rootOnly_ = rootOnly_ && info.st_uid == 0;
    return std::nullopt;
}

// entry is the item about to be looked up in folder. In a root-owned folder of mode 1777, an entry
// of root's passes and one of an unauthorized user is refused; with mode 0777 both are refused.
std::optional<Error> DTBundleCheck::judgeFolderAbove(int folder, const struct stat& entry,
                                                     const std::string& path) {
    struct stat info {};
    if (::fstat(folder, &info) != 0) {
        return Error::posix(errno, path);
    }
    if (!isTrustedOwner(info.st_uid)) {
        return refusal(path);
    }
    const bool othersMayWrite = (info.st_mode & S_IWOTH) != 0 ||
                                ((info.st_mode & S_IWGRP) != 0 && !isTrustedGroup(info.st_gid));
    if (othersMayWrite && ((info.st_mode & S_ISVTX) == 0 || !isTrustedOwner(entry.st_uid))) {
        return refusal(path);
    }
    return std::nullopt;
}
