/*
 * Reads a directory in batches: refill discards the previous batch, packs the names into one
 * buffer and sorts small records pointing into it. A name from take() is valid only until the next
 * refill.
 */
#include "files/DTDirectoryEntries.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>

#include "platform/base/UniqueFd.h"

Expected<UniqueDir> openDirectory(int parent, const char* name, int extraFlags) {
    UniqueFd fd(
        ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | extraFlags));
    if (!fd) {
        return Error::posix(errno);
    }
    return openDirectoryStream(std::move(fd));
}

std::optional<Error> DTDirectoryEntries::refill(DIR* dir) {
    entries_.clear();
    names_.clear();
    next_ = 0;
    while (entries_.size() < batch_) {
        // readdir returns null both at the end and on failure; only a cleared errno tells them
        // apart.
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (entry == nullptr) {
            if (errno != 0) {
                return Error::posix(errno);
            }
            break;
        }
        if (isDotOrDotDot(entry->d_name)) {
            continue;
        }
        // An offset survives the buffer's regrowth, as a pointer would not; after "ab" alone, the
        // next name starts at 3.
        entries_.push_back(
            {entry->d_ino, static_cast<std::uint32_t>(names_.size()), entry->d_type});
        names_.append(entry->d_name).push_back('\0');
    }
    std::sort(entries_.begin(), entries_.end(),
              [](const Entry& a, const Entry& b) { return a.inode < b.inode; });
    return std::nullopt;
}
