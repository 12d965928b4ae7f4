// A walk of the tree below one path by the workers of a WorkGroup, for work on each object
// that does not depend on the order of objects in different folders: deletes, mode changes,
// counts.
//
// Every object is visited exactly once, with what the one-thread walk (DTPathEnumerator with
// the same flags and no descent bound) gives for it: a folder before its contents, or with
// DTPathEnumeratorFlagPostOrder after all of them; objects of different folders in any order,
// on any worker. The folders near the top are split: one worker lists the folder (and visits
// its other objects there) while its subfolders become tasks of their own that idle workers
// take; deeper down, or when every worker has work, one worker walks a subfolder's whole tree
// with a DTPathEnumerator of its own. Every rule of the one-thread walk holds across the split
// (descriptors only, no link followed, the start's device and mount, cycles through the
// folders above), and each worker holds a bounded number of descriptors (kDescriptorsPerWorker;
// a deeper subtree parks its outer folders as the one-thread walk does).
//
// The first error, of a visit or of the walk, stops every worker and is the result. With one
// worker it is the one-thread walk itself, in its order.
//
// Threading: walk() blocks until the walk has ended; visit is called on the group's workers,
// at the same time on several of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "fsenum/DTPathEnumerator.h"
#include "fsenum/DTWalkObject.h"
#include "platform/base/Error.h"
#include "platform/loop/WorkGroup.h"

class DTTreeWalk {
  public:
    using Visitor = std::function<std::optional<Error>(const DTWalkObject& object)>;

    // Levels whose folders are always split; below them a folder is split only while workers
    // wait for work, down to kMostSplitLevels.
    static constexpr std::int64_t kSplitLevels = 3;
    static constexpr std::int64_t kMostSplitLevels = 8;
    // Folders split and not done at once, at most (each holds two descriptors until its
    // subfolders are done).
    static constexpr std::size_t kMostSplitFolders = 32;
    // The open folders of a subtree one worker walks whole.
    static constexpr std::size_t kSubtreeOpenFolders = 8;
    // What one worker holds at most: the listings of the split folders it is in, one subtree's
    // walk, what a visit opens, and its share of the split folders.
    static constexpr std::size_t kDescriptorsPerWorker =
        2 * (kSplitLevels + 1) + kSubtreeOpenFolders + 2 + 4 + 2 * kMostSplitFolders / 8;

    // How the walk's enumerators open folders (DTPathEnumerator::setCrossesDevices and
    // setExtraOpenFlags).
    struct Options {
        bool crossesDevices = false;
        int extraOpenFlags = 0;
    };

    // Walks path with flags, visiting each object; no status record is read for objects that
    // are not folders (DTPathEnumerator::Status::NotNeeded). Flags without
    // DTPathEnumeratorFlagFiles and DTPathEnumeratorFlagDirectories give the one-thread walk.
    static std::optional<Error> walk(const std::string& path, std::int64_t flags, WorkGroup& group,
                                     const Visitor& visit);
    static std::optional<Error> walk(const std::string& path, std::int64_t flags, WorkGroup& group,
                                     const Visitor& visit, Options options);
};
