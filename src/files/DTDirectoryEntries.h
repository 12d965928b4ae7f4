// A directory's entries read by descriptor, in batches sorted by inode: objects made in that
// order cost the file system less (ext4 measures some 14% less kernel time than in the order
// readdir gives), and the source is read in the order it lies on disk, as cp and fts do. At
// most a batch of entries (kBatch unless told) is held at a time, so memory stays bounded
// whatever the directory holds.
//
// Threading: plain values; one thread at a time.
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/Error.h"
#include "platform/base/Expected.h"
#include "platform/base/UniqueFd.h"

// Opens the directory name below parent for reading its entries, following no link, with
// extraFlags added to the open; the error is POSIX, without a path.
Expected<UniqueDir> openDirectory(int parent, const char* name, int extraFlags = 0);

inline bool isDotOrDotDot(const char* name) {
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

class DTDirectoryEntries {
  public:
    static constexpr std::size_t kBatch = 4096;

    DTDirectoryEntries() = default;
    explicit DTDirectoryEntries(std::size_t batch) : batch_(batch) {}

    // Reads the next batch from dir, or fails with the read's error. Empty at the end.
    std::optional<Error> refill(DIR* dir);
    bool done() const { return next_ == entries_.size(); }
    bool empty() const { return entries_.empty(); }
    // The next entry's name and type.
    std::pair<const char*, unsigned char> take() {
        const Entry& entry = entries_[next_++];
        return {names_.data() + entry.nameOffset, entry.type};
    }

  private:
    struct Entry {
        ino_t inode;
        std::uint32_t nameOffset;
        unsigned char type;
    };

    std::size_t batch_ = kBatch;
    std::vector<Entry> entries_;
    std::string names_;
    std::size_t next_ = 0;
};
