/*
 * Deletes a single entry or a folder's contents, walking a tree contents first so that a folder
 * can be empty by the time its own turn comes. Both tree removals share one walk routine and
 * differ in whether the start itself goes. Objects are unlinked relative to an open folder
 * descriptor, and errno carries the reason for a failure between the helpers.
 */
#include "deploy/DTTreeRemover.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "fsenum/DTPathEnumerator.h"

namespace {

// Everything, contents before their folder, on the start's mount; a cycle is an error.
constexpr std::int64_t kRemovalWalk =
    DTPathEnumeratorFlagFiles | DTPathEnumeratorFlagDirectories | DTPathEnumeratorFlagPostOrder |
    DTPathEnumeratorFlagSameDevice | DTPathEnumeratorFlagCycleIsError;

// Removes what a walk from (folder, name) returns, the start itself unless keepStart.
std::optional<Error> removeWalked(int folder, const std::string& name, const std::string& path,
                                  bool keepStart) {
    // Cleared so that a walk refused without setting errno is reported as EINVAL and not as some
    // older failure.
    errno = 0;
    auto walk = DTPathEnumerator::enumeratorAt(folder, name, path, kRemovalWalk,
                                               DTPathEnumerator::Status::NotNeeded);
    if (!walk) {
        return Error::posix(errno != 0 ? errno : EINVAL, path);
    }
    std::optional<Error> first;
    while (const std::string* object = walk->advance()) {
        // Depth 0 is the start itself, which must survive when only its contents are to go.
        if (keepStart && walk->currentObjectDeep() == 0) {
            continue;
        }
        // An object already gone counts as removed. If a file cannot be deleted, its folder later
        // fails as not empty; keeping the first error reports the file.
        if (!DTTreeRemover::removeNamed(walk->currentDirectoryDescriptor(),
                                        walk->currentObjectName(),
                                        walk->currentObjectType() == S_IFDIR) &&
            errno != ENOENT && !first) {
            first = Error::posix(errno, *object);
        }
    }
    if (!first) {
        first = walk->error();
    }
    return first;
}

}  // namespace

// The directory argument is only a hint: if the object has changed kind since it was looked at,
// ENOTDIR or EISDIR selects the other form of the call. On false, errno is that of the last
// attempt.
bool DTTreeRemover::removeNamed(int folder, const char* name, bool directory) {
    int result = ::unlinkat(folder, name, directory ? AT_REMOVEDIR : 0);
    if (result != 0 && (directory ? errno == ENOTDIR : errno == EISDIR)) {
        result = ::unlinkat(folder, name, directory ? 0 : AT_REMOVEDIR);
    }
    return result == 0;
}

std::optional<Error> DTTreeRemover::removeEntry(int folder, const std::string& name,
                                                const std::string& path) {
    // Such names would mean the folder itself or something outside it.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
        return Error::posix(EINVAL, path);
    }
    struct stat st {};
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT ? std::nullopt : std::optional<Error>(Error::posix(errno, path));
    }
    if (!S_ISDIR(st.st_mode)) {
        if (!removeNamed(folder, name.c_str(), false) && errno != ENOENT) {
            return Error::posix(errno, path);
        }
        return std::nullopt;
    }
    return removeWalked(folder, name, path, false);
}

std::optional<Error> DTTreeRemover::removeContents(int directory, const std::string& path) {
    return removeWalked(directory, ".", path, true);
}
