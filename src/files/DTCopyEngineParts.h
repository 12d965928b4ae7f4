// The copy engine's own parts, shared by its sources (DTCopyEngine.cpp: the walk, the
// directories and the engine's life; DTCopyEngineFiles.cpp: files and hard links;
// DTCopyEngineWorkers.cpp: the workers' part; DTTreeCopy.cpp: what the workers do). Nothing
// else includes this.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include "files/DTCopyEngine.h"
#include "files/DTDirectoryEntries.h"
#include "files/DTFileDataCopy.h"
#include "platform/base/UniqueFd.h"

namespace copyengine {

inline constexpr int kDirectoryOpenFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// O_NONBLOCK keeps an object swapped for a fifo since it was looked at from blocking us.
inline constexpr int kFileOpenFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
// Created private; the source's mode is given once the contents are in place.
inline constexpr mode_t kCreationMode = 0700;
inline constexpr int kTemporaryNameAttempts = 16;

using Fd = UniqueFd;

inline std::string childPath(const std::string& parent, const char* name) {
    std::string path;
    path.reserve(parent.size() + 1 + std::char_traits<char>::length(name));
    path.append(parent).append(1, '/').append(name);
    return path;
}

inline bool isSpecial(mode_t mode) {
    return S_ISCHR(mode) || S_ISBLK(mode) || S_ISFIFO(mode) || S_ISSOCK(mode);
}

inline bool isSpecialType(unsigned char type) {
    return type == DT_CHR || type == DT_BLK || type == DT_FIFO || type == DT_SOCK;
}

// Reading the source should not touch its access times (which would differ from those
// already read for copying); only the owner or root may ask for that.
inline int noAtime() {
    static const int flag = ::geteuid() == 0 ? O_NOATIME : 0;
    return flag;
}

}  // namespace copyengine

// A directory being read. While preflighting only the source side is open.
struct DTCopyEngine::Frame {
    UniqueDir source;
    UniqueFd destination;
    struct stat info {};
    std::string path;
    std::string relative;  // the copy's path from the top directory ("" for the top)
    DTDirectoryEntries batch;
    bool readAll = false;
};

// A regular file being written. Inside a tree it has its name from the start (the tree is
// private and not in place yet); the file a copy starts from is unnamed, or has a temporary
// name that going away removes, until it is placed.
struct DTCopyEngine::FileInProgress {
    FileInProgress() = default;
    FileInProgress(const FileInProgress&) = delete;
    FileInProgress& operator=(const FileInProgress&) = delete;
    ~FileInProgress() {
        if (!placed && !temporaryName.empty()) {
            ::unlinkat(folder, temporaryName.c_str(), 0);
        }
    }

    UniqueFd source;
    UniqueFd destination;
    int folder = -1;  // the destination folder, owned by the engine
    std::string name;
    std::string temporaryName;  // the top-level file's where it cannot be unnamed
    struct stat info {};
    std::string path;
    std::string relative;
    bool topLevel = false;
    bool chmod = true;                   // not created with its final permissions
    std::optional<DTFileDataCopy> data;  // between source and destination
    bool placed = false;
};
