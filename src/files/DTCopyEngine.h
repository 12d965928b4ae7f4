// The copy engine: copies one object (a file, a symbolic link or a whole directory tree) to a
// new name inside an existing destination folder, never replacing anything, and reports its
// status while it works.
//
// Threading: an engine belongs to one thread. It is scheduled on that thread's run loop, and
// start(), cancel() and unschedule() are called on that thread, which must run its loop until
// the copy ends; the status callback runs there. A file, a link or a small tree is copied in
// slices of timer work on that loop, and the status callback runs between slices. The contents
// of a large tree are copied by a few workers (DTTreeCopy, Options::workers) while the loop
// only reports the status: the callback then runs while they copy, and a cancel waits for
// them to stop.
//
// Nothing half-written, nothing half-copied: the object appears under its name only once it
// is whole, with its data, owner, mode, extended attributes and times; placing it never
// replaces an existing name. A first pass over the source counts its bytes and refuses what
// cannot be copied before anything is made; the copy follows. A regular file is written unnamed in
// the destination folder (O_TMPFILE) and linked in; a tree is built under a hidden temporary name
// (".NAME.dtcopy-XXXXXX", private and locked while it is built; its files are made there
// under their own names) and renamed into place with RENAME_NOREPLACE. Where the file system
// has no unnamed files, a file takes the temporary-name way too. A failure (or cancel)
// removes what was made; a process that dies leaves only a hidden temporary, which the next
// copy into that folder sweeps (it is no longer locked; see DTTemporaries.h). (Unnamed files for
// every file of a tree cost ext4 some 40% more kernel time per file than plain creates; the hidden
// tree gives the stronger guarantee at a plain create's cost.)
//
// What is copied: regular files (their data, through copy_file_range, falling back to
// read/write where the file system cannot, their holes kept as holes: DTFileDataCopy.h, the
// per-file data copy this engine drives), directories and their contents, symbolic links as
// links (never followed), and hard links inside the copied tree as hard links (only inodes
// with more than one link are remembered, and each only until all its links are seen). Times
// (access, modification) are kept. The rest depends on whom the source belongs to
// (Options::trustedSource):
//
// - A trusted source (root alone controls it) is copied as `cp -a` does: owner and group,
//   the whole mode, every extended attribute (POSIX ACLs, file capabilities, user.*,
//   trusted.*, security.*), fifos, sockets and device nodes.
// - Any other source (a disk image, a Trash folder, a bundle a user owns) gets the owner and
//   group of Options, never its own; set-user-id and set-group-id bits are cleared; only
//   user.* extended attributes are kept: POSIX ACLs (which could name a user and give that
//   user rights in root's folders), security.* (file capabilities, which give root's powers
//   like a set-id bit) and trusted.* are dropped; device nodes, fifos and sockets are refused
//   before anything is copied (EPERM, naming the object).
//
// In a trusted copy, ACLs that new objects inherit from the destination folder's default ACL
// are removed where the source object has none of its own, as `cp -a` does; an untrusted copy
// keeps what root's folder hands down. Extended attributes of symbolic links and special
// files are not copied. Ownership and extended attributes that cannot be given because the
// process is not root, or that the destination file system cannot hold, are silently left
// out, as `cp -a` does.
//
// Status codes: kStatusOK (0) while all is well; otherwise the errno value of the system
// call that failed, among them EEXIST (something already exists at a destination), ENOENT
// and ENOTDIR (an object or the destination folder is missing), ENOSPC, EDQUOT and EFBIG
// (no room), EPERM (a device node, fifo or socket in an untrusted source), ENODATA (a source
// file ended before the size it had when opened: it shrank while being copied), EINVAL (a
// name that is not one path component, or a destination inside the source) and EBUSY (start
// while a copy is running). Every failing status names the source object it concerns, and
// nothing of the failed copy is left at the destination.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "files/DTCopyRules.h"
#include "files/DTHardLinks.h"
#include "files/DTTemporaries.h"
#include "files/DTTreeCopy.h"
#include "platform/base/Error.h"
#include "platform/base/Expected.h"
#include "platform/base/UniqueFd.h"

class RunLoop;
class Timer;

class DTCopyEngine {
  public:
    static constexpr std::int32_t kStatusOK = 0;
    // The mark in the names of temporaries (DTTemporaries.h).
    static constexpr std::string_view kTemporaryInfix = DTTemporaries::kInfix;
    // Folders nested deeper below the copied top one end the copy with ENAMETOOLONG before
    // anything is made: a copy holds two descriptors per level, and a source that others
    // control must not use up the daemon's. Application bundles nest a few dozen at most.
    static constexpr std::size_t kMaxDepth = 128;

    enum class Stage : int {
        Undefined = 0,
        Preflighting = 1,  // counting the bytes to copy
        Running = 2,
        Complete = 3,
    };

    struct Status {
        Stage stage = Stage::Undefined;
        // The source path of the object being counted or copied (or that failed); nothing
        // once the copy is complete.
        std::optional<std::string> currentItem;
        std::uint64_t totalBytes = 0;      // regular files' data, known after preflighting
        std::uint64_t completedBytes = 0;  // data copied so far
        std::int32_t statusCode = kStatusOK;
    };

    // How the source is treated; see the top of this header.
    struct Options {
        bool trustedSource = false;
        // What an untrusted source's objects are given.
        uid_t owner = 0;
        gid_t group = 0;
        // Threads that copy a tree's contents: 0 as many as the processors and descriptors
        // allow (WorkGroup::workersFor), one per thousand objects of the tree; 1 the one-thread
        // copy in slices. Never more than the descriptors allow for the tree's depth.
        std::size_t workers = 0;
    };

    // Called at most once per status interval while the copy goes on, and once more at its
    // end: with stage Complete on success, or with a non-zero status code on failure. After
    // that last call the engine is idle again.
    using StatusCallback = std::function<void(DTCopyEngine& engine, const Status& status)>;

    // An object that existed when the reference was made.
    struct ItemRef {
        std::string path;
        struct stat info {};
    };
    // The reference to the object at path (links not followed), or the POSIX error naming path.
    static Expected<ItemRef> makeRef(std::string_view path);

    DTCopyEngine();
    DTCopyEngine(const DTCopyEngine&) = delete;
    DTCopyEngine& operator=(const DTCopyEngine&) = delete;
    ~DTCopyEngine();  // cancels a running copy

    // Attaches the engine to loop, which must be the calling thread's run loop.
    void schedule(RunLoop& loop);
    // Cancels a running copy (without a last status) and detaches from the loop. The status
    // callback may call this, cancel() or start(), but must not destroy the engine.
    void unschedule();

    // Starts copying source to destinationFolder/name on the scheduled loop and returns
    // kStatusOK, or returns the status code that kept it from starting (then nothing was
    // done and no status follows).
    std::int32_t start(const ItemRef& source, const ItemRef& destinationFolder,
                       std::string_view name, const Options& options, StatusCallback callback,
                       std::chrono::microseconds statusInterval);
    // Stops a running copy without a last status; what it made is removed.
    void cancel();
    bool isRunning() const { return running_; }

    // With hold set, the copy's own object keeps its in-use lock once it has its name, until
    // takePlacedLock()'s descriptor is closed: for a copy placed under a temporary name and
    // moved on from there, which no sweep may take meanwhile.
    void setHoldLockWhenPlaced(bool hold) { holdLockWhenPlaced_ = hold; }
    // The lock of the last completed copy (see above); empty without one.
    UniqueFd takePlacedLock() { return std::move(placedLock_); }

    // Test hooks: copy_file_range, and unnamed files, are used wherever they work unless
    // turned off here, which exercises the fallbacks.
    void setUseCopyFileRange(bool use) { useCopyFileRange_ = use; }
    void setUseUnnamedFiles(bool use) { useUnnamedFiles_ = use; }

  private:
    struct Frame;
    struct FileInProgress;

    // Below twice this, a tree is copied by one thread: a worker takes a thousand objects at
    // least. The first pass goes to workers once it has met kSurveyAfter objects.
    static constexpr std::size_t kObjectsPerWorker = 1000;
    static constexpr std::size_t kSurveyAfter = 2 * kObjectsPerWorker;

    void slice();
    bool step();
    bool preflightStep();
    bool preflightEntry(int folder, const char* name, unsigned char type, const std::string& base);
    bool copyStep();
    bool copyEntry(Frame& parent, const char* name, unsigned char type);
    bool copyObject(int srcParent, int dstParent, const char* name, const std::string& path,
                    const std::string& relative, const struct stat& info);
    bool linkToEarlierCopy(int dstParent, const char* name, const std::string& path,
                           const struct stat& info, const std::string& copyPath);
    bool beginFile(UniqueFd source, int dstParent, const char* name, const std::string& path,
                   const std::string& relative, const struct stat& info, bool topLevel);
    Expected<UniqueFd> openUnfinished(int dstParent, const char* name, mode_t mode,
                                      std::string* temporaryName);
    bool continueFile();
    bool finishFile();
    bool pushDirectory(int srcParent, int dstParent, const char* srcName, const char* dstName,
                       const std::string& path, const std::string& relative,
                       const struct stat& info, bool topLevel);
    bool popDirectory();
    std::size_t workersForTree() const;
    bool startGroup(std::size_t workers, std::function<std::optional<Error>(WorkGroup&)> job,
                    void (DTCopyEngine::*done)(const std::optional<Error>&));
    bool startSurvey();
    void surveyDone(const std::optional<Error>& error);
    bool startWorkers();
    void workersDone(const std::optional<Error>& error);
    void reportWorkersStatus();
    void stopWorkers();
    bool fail(int errnum, std::string path);
    void emit(Stage stage);
    void finish();
    void releaseAll();

    RunLoop* loop_ = nullptr;
    std::shared_ptr<Timer> timer_;
    bool running_ = false;
    bool useCopyFileRange_ = true;
    bool useUnnamedFiles_ = true;
    bool holdLockWhenPlaced_ = false;
    UniqueFd placedLock_;

    StatusCallback callback_;
    std::chrono::microseconds interval_{};
    std::chrono::steady_clock::time_point lastStatus_;
    Status status_;

    Options options_;
    ItemRef source_;
    std::string name_;
    UniqueFd destinationFolderFd_;
    bool preflighting_ = false;
    bool topDone_ = false;
    bool unnamedFiles_ = true;  // this copy's destination has them
    DTCopyRules rules_;
    std::string topTemporaryName_;  // of the tree being copied, until it is placed
    UniqueFd topLock_;              // the in-use lock of the copy's own object, until it is placed
    std::vector<Frame> stack_;
    std::unique_ptr<FileInProgress> file_;
    DTHardLinks links_;
    std::vector<char> buffer_;  // the read/write fallback's
    // What the first pass found: objects below the top, the deepest nesting, and (when not
    // root) a folder whose owner may not enter or change it, which the workers could not
    // make whole while the folders above it are done.
    std::size_t objects_ = 0;
    std::size_t deepest_ = 0;
    bool barredFolder_ = false;
    std::size_t workers_ = 1;
    // While workers take the first pass or copy the top folder's contents.
    std::unique_ptr<DTTreeCopy::Progress> treeProgress_;
    std::unique_ptr<DTTreeCopy::Census> census_;
    std::unique_ptr<DTTreeCopy> treeCopy_;
    std::unique_ptr<WorkGroup> group_;
    std::shared_ptr<DTCopyEngine*> workersFor_;  // this engine, while their end concerns it
};
