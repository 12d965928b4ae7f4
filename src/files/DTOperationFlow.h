// An ordered list of file-system operations that is filled on the main thread and then carried
// out, one operation after another, on a background thread, while an overall progress
// percentage and the outcome are delivered back on the main thread.
//
// Threading: everything but the support operations is called on the main thread. A run takes
// one thread of BackgroundQueue (waiting for one while all are busy) and runs all its
// operations there, one at a time; a copy, delete or mode change of a large tree shares its
// work with a few helper threads at the run's priority while its thread waits. The progress
// reports and the finish call are handed to the main thread in order: the reports through a
// MainQueue::Window (the sender waits only when a few are still unhandled, and all of an
// operation's are handled before the next operation starts), the finish with MainQueue::sync;
// so the main loop must keep running and must never wait for a flow. While a run goes on every
// change to the flow is refused; that, not a lock, is what lets the background thread read the
// list. Flows share nothing, so several may run at once. The support operations touch no state of
// the flow and may run on any thread.
//
// Ownership: a run keeps the flow and both callbacks alive until the finish callback has
// returned (and drops them on the main thread), so callers may let go of the flow once it
// has started.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "files/DTCopyEngine.h"
#include "platform/base/Error.h"
#include "platform/base/PlistValue.h"

// The names of an operation record's three parts (DTOperationFlow::Record).
inline constexpr std::string_view DTOperationFlowOperationKey = "DTOperationFlowOperationKey";
inline constexpr std::string_view DTOperationFlowIgnoreErrorsKey = "DTOperationFlowIgnoreErrorsKey";
inline constexpr std::string_view DTOperationFlowUserInfoKey = "DTOperationFlowUserInfoKey";

// A percentage, the path of the object concerned and the operation's user info. Given to an
// operation, it takes the operation's own percent; given to a run, the whole flow's.
using DTOperationProgressCallback =
    std::function<void(double percent, const std::optional<std::string>& path,
                       const std::optional<plist::Dictionary>& userInfo)>;
// The work of one operation, run on the flow's background thread; nothing means success.
using DTOperationBlock = std::function<std::optional<Error>(
    const DTOperationProgressCallback& progress, const std::optional<plist::Dictionary>& userInfo)>;
using DTOperationFinishCallback = std::function<void(
    const std::optional<plist::Dictionary>& userInfo, const std::optional<Error>& error)>;
// Work a run does on its thread before its first operation, such as checking what the
// operations will read. An error ends the run there: no operation runs, no progress is
// reported, and finish gets (nothing, that error).
using DTOperationPreflight = std::function<std::optional<Error>()>;
// The options of a copy, asked for when the copy starts (so after the run's preflight).
using DTCopyOptionsProvider = std::function<DTCopyEngine::Options()>;
// Called on the run's thread before each step begins, with the index of the step's first
// operation (after the preflight, the first step included). An error ends the run there, as
// a preflight's does: finish gets (nothing, that error) and the step does not run.
using DTOperationStepHook = std::function<std::optional<Error>(std::size_t operation)>;

class DTOperationFlow : public std::enable_shared_from_this<DTOperationFlow> {
    struct Passkey {
        explicit Passkey() = default;
    };

  public:
    // One added operation; the fields are the parts named by the DTOperationFlow*Key names.
    struct Record {
        DTOperationBlock operation;                 // DTOperationFlowOperationKey
        bool ignoreErrors = false;                  // DTOperationFlowIgnoreErrorsKey
        std::optional<plist::Dictionary> userInfo;  // DTOperationFlowUserInfoKey
        // Part of the step of the operation before it (a row's delete and the copy that
        // refills the place): a stop never comes between the two.
        bool continuesPrevious = false;
    };

    // Copies report their status at most this often.
    static constexpr std::chrono::seconds kCopyStatusInterval{1};
    // Deletes and mode changes report once per this many objects.
    static constexpr std::uint64_t kReportEveryObjects = 250;
    // Reports handed to the main thread and not yet handled, at most: enough that the run's
    // thread seldom waits for the main loop, few enough that a slow one soon holds it back.
    static constexpr std::size_t kReportsInFlight = 8;

    // An empty, idle flow. Runs need the flow to be owned by a shared_ptr.
    static std::shared_ptr<DTOperationFlow> create();
    explicit DTOperationFlow(Passkey) {}
    DTOperationFlow(const DTOperationFlow&) = delete;
    DTOperationFlow& operator=(const DTOperationFlow&) = delete;

    bool isRun() const { return isRun_; }
    const std::vector<Record>& operations() const { return operations_; }

    // Appends a copy of operation; false (and nothing added) while running or when operation
    // is empty.
    bool addOperation(DTOperationBlock operation, std::optional<plist::Dictionary> userInfo,
                      bool ignoreErrors);
    // False while running; otherwise empties the list.
    bool removeAllOperations();
    // False while running; otherwise sets (or, with an empty one, removes) the preflight.
    bool setPreflight(DTOperationPreflight preflight);
    // False while running; otherwise sets how many threads each copy, delete and mode change
    // of a whole tree takes (see WorkGroup): 0 (the default) as many as the processors allow,
    // up to 8, and one per thousand objects of the tree (so a small tree has one).
    bool setWorkers(std::size_t workers);
    std::size_t workers() const { return workers_; }
    // False while running or with fewer than two operations; otherwise the last operation
    // added joins the step of the one before it.
    bool joinLastOperationToPrevious();
    // False while running; otherwise sets (or removes) the step hook.
    bool setStepHook(DTOperationStepHook hook);
    // Asks the running run to end at the next step boundary: the operation in hand, and the
    // rest of its step, still run; then the run ends, before the next step's hook, with a
    // POSIX error (ECANCELED) and its finish as always. Any thread. A request lapses when the
    // run ends (served, or made in the last step); one made while the flow is not running is
    // served at its next run's first boundary.
    void requestStop() { stopRequested_.store(true); }
    bool isStopRequested() const { return stopRequested_.load(); }
    // False while running (neither callback is ever called for this request) or when a
    // callback is empty. Otherwise starts a run, returns true at once, and finish is called
    // exactly once later: also when no thread can be had for the run, then with a POSIX
    // error (EAGAIN) and no operation run.
    //
    // An error of an operation that ignores errors is dropped, even from the last operation:
    // it never becomes the run's error. Only errors that say the storage cannot be written
    // (ENOSPC, EDQUOT, EFBIG: out of room; EROFS: mounted read-only; EIO: the device failed)
    // stop the run whatever the operation's flag: the flag is for objects found in the way
    // or missing, and going on would report a run that could not write its files as a whole
    // one.
    bool runWithProgressCallback(DTOperationProgressCallback progress,
                                 DTOperationFinishCallback finish);

    // The operations below report as addOperation does.

    // Creates the directory with mode 0755, parents not included.
    bool addMakeDirectoryOperation(const std::string& path,
                                   std::optional<plist::Dictionary> userInfo, bool ignoreErrors);
    // Copies the object at source (a whole tree for a directory) to destination, which must
    // not exist yet; its parent folder must. options say whom the source belongs to (see
    // DTCopyEngine.h); by default it is not trusted and its copy belongs to root.
    bool addCopyObjectOperation(const std::string& source, const std::string& destination,
                                std::optional<plist::Dictionary> userInfo, bool ignoreErrors,
                                DTCopyEngine::Options options = {});
    bool addCopyObjectOperation(const std::string& source, const std::string& destination,
                                std::optional<plist::Dictionary> userInfo, bool ignoreErrors,
                                DTCopyOptionsProvider options);
    // Deletes the object and, for a directory, everything below it on the same device and
    // mount, by descriptors: each object is removed by its name in its open folder, so a link
    // is removed itself, never its target, and a folder swapped for a link mid-walk is not
    // followed.
    bool addDeleteObjectOperation(const std::string& path,
                                  std::optional<plist::Dictionary> userInfo, bool ignoreErrors);
    // Gives owner, group and modes to path and, when recursive, to everything below it;
    // otherwise to the objects directly inside it too. The directory mode goes to
    // directories, the file mode to everything else; owner and group come first. Links are
    // never followed out of the row's tree: path itself, when a link, only to an object
    // inside the folder that holds it; a link below path only to an object inside path.
    // One that points out is left alone, and one that leads nowhere is an error naming it.
    // See DTModeChange.
    bool addCHMODObjectOperation(const std::string& path, std::uint32_t owner, std::uint32_t group,
                                 std::uint16_t fileMode, std::uint16_t directoryMode,
                                 bool recursive, std::optional<plist::Dictionary> userInfo,
                                 bool ignoreErrors);
    // Creates a symbolic link at link whose contents are object.
    bool addSymlinkToObjectOperation(const std::string& object, const std::string& link,
                                     std::optional<plist::Dictionary> userInfo, bool ignoreErrors);
    // Runs the command line through the shell; a non-zero result is a failure.
    bool addShellCommandOperation(const std::string& command,
                                  std::optional<plist::Dictionary> userInfo, bool ignoreErrors);

    // Support operations.

    // The number of objects at path and below it on the same device, the object itself
    // included; 0 and *error when the walk fails.
    static std::uint64_t countObjectsAtPath(const std::string& path, Error* error = nullptr);
    // Removes one file, link or empty directory (a link itself, never its target).
    static std::optional<Error> deleteObjectAtPath(const std::string& path);
    // Changes owner and group, then the mode (directoryMode for a directory, else fileMode),
    // of the object path names itself, never through a link (a link keeps its target and
    // has no mode of its own). stat is the object's own status record.
    static std::optional<Error> chmod(const std::string& path, std::uint32_t owner,
                                      std::uint32_t group, std::uint16_t fileMode,
                                      std::uint16_t directoryMode, const struct stat& stat);
    // A reference to the existing object at path (OS status domain error otherwise).
    static std::optional<Error> makeFSRef(const std::string& path, DTCopyEngine::ItemRef* result);
    // A copy engine scheduled on the calling thread's run loop.
    static std::unique_ptr<DTCopyEngine> makeFSOperation(Error* error = nullptr);
    // Copies source to destination with operation, running the calling thread's run loop
    // until the copy ends, and reports its status through progress. A failure during the
    // copy names the source object it concerns.
    static std::optional<Error> runCopyOperation(DTCopyEngine& operation, const std::string& source,
                                                 const std::string& destination,
                                                 const DTCopyEngine::Options& options,
                                                 const DTOperationProgressCallback& progress,
                                                 const std::optional<plist::Dictionary>& userInfo);
    static void releaseFSOperation(std::unique_ptr<DTCopyEngine> operation);

  private:
    struct Run;
    static void runBody(std::unique_ptr<Run> run);

    bool isRun_ = false;
    std::vector<Record> operations_;
    DTOperationPreflight preflight_;
    std::size_t workers_ = 0;
    DTOperationStepHook stepHook_;
    std::atomic<bool> stopRequested_{false};
};
