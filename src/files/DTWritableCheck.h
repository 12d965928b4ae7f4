// Whether the file systems a run writes to can be written at all, asked before the run
// changes anything, beside the room check (DTRoomCheck.h): a run that meets a read-only file
// system after its first delete leaves the product half replaced.
//
// For each path the run changes, the file system of the nearest existing folder above it
// (where its entry is made or removed) and, when the path itself is a folder, the one that
// folder is on (a mount point holds another file system's contents) must not be mounted
// read-only (statvfs's ST_RDONLY, which also tells a read-only bind mount).
//
// Threading: blocking file-system calls, on any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/base/Error.h"

class DTWritableCheck {
  public:
    // Nothing when every path can be written; else EROFS naming the first path that cannot.
    static std::optional<Error> check(const std::vector<std::string>& paths);
};
