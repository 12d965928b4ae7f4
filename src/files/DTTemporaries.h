// The daemon's temporaries: objects made under a hidden name beside their final one and
// renamed into place when whole (the copy engine's trees and files, the placement's copies).
// One mark tells them: ".NAME.dtcopy-XXXXXX" (NAME shortened to fit, six random letters or
// digits). While one is in use its maker holds its in-use lock; a maker that dies loses the
// lock, and what it left is found and swept by the next sweep of that folder: at start-up,
// before each copy into the folder, and at uninstall.
//
// The locks are flocks on files of root's own in kLockFolder (root's, mode 0700), named by
// the device and inode of what they guard: never on the temporaries or their folders, which
// users may be able to open (a user's flock on /Applications must delay no copy, nor keep a
// dead copy's leftover from its sweep). A lock file is taken and then checked to be still the
// one of its name; unlocked ones are removed by sweeps. Where the folder cannot be had (a
// process not root's), nothing is locked and sweeps take nothing.
//
// A sweep opens its folder with TrustedPathResolver (a user's link above it leads nowhere),
// reads it once by its descriptor and looks only at entries of the mark; each is opened
// without following links, must be a regular file or a folder, and must take its lock at
// once, or it is left alone. It is then removed by descriptors while the lock is held
// (DTTreeRemover: no link followed, no other mount entered).
//
// Between making a temporary and locking it a maker holds the folder's lock shared
// (Making), and a sweep holds it exclusively while it lists the folder and locks what it
// found, so that no sweep takes a temporary in that moment. Either waits at most
// kFolderLockWait for the other: a maker then goes on unguarded, a sweep leaves the folder
// for the next one.
//
// Threading: blocking file-system calls, on any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/UniqueFd.h"

class DTTemporaries {
  public:
    static constexpr std::string_view kInfix = ".dtcopy-";
    static constexpr std::size_t kSuffixLength = 6;
    static constexpr std::chrono::milliseconds kFolderLockWait{1000};
    static constexpr std::string_view kLockFolder = "/run/com.zentu.pro.deploy.locks";

    // Held while a temporary is made in a folder and until it is locked.
    class Making {
      public:
        explicit Making(int folder);
        Making(const Making&) = delete;
        Making& operator=(const Making&) = delete;

      private:
        UniqueFd lock_;
    };

    // ".NAME.dtcopy-", NAME shortened so that a suffix still fits in one path component.
    static std::string prefixFor(std::string_view name);
    // A fresh temporary name for name.
    static std::string makeName(std::string_view name);
    // Whether name carries the mark.
    static bool isTemporaryName(std::string_view name);

    // Takes the in-use lock of the object open at fd: held for as long as the returned
    // descriptor stays open. Empty when it could not be had.
    [[nodiscard]] static UniqueFd takeInUseLock(int fd);

    // Removes the unlocked temporaries in the folder open at folder; returns how many.
    static std::size_t sweep(int folder);
    // The same for the folder at path, reached with TrustedPathResolver (its last component
    // not followed when a link); a missing folder sweeps nothing.
    static std::size_t sweep(const std::string& path);
    static std::size_t sweep(const std::vector<std::string>& paths);
};
