// One object of a walk as the walk hands it to the code that acts on it: the open folder that
// holds it and its name there (for *at calls), its own descriptor while it is a folder visited
// before its contents, its kind, its level and its paths.
//
// Threading: a view into the walk that made it, valid until that walk reads on.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

struct DTWalkObject {
    const std::string& path;
    std::string_view relativePath;  // below the walk's start; "" for the start itself
    int folder;                     // the open folder that holds it
    const char* name;               // its name in folder, NUL-ended
    int own;                        // its own descriptor, or -1
    mode_t type;                    // S_IFDIR, S_IFREG, S_IFLNK, ...; 0 when unknown
    std::int64_t level;             // 0 for the start
};
