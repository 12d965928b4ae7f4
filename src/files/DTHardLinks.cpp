/*
 * Decides, for each device and inode pair, which caller copies a file and which callers link to
 * that copy. A map under one mutex holds the state. The caller that claim() tells to go first must
 * report through created() or abandoned() with the same stat, because later claimants sleep until
 * one of them sets a flag. Those then take the stored path to link(), which uses descriptors only
 * and no lock.
 */
#include "files/DTHardLinks.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/base/UniqueFd.h"

namespace {

// Opens the folder at relative (from folder) one component at a time, following no link;
// fills *name with the last component. Empty with errno set on failure.
UniqueFd openParentNoFollow(int folder, const std::string& relative, std::string* name) {
    // A duplicate, so that replacing or closing current never closes the caller's folder.
    UniqueFd current(::fcntl(folder, F_DUPFD_CLOEXEC, 0));
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = relative.find('/', start);
        if (slash == std::string::npos) {
            *name = relative.substr(start);
            return current;
        }
        const std::string component = relative.substr(start, slash - start);
        UniqueFd next(::openat(current.get(), component.c_str(),
                               O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next) {
            return UniqueFd();
        }
        current = std::move(next);
        start = slash + 1;
    }
}

}  // namespace

DTHardLinks::Claim DTHardLinks::claim(const struct stat& info, const std::string& relativePath) {
    std::unique_lock lock(mutex_);
    const Key key{info.st_dev, info.st_ino};
    // This caller is one of the links, hence the minus one: with st_nlink 3, linksLeft starts at 2
    // and the second later claim erases the entry.
    const auto [it, inserted] =
        files_.try_emplace(key, Entry{relativePath, info.st_nlink - 1, false, false});
    if (inserted) {
        return Claim{};
    }
    // The wait releases the mutex. Insertions by others leave the map iterator valid, but clear()
    // would not.
    madeOrFailed_.wait(lock, [&] { return it->second.made || it->second.failed; });
    if (it->second.failed) {
        return Claim{false, {}, true};
    }
    Claim later{false, it->second.copyPath, false};
    if (--it->second.linksLeft == 0) {
        files_.erase(it);
    }
    return later;
}

void DTHardLinks::created(const struct stat& info) {
    std::lock_guard lock(mutex_);
    if (const auto it = files_.find({info.st_dev, info.st_ino}); it != files_.end()) {
        it->second.made = true;
    }
    // Waiters for different files share this condition variable, so waking just one could wake the
    // wrong one.
    madeOrFailed_.notify_all();
}

void DTHardLinks::abandoned(const struct stat& info) {
    std::lock_guard lock(mutex_);
    if (const auto it = files_.find({info.st_dev, info.st_ino}); it != files_.end()) {
        it->second.failed = true;
    }
    madeOrFailed_.notify_all();
}

void DTHardLinks::clear() {
    std::lock_guard lock(mutex_);
    files_.clear();
}

std::optional<Error> DTHardLinks::link(int top, const std::string& copyPath, int folder,
                                       const char* name) {
    // The copy's folders may have their final modes by now: follow no link on the way.
    std::string last;
    const UniqueFd parent = openParentNoFollow(top, copyPath, &last);
    if (!parent || ::linkat(parent.get(), last.c_str(), folder, name, 0) != 0) {
        return Error::posix(errno);
    }
    return std::nullopt;
}
