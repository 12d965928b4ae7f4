// The files of a copied tree that have more than one link: the first link met is copied, and
// every later one becomes a link to that copy, reached by its path in the copy without
// following a link on the way. Only files with more than one link are remembered, and each
// only until all its links have been met.
//
// Threading: any thread. Workers copying different folders may meet links of one file at the
// same time: the first to claim it creates the copy, and a later one waits the moment it
// takes to create it (never for its data, which the shared inode gets all the same).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/base/Error.h"

class DTHardLinks {
  public:
    // What to do with a file of more than one link.
    struct Claim {
        bool first = true;       // copy it, then call created() or abandoned()
        std::string copyPath;    // else: the copy to link to, from the tree's top
        bool abandoned = false;  // the first link's copy failed: the copy has failed too
    };

    // For the file info met at relativePath in the copy.
    Claim claim(const struct stat& info, const std::string& relativePath);
    // The first link's copy now exists under its name (its data may still be coming).
    void created(const struct stat& info);
    // The first link's copy could not be made.
    void abandoned(const struct stat& info);
    void clear();

    // Links name in the folder open at folder to the copy at copyPath below the copy's top
    // folder open at top. The error is POSIX, without a path.
    static std::optional<Error> link(int top, const std::string& copyPath, int folder,
                                     const char* name);

  private:
    using Key = std::pair<dev_t, ino_t>;
    struct Entry {
        std::string copyPath;
        nlink_t linksLeft = 0;  // links not met yet
        bool made = false;
        bool failed = false;
    };

    std::mutex mutex_;
    std::condition_variable madeOrFailed_;
    std::map<Key, Entry> files_;
};
