// Removal of a tree by descriptors, for the daemon's own clean-ups (copy temporaries, the
// legacy removal, placement). The tree is walked with DTPathEnumerator after its contents,
// each object removed by its name in its open folder: no link is followed (a link is
// removed itself), a folder swapped for a link meanwhile is removed as the link, nothing on
// another mount is entered, and the walk holds a bounded number of descriptors however deep
// the tree. Removal goes on past objects that cannot be removed and keeps the first failure;
// a failure of the walk itself ends it.
//
// Threading: blocking file-system calls, on any thread.
#pragma once

#include <optional>
#include <string>

#include "platform/base/Error.h"

class DTTreeRemover {
  public:
    // Removes the entry name of the folder open at folder: a file or link is unlinked, a
    // folder emptied and removed. path names it in errors. A missing entry is no error; a
    // folder that is another mount's root is left whole (EXDEV).
    static std::optional<Error> removeEntry(int folder, const std::string& name,
                                            const std::string& path);

    // Empties the directory open at directory (whose path is path) and leaves it.
    static std::optional<Error> removeContents(int directory, const std::string& path);

    // Removes name in folder as a directory or as anything else, never through a link; what
    // has taken the place of what was seen is removed as what it is. Errors name path.
    static std::optional<Error> removeNamed(int folder, const char* name, bool directory,
                                            const std::string& path);
};
