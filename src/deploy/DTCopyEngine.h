// The copy engine: copies one object (a file, a symbolic link or a whole directory tree) to a
// new name inside an existing destination folder, never replacing anything, and reports its
// status while it works.
//
// Threading: an engine belongs to one thread. It is scheduled on that thread's run loop, and
// start(), cancel() and unschedule() are called on that thread. The copy is done in slices of
// timer work on that loop, so the thread must run its loop until the copy ends; the status
// callback runs there, between slices, never concurrently with the copy itself.
//
// What is copied: regular files (their data, through copy_file_range, falling back to
// read/write where the file system cannot), directories and their contents, symbolic links
// as links (never followed), fifos, sockets and device nodes; for each, the mode (links have
// none on Linux), owner and group, and access and modification times. Hard links are copied
// as separate files; extended attributes and holes are not kept. Ownership that cannot be
// given because the process is not root is silently left to the process, as `cp -a` does.
//
// Status codes: kStatusOK (0) while all is well; otherwise the errno value of the system
// call that failed, among them EEXIST (something already exists at a destination), ENOENT
// and ENOTDIR (an object or the destination folder is missing), EINVAL (a name that is not
// one path component, or a destination inside the source) and EBUSY (start while a copy is
// running). A failure ends the copy and leaves in place what was copied before it.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class RunLoop;
class Timer;

class DTCopyEngine {
  public:
    static constexpr std::int32_t kStatusOK = 0;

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

    // Called at most once per status interval while the copy goes on, and once more at its
    // end: with stage Complete on success, or with a non-zero status code on failure. After
    // that last call the engine is idle again.
    using StatusCallback = std::function<void(DTCopyEngine& engine, const Status& status)>;

    // An object that existed when the reference was made.
    struct ItemRef {
        std::string path;
        struct stat info {};
    };
    // Fills ref for the object at path (links not followed); returns a status code.
    static std::int32_t makeRef(std::string_view path, ItemRef* ref);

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
                       std::string_view name, StatusCallback callback,
                       std::chrono::microseconds statusInterval);
    // Stops a running copy without a last status; what was copied stays.
    void cancel();
    bool isRunning() const { return running_; }

    // Off by default only in tests that exercise the read/write path.
    void setUseCopyFileRange(bool use) { useCopyFileRange_ = use; }

  private:
    struct Frame;
    struct FileInProgress;

    void slice();
    bool step();
    bool preflightStep();
    bool copyStep();
    bool copyEntry(Frame& parent, const dirent& entry);
    bool copyObject(int srcParent, int dstParent, const char* name, const std::string& path,
                    const struct stat& info);
    bool beginFile(int srcFd, int dstParent, const char* name, const std::string& path,
                   const struct stat& info);
    bool continueFile();
    bool finishFile();
    bool pushDirectory(int srcParent, int dstParent, const char* srcName, const char* dstName,
                       const std::string& path, const struct stat& info);
    bool popDirectory();
    bool needsChown(const struct stat& info) const;
    bool chownIgnoringNonRoot(int result);
    bool fail(int errnum, const std::string& path);
    void emit(Stage stage);
    void finish();
    void releaseAll();

    RunLoop* loop_ = nullptr;
    std::shared_ptr<Timer> timer_;
    bool running_ = false;
    bool useCopyFileRange_ = true;

    StatusCallback callback_;
    std::chrono::microseconds interval_{};
    std::chrono::steady_clock::time_point lastStatus_;
    Status status_;

    ItemRef source_;
    std::string name_;
    int destinationFolderFd_ = -1;
    bool preflighting_ = false;
    bool topDone_ = false;
    std::vector<Frame> stack_;
    std::unique_ptr<FileInProgress> file_;
    std::vector<char> buffer_;  // the read/write fallback's
    // What a new object is given without asking: the process's owner and group (unless the
    // destination folder hands down its group), permissions less the creation mask.
    bool newOwnerKnown_ = false;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
    std::optional<mode_t> umask_;
};
