// Whether the file systems that a run's copies write to can hold them, asked before the run
// changes anything: a copy that meets a full disk halfway leaves the product half replaced.
//
// The run's steps are walked in the run's own order, per file system, with a running balance
// that starts at what statvfs says is free for an unprivileged writer (f_bavail, f_favail):
// a delete adds what it frees, a copy takes what it needs, and the check fails at the first
// copy after which the balance would be below the margin (kMarginPercent of what the copies
// so far on that file system need, plus kMarginBytes; kMarginPercent and kMarginInodes for
// inodes, on file systems that count them). So an update that deletes the old tree before
// it copies the new one fits where the old one fitted, and a run that does not fit is
// refused, naming the copy that would not, before its first delete.
//
// What a copy needs: its source is walked (links not followed, one device); every object
// one inode, a regular file its size rounded up to whole blocks of the destination's file
// system, a folder one block, a link one block when too long to live in its inode. A copy
// onto something that is there and that no earlier step deleted needs nothing: the copy
// never overwrites, it fails.
//
// What a delete frees: the blocks (st_blocks) and inodes of the objects it removes, on its
// own file system (a delete never crosses into another mount). A file with other links
// frees nothing; neither does what an earlier step deleted already or a step of the run
// made, so nothing is credited twice. Space held by a deleted file that a process still has
// open comes back only when it closes it: the check cannot see that, and the copy then
// fails as it would without the check.
//
// Threading: blocking file-system calls, on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/Error.h"

// In a refusal's user information: what is missing on the file system that is short.
inline constexpr std::string_view DTRoomCheckMissingBytesKey = "DTRoomCheckMissingBytesKey";
inline constexpr std::string_view DTRoomCheckMissingInodesKey = "DTRoomCheckMissingInodesKey";

class DTRoomCheck {
  public:
    static constexpr std::uint64_t kMarginBytes = std::uint64_t{1} << 20;
    static constexpr std::uint64_t kMarginInodes = 16;
    static constexpr std::uint64_t kMarginPercent = 2;

    // One step of a run, as far as room goes.
    struct Step {
        enum class Kind { Delete, Copy };
        Kind kind = Kind::Copy;
        std::string path;    // what a delete removes; the path a copy's object will have
        std::string source;  // a copy's source

        static Step remove(std::string path) { return {Kind::Delete, std::move(path), {}}; }
        static Step copy(std::string source, std::string destination) {
            return {Kind::Copy, std::move(destination), std::move(source)};
        }
    };
    struct Need {
        std::uint64_t bytes = 0;
        std::uint64_t inodes = 0;
    };

    // Nothing when every copy fits in its turn; else ENOSPC (POSIX domain) naming the
    // destination of the first copy that does not, with what is missing under
    // DTRoomCheckMissingBytesKey or DTRoomCheckMissingInodesKey and said in words under
    // "NSLocalizedDescription". Sources that cannot be walked count for what was seen of them
    // (their copy reports them); a destination with no existing folder above it is left to
    // its copy.
    static std::optional<Error> check(const std::vector<Step>& steps);

    // What a copy of source takes on a file system of blockSize-byte blocks.
    static Need needOf(const std::string& source, std::uint64_t blockSize);
};
