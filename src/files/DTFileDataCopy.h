// The data of one regular file, copied from one open descriptor to another in steps, for the
// copy engine (DTCopyEngine, which opens, names and gives metadata to the file; this is its
// per-file data copy, kept apart so that each stays readable).
//
// Holes stay holes: a file with fewer blocks than its size needs is read by SEEK_DATA and
// SEEK_HOLE, only its data ranges are copied, and the copy takes the source's size at the
// end, so a 32 MiB file with 8 KiB of data takes some 8 KiB again. A file without holes is
// copied whole with no extra calls, its room taken at once (fallocate), so that no room
// shows before its data is copied and the file system maps its blocks in one go; a data
// range of a sparse file is given its room the same way, never more than the range.
//
// Data goes through copy_file_range, falling back to pread/pwrite where the file systems
// cannot (or where turned off). The size given is what is copied: a source that grows
// meanwhile is taken as it was; one that ends before that size fails with ENODATA, never a
// cut copy.
//
// Threading: an object belongs to the thread that steps it.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/base/Error.h"
#include "platform/base/Expected.h"

class DTFileDataCopy {
  public:
    // Borrows both descriptors, which must stay open while the copy lasts. blocks is the
    // source's st_blocks (512-byte units) when it was opened, size its st_size.
    DTFileDataCopy(int source, int destination, off_t size, blkcnt_t blocks, bool useCopyFileRange);

    // One step: at most one call's worth of data (8 MiB) copied, and the hole before it passed.
    // Adds the bytes of the file it has dealt with (data and holes alike) to *advanced. Nothing,
    // or the error (POSIX, no path) that ended the copy. buffer is the read/write fallback's
    // (grown to 1 MiB when first needed), which the caller may share between files.
    std::optional<Error> step(std::vector<char>& buffer, std::uint64_t* advanced);
    bool done() const { return offset_ == size_; }

  private:
    std::optional<Error> findData(std::uint64_t* advanced);
    Expected<std::size_t> copyRange(std::vector<char>& buffer, std::size_t want);
    std::optional<Error> finish();

    int source_;
    int destination_;
    off_t size_;
    bool sparse_;
    bool copyFileRange_;
    off_t offset_ = 0;   // of the source and the copy: what lies before is done
    off_t dataEnd_ = 0;  // the end of the data range being copied
    off_t written_ = 0;  // the copy's size so far
};
