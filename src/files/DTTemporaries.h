// The daemon's temporaries: objects made under a hidden name beside their final one and
// renamed into place when whole (the copy engine's trees and files, the placement's copies).
// One mark tells them: ".NAME.dtcopy-XXXXXX" (NAME shortened to fit, six random letters or
// digits). While one is in use its maker holds an exclusive flock on it (on the top folder of
// a tree, on the file itself); a maker that dies loses the lock, and what it left is found
// and swept by the next sweep of that folder: at start-up, before each copy into the folder,
// and at uninstall.
//
// A sweep reads the folder once by its descriptor and looks only at entries of the mark; each
// is opened without following links, must be a regular file or a folder, and must take the
// lock at once, or it is left alone. It is then removed by descriptors while the lock is held
// (DTTreeRemover: no link followed, no other mount entered).
//
// Between making a temporary and locking it a maker holds a shared flock on the folder
// (Making), and a sweep holds an exclusive one while it lists the folder and locks what it
// found, so that no sweep takes a temporary in that moment. Either waits at most
// kFolderLockWait for the other (a user may hold a lock on a folder of theirs for ever): a
// maker then goes on unguarded, a sweep leaves the folder for the next one.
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

    // Held while a temporary is made in a folder and until it is locked.
    class Making {
      public:
        explicit Making(int folder);
        Making(const Making&) = delete;
        Making& operator=(const Making&) = delete;

      private:
        UniqueFd folder_;
    };

    // ".NAME.dtcopy-", NAME shortened so that a suffix still fits in one path component.
    static std::string prefixFor(std::string_view name);
    // A fresh temporary name for name.
    static std::string makeName(std::string_view name);
    // Whether name carries the mark.
    static bool isTemporaryName(std::string_view name);

    // Takes the in-use lock on the object open at fd; false when another holds it.
    static bool lock(int fd);

    // Removes the unlocked temporaries in the folder open at folder; returns how many.
    static std::size_t sweep(int folder);
    // The same for the folder at path (its last component not followed when a link); a
    // missing folder sweeps nothing.
    static std::size_t sweep(const std::string& path);
    static std::size_t sweep(const std::vector<std::string>& paths);
};
