/*
 * Deletes entries by name in open folders, and gives errors the path the caller passed along or
 * the walk returned. removeEntry unlinks anything that is not a folder, refuses a mount point and
 * leaves the rest to removeWalked, where removeContents goes directly. removeWalked takes objects
 * from the enumerator, contents first, and calls removeNamed for each, so a folder is empty when
 * its turn comes unless something in it stayed.
 */
#include "files/DTTreeRemover.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "fsenum/DTPathEnumerator.h"

#ifndef STATX_MNT_ID
#define STATX_MNT_ID 0x00001000U
#endif

namespace {

// Everything, contents before their folder, on the start's mount; a cycle is an error.
constexpr std::int64_t kRemovalWalk =
    DTPathEnumeratorFlagFiles | DTPathEnumeratorFlagDirectories | DTPathEnumeratorFlagPostOrder |
    DTPathEnumeratorFlagSameDevice | DTPathEnumeratorFlagCycleIsError;

// Removes what a walk from (folder, name) returns, the start itself unless keepStart.
std::optional<Error> removeWalked(int folder, const std::string& name, const std::string& path,
                                  bool keepStart) {
    // Lets a null walk that set no errno be told apart; it is reported as EINVAL.
    errno = 0;
    auto walk = DTPathEnumerator::enumeratorAt(folder, name, path, kRemovalWalk,
                                               DTPathEnumerator::Status::NotNeeded);
    if (!walk) {
        return Error::posix(errno != 0 ? errno : EINVAL, path);
    }
    std::optional<Error> first;
    while (const std::string* object = walk->advance()) {
        if (keepStart && walk->currentObjectDeep() == 0) {
            continue;
        }
        auto error = DTTreeRemover::removeNamed(walk->currentDirectoryDescriptor(),
                                                walk->currentObjectName(),
                                                walk->currentObjectType() == S_IFDIR, *object);
        // ENOENT means that the object is gone already, which is the aim. If a file cannot be
        // removed, its parent then fails with ENOTEMPTY; keeping the first error names the cause.
        if (error && error->code != ENOENT && !first) {
            first = std::move(error);
        }
    }
    if (!first) {
        first = walk->error();
    }
    return first;
}

// Whether name in folder lies on another mount than folder (bind mounts share the device:
// the mount id tells them apart).
bool isMountPoint(int folder, const char* name) {
    struct statx inner {};
    struct statx outer {};
    constexpr unsigned kMask = STATX_BASIC_STATS | STATX_MNT_ID;
    if (::statx(folder, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, kMask, &inner) != 0 ||
        ::statx(folder, "", AT_EMPTY_PATH, kMask, &outer) != 0) {
        return false;  // the walk finds out what is wrong
    }
    // The ids count only when both calls filled them in; otherwise the device numbers decide
    // alone.
    const bool mountIds = (inner.stx_mask & outer.stx_mask & STATX_MNT_ID) != 0;
    return inner.stx_dev_major != outer.stx_dev_major ||
           inner.stx_dev_minor != outer.stx_dev_minor ||
           (mountIds && inner.stx_mnt_id != outer.stx_mnt_id);
}

}  // namespace

std::optional<Error> DTTreeRemover::removeNamed(int folder, const char* name, bool directory,
                                                const std::string& path) {
    int result = ::unlinkat(folder, name, directory ? AT_REMOVEDIR : 0);
    // The kind has changed since it was seen, so the other form of the call is tried, once; a
    // second failure is returned.
    if (result != 0 && (directory ? errno == ENOTDIR : errno == EISDIR)) {
        result = ::unlinkat(folder, name, directory ? 0 : AT_REMOVEDIR);
    }
    if (result != 0) {
        return Error::posix(errno, path);
    }
    return std::nullopt;
}

std::optional<Error> DTTreeRemover::removeEntry(int folder, const std::string& name,
                                                const std::string& path) {
    // A slash would reach past folder, and the other three do not name an entry in it.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
        return Error::posix(EINVAL, path);
    }
    struct stat st {};
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT ? std::nullopt : std::optional<Error>(Error::posix(errno, path));
    }
    if (!S_ISDIR(st.st_mode)) {
        auto error = removeNamed(folder, name.c_str(), false, path);
        return error && error->code != ENOENT ? error : std::nullopt;
    }
    if (isMountPoint(folder, name.c_str())) {
        return Error::posix(EXDEV, path);  // what is mounted there stays
    }
    return removeWalked(folder, name, path, false);
}

std::optional<Error> DTTreeRemover::removeContents(int directory, const std::string& path) {
    // The dot makes the open directory the start, at depth 0, which keepStart passes over.
    return removeWalked(directory, ".", path, true);
}
