// Whether the file systems that a run's copies write to can hold them, asked before the run
// changes anything: a copy that meets a full disk halfway leaves the product half replaced.
//
// Each copy's source is walked (links not followed, one device) for what its copy takes:
// every object one inode; a regular file its size rounded up to whole blocks of the
// destination's file system, a folder one block, a link one block when too long to live in
// its inode. The needs of the copies that land on one file system (the nearest existing
// folder above the destination, by device) are added up and must fit in what statvfs says is
// free for an unprivileged writer, with a margin: kMarginPercent of the need and
// kMarginBytes more for the bytes, kMarginPercent and kMarginInodes more for the inodes (file
// systems that count no inodes are not asked about them). Space that the run's own deletes
// would free is not counted: a copy may come before the delete that frees it.
//
// Threading: blocking file-system calls, on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/Error.h"

class DTRoomCheck {
  public:
    static constexpr std::uint64_t kMarginBytes = std::uint64_t{1} << 20;
    static constexpr std::uint64_t kMarginInodes = 16;
    static constexpr std::uint64_t kMarginPercent = 2;

    struct Copy {
        std::string source;
        std::string destination;  // the path the copy will have
    };
    struct Need {
        std::uint64_t bytes = 0;
        std::uint64_t inodes = 0;
    };

    // Nothing when there is room; else ENOSPC naming the first destination on the file
    // system that is short. Sources that cannot be walked count for what was seen of them
    // (their copy reports them).
    static std::optional<Error> check(const std::vector<Copy>& copies);

    // What a copy of source takes on a file system of blockSize-byte blocks.
    static Need needOf(const std::string& source, std::uint64_t blockSize);
};
