// Depth-limited, filtered walk of the tree below one path, by descriptors.
//
// Each folder is opened relative to its parent's descriptor (O_NOFOLLOW | O_DIRECTORY in a
// physical walk), listed with getdents64 and its entries are looked at with statx relative to
// it, never by full path, so a folder swapped for a link while the walk runs is seen as the
// link, and the walk never changes the working directory. For the current entry the walk
// exposes the open folder that holds it and its name there, and the entry's own descriptor
// when it is a folder the walk has opened, so that callers act on it with *at calls.
//
// Names are bytes: every entry is returned, whatever its name; a path becomes UTF-8 text only
// where it is shown or sent (the bus converts it lossily), never here.
//
// Objects come in the file system's listing order. Under the same-device rule a folder on
// another device or another mount (bind mounts share the device: the mount id tells them
// apart) is returned but not entered. A walk keeps at most kOpenFolders folders open: past
// that depth the outer ones are parked (their remaining entries read into memory) and
// reopened through ".." on the way back, checked by device and inode; a folder moved away
// meanwhile ends the walk with ENOENT instead of leading it elsewhere. Paths have no length
// bound. The first error ends the walk; error() then describes it (POSIX domain, errno, the
// entry's path).
//
// Threading: an enumerator is used by one thread at a time; it has no lock. The filter is
// called on that thread, from inside nextObject().
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "fsenum/DTWalkObject.h"
#include "fsenum/DirectoryStream.h"
#include "fsenum/Enumerator.h"
#include "platform/base/Error.h"
#include "platform/base/UniqueFd.h"

// Return objects that are not directories (files, links, devices, sockets, pipes).
inline constexpr std::int64_t DTPathEnumeratorFlagFiles = 0x01;
// Return directories.
inline constexpr std::int64_t DTPathEnumeratorFlagDirectories = 0x02;
// Return each directory after its contents instead of before.
inline constexpr std::int64_t DTPathEnumeratorFlagPostOrder = 0x04;
// Follow symbolic links (logical walk), the starting path included.
inline constexpr std::int64_t DTPathEnumeratorFlagFollowLinks = 0x08;
// Stay on the starting object's device.
inline constexpr std::int64_t DTPathEnumeratorFlagSameDevice = 0x10;
// A directory cycle ends the walk with ELOOP.
inline constexpr std::int64_t DTPathEnumeratorFlagCycleIsError = 0x20;

class DTPathEnumerator;

// Decides for each directory within the descent bound whether its contents are visited.
class DTPathEnumeratorFilter {
  public:
    virtual ~DTPathEnumeratorFilter() = default;
    // True to visit the contents of the directory at path needProcessDirectory, at level deep.
    virtual bool pathEnumerator(DTPathEnumerator& enumerator,
                                const std::string& needProcessDirectory, std::int64_t deep,
                                const struct stat& stat) = 0;
};

// Called for each object of a complete walk; an error stops the walk and becomes its result.
// path is valid during the call only.
using DTPathEnumeratorCallback =
    std::function<std::optional<Error>(const std::string& path, DTPathEnumerator& enumerator)>;

class DTPathEnumerator final : public Enumerator {
    struct Passkey {
        explicit Passkey() = default;
    };

  public:
    // Whether the caller reads currentObjectInfo(). A walk whose caller does not skips the
    // status read of every object that is not a directory (the listing tells them apart),
    // which makes counting as cheap as listing; currentObjectType() still tells the kind.
    enum class Status { Needed, NotNeeded };

    // Folders held open at most by one walk (see the top of this header).
    static constexpr std::size_t kOpenFolders = 32;

    // A folder by its device and inode.
    struct FolderIdentity {
        dev_t device;
        ino_t inode;
        friend bool operator==(const FolderIdentity&, const FolderIdentity&) = default;
    };

    // Where a walk of a subtree stands in a walk of the whole tree (DTTreeWalk): the
    // subtree's walk then returns what the whole walk would below that point. Levels are the
    // whole walk's, relative paths start below its start, the same-device rule compares with
    // its start (also for the subtree's own start), and a folder that is one of ancestors
    // closes a cycle.
    struct Subtree {
        std::int64_t level = 1;                 // of the subtree's start
        std::size_t wholeStartLength = 0;       // the whole walk's starting path's length
        dev_t startDevice = 0;                  // the whole walk's start
        std::uint64_t startMountId = 0;         // 0 when unknown
        std::vector<FolderIdentity> ancestors;  // the folders that hold the subtree
        std::size_t openFolders = kOpenFolders;
    };

    // An enumerator on path, or null when neither DTPathEnumeratorFlagFiles nor
    // DTPathEnumeratorFlagDirectories is set or path is empty or holds a NUL. Nothing is
    // opened before the first read; a path that cannot be opened fails that read.
    // The filter is not owned and must outlive the enumerator.
    static std::unique_ptr<DTPathEnumerator> enumeratorAtPath(
        const std::string& path, std::int64_t flags, DTPathEnumeratorFilter* filter = nullptr,
        Status status = Status::Needed);

    // An enumerator on the entry name of the folder open at folder (a descriptor the
    // enumerator duplicates), so that nothing on the way to it is looked up again; path names
    // that entry in the paths returned and in errors. Null when no kind is asked for, name is
    // empty, holds a '/' or a NUL, or folder cannot be duplicated. name may be "." for the
    // folder itself.
    static std::unique_ptr<DTPathEnumerator> enumeratorAt(int folder, const std::string& name,
                                                          const std::string& path,
                                                          std::int64_t flags,
                                                          Status status = Status::Needed);
    // The same for a subtree of a larger walk; path must start with the whole walk's
    // starting path (subtree.wholeStartLength bytes of it) and a "/".
    static std::unique_ptr<DTPathEnumerator> enumeratorAt(int folder, const std::string& name,
                                                          const std::string& path,
                                                          std::int64_t flags, Status status,
                                                          Subtree subtree);

    // Walks path completely, calling callback for each object until it returns an error.
    // Returns that error, the walk's error, or nothing. Without an enumerator (see above) the
    // callback is never called and the result is nothing.
    static std::optional<Error> enumeratePath(const std::string& path, std::int64_t flags,
                                              std::int64_t maxDeep, DTPathEnumeratorFilter* filter,
                                              const DTPathEnumeratorCallback& callback,
                                              Status status = Status::Needed);

    // Made through enumeratorAtPath only.
    DTPathEnumerator(Passkey, std::string path, std::int64_t flags, DTPathEnumeratorFilter* filter,
                     bool hasStatus);
    ~DTPathEnumerator() override;

    // Before the first read: folders on other devices and mounts are entered too, whatever
    // the flags say (for a copy, which copies what is mounted inside its source, as cp does);
    // and extraFlags are added to every folder's open (O_NOATIME, so that reading a source
    // does not change the access times about to be copied).
    void setCrossesDevices(bool crosses) { crossesDevices_ = crosses; }
    void setExtraOpenFlags(int extraFlags) { extraOpenFlags_ = extraFlags; }

    // Deepest level whose directories are opened (the start is level 0); objects down to
    // maxDeep + 1 are returned. May change between reads.
    std::int64_t maxDeep() const { return maxDeep_; }
    void setMaxDeep(std::int64_t maxDeep) { maxDeep_ = maxDeep; }

    // The next object's path, or nothing at the end or after an error.
    std::optional<std::string> nextObject() override;
    // The same without a copy: the path lives in the enumerator until the next read.
    const std::string* advance();

    // Nothing while the walk has not failed.
    std::optional<Error> error() const;

    // The current entry is a directory that closes a cycle.
    bool isCycleDetected() const;
    // Level of the current entry; -1 when there is none.
    std::int64_t currentObjectDeep() const;
    // Status record of the current entry (links not followed in a physical walk), valid until
    // the next read; null when there is no entry, its status could not be read, or the walk
    // was opened with Status::NotNeeded.
    const struct stat* currentObjectInfo() const;

    // The kind of the current entry (S_IFDIR, S_IFREG, S_IFLNK, ...; links not followed in a
    // physical walk), from its status record or else the folder's listing; 0 when unknown.
    mode_t currentObjectType() const;
    // The open folder that holds the current entry, and the entry's name in it (NUL-ended);
    // valid until the next read. -1 and "" when there is no entry.
    int currentDirectoryDescriptor() const;
    const char* currentObjectName() const;
    // The current entry's own descriptor, open for reading, while it is a directory the walk
    // has opened to visit its contents (its pre-order visit); else -1.
    int currentObjectDescriptor() const;
    // The current entry's path below the starting path ("" for the start itself).
    std::string_view currentObjectRelativePath() const;
    // The current entry as the code acting on it sees it; valid until the next read.
    DTWalkObject currentObject() const;
    // The starting object's device and mount id (0 when unknown), known after the first read:
    // what the same-device rule compares with.
    std::pair<dev_t, std::uint64_t> startDevice() const;
    // The folders the current entry lies in (a subtree's given ancestors included).
    std::vector<FolderIdentity> currentAncestors() const;

    // Whether the contents of the directory at path, level deep, are visited: never below
    // maxDeep, else the filter's answer (true without a filter).
    bool needProcessDirectory(const std::string& path, std::int64_t deep, const struct stat& stat);

  private:
    enum class Visit { Return, Skip, Fail };

    using Identity = FolderIdentity;
    struct IdentityHash {
        std::size_t operator()(const Identity& identity) const noexcept {
            return std::hash<std::uint64_t>()(identity.inode) ^
                   (std::hash<std::uint64_t>()(identity.device) << 1);
        }
    };
    // A directory being listed: the walk's ancestors of the entries it returns.
    struct Frame {
        DirectoryStream stream;
        struct stat record;
        std::uint64_t mountId;
        std::size_t pathLength;  // its path is path_'s first pathLength bytes
        std::size_t nameOffset;  // where its name starts in path_; npos for the start
        std::int64_t level;
    };

    Visit start();
    Visit visit(int folder, const char* name, unsigned char listedType, std::int64_t level,
                std::size_t nameOffset);
    Visit leaveFolder();
    bool keepFoldersBounded();
    // Makes the frame at index the current entry (a folder the walk failed on).
    void enterFrame(std::size_t index);
    // Makes frame the current entry, held by folder, with its own descriptor own (or -1).
    void enterFolder(const Frame& frame, int folder, int own);
    void fail(int errnum);
    bool sameMount(const struct stat& record, std::uint64_t mountId) const;

    std::int64_t flags_ = 0;
    DTPathEnumeratorFilter* filter_ = nullptr;
    bool hasStatus_ = true;
    std::int64_t maxDeep_ = std::numeric_limits<std::int64_t>::max();
    int errorCode_ = 0;
    // A folder returned before its contents that could not be opened: its errno ends the
    // walk at the next read.
    int pendingError_ = 0;
    bool started_ = false;
    bool ended_ = false;
    // A subtree's walk: levels, relative paths and the same-device rule are the whole walk's.
    bool subtree_ = false;
    std::int64_t startLevel_ = 0;
    std::size_t openFolders_ = kOpenFolders;
    std::vector<Identity> givenAncestors_;
    bool crossesDevices_ = false;
    int extraOpenFlags_ = 0;

    // The path of the current entry (and of every frame, as its prefixes).
    std::string path_;
    std::size_t startLength_ = 0;  // the (whole walk's) starting path's length
    std::string startName_;        // its last component, trailing slashes left out
    UniqueFd startFolder_;         // the folder that holds the start; given, or opened at start
    struct stat startRecord_ {};
    std::uint64_t startMountId_ = 0;
    std::vector<Frame> frames_;
    std::unordered_set<Identity, IdentityHash> ancestors_;

    // The current entry.
    bool hasEntry_ = false;
    std::int64_t level_ = -1;
    bool hasRecord_ = false;
    struct stat record_ {};
    mode_t type_ = 0;
    bool cycle_ = false;
    int folder_ = -1;
    std::size_t nameOffset_ = std::string::npos;
    int own_ = -1;
};
