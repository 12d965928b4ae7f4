// The contents of a copied tree's top folder copied by the workers of a WorkGroup: the copy
// engine's way with a large tree (DTCopyEngine, which makes the top folder, gives it its
// metadata and its name, and reports the status).
//
// Each worker copies a folder's entries in the order of their inodes, files whole (data,
// owner, mode, extended attributes, times, as DTCopyRules say), and each subfolder either
// itself or, when a worker waits for work, as a task of its own; a folder gets its metadata
// once all its entries are made (what is made deeper down does not touch it). Links are never
// followed, special files of an untrusted source are refused (the engine's first pass refused
// them already; this catches those made since), hard links across folders stay hard links
// (DTHardLinks), folders nested past DTCopyEngine::kMaxDepth fail the copy. A worker holds
// two descriptors per level it is down and a file's two.
//
// The first failure stops every worker; the group's error then names the source object (POSIX
// domain) and the engine removes the whole unfinished tree.
//
// The engine's first pass over a large tree runs on the workers too (survey): the sizes of the
// regular files, the objects and the deepest folder, and the refusals that must come before
// anything is made (a special file of an untrusted source, a folder nested too deep). It
// reads by descriptors without following links, enters what is mounted inside the source (as
// the copy does) and, like the copy, does not touch the source's access times.
//
// Threading: copyTop() is the group's first task; Progress is read on any thread.
#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "files/DTCopyRules.h"
#include "files/DTHardLinks.h"
#include "platform/base/UniqueFd.h"
#include "platform/loop/WorkGroup.h"

class DTTreeCopy {
  public:
    // What the copy shows while it runs: the bytes done, and the object being copied, which
    // workers note only when it has been asked for since it was last read.
    class Progress {
      public:
        void advance(std::uint64_t bytes) {
            completed_.fetch_add(bytes, std::memory_order_relaxed);
        }
        std::uint64_t completed() const { return completed_.load(std::memory_order_relaxed); }
        void note(const std::string& path);
        // The object noted last (or path, when none was since), and asks for the next one.
        std::string take(const std::string& path);

      private:
        std::atomic<std::uint64_t> completed_{0};
        std::atomic<bool> wanted_{true};
        std::mutex mutex_;
        std::string current_;
    };

    // What the first pass found.
    struct Census {
        std::atomic<std::uint64_t> bytes{0};
        std::atomic<std::size_t> objects{0};  // below the top
        std::atomic<std::size_t> deepest{1};  // folders nested, the top included
        std::atomic<bool> barred{false};      // see DTCopyEngine: a folder its owner cannot use
    };

    // The descriptors a worker holds at most in a tree whose folders nest depth deep.
    static std::size_t descriptorsPerWorker(std::size_t depth) { return 2 * (depth + 1) + 8; }

    // The first pass over the tree at path on group's workers (it runs the group). Refusals
    // end it with a POSIX error naming the object: EPERM for a special file when the source is
    // not trusted, ENAMETOOLONG for a folder deeper than DTCopyEngine::kMaxDepth (and, as any
    // walk by descriptors, ELOOP for a folder that contains itself).
    static std::optional<Error> survey(WorkGroup& group, const std::string& path, bool trusted,
                                       Census& census, Progress& progress);

    // A copy into the copy's top folder, open at top, by rules; hard links through links.
    DTTreeCopy(const DTCopyRules& rules, DTHardLinks& links, int top, bool useCopyFileRange,
               Progress& progress);

    // Copies what the folder read by source (at path, the copy's source) holds into the top
    // folder, on group's workers (it runs the group). The copy's error, or nothing.
    std::optional<Error> copyTop(WorkGroup& group, DIR* source, const std::string& path);

  private:
    struct Folder;

    bool copyContents(WorkGroup& group, DIR* source, int destination, const std::string& path,
                      const std::string& relative, std::size_t level);
    bool copyEntry(WorkGroup& group, DIR* source, int destination, const std::string& parentPath,
                   const std::string& parentRelative, std::size_t level, const char* name,
                   unsigned char type);
    bool copyFolder(WorkGroup& group, int srcParent, int dstParent, const char* name,
                    std::string path, std::string relative, std::size_t level,
                    const struct stat& info);
    bool copyFolderWhole(WorkGroup& group, Folder& folder);
    bool copyFile(WorkGroup& group, UniqueFd source, int dstParent, const char* name,
                  const std::string& path, const std::string& relative, const struct stat& info);
    static bool fail(WorkGroup& group, int errnum, const std::string& path);

    const DTCopyRules& rules_;
    DTHardLinks& links_;
    const int top_;
    const bool useCopyFileRange_;
    Progress& progress_;
};
