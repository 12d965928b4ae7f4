// The deploy process: the one object that runs installs and uninstalls of the product, turns
// the run's progress into notifications, and afterwards registers the product (install) or
// removes the service (uninstall). It also keeps the installation record and places the
// application on clients' behalf.
//
// Threading: main thread only. A run's operations go on a background thread of the
// operation flow; its progress and finish callbacks come back to the main thread, so every
// notification, the post-install sequence and self-removal run there, and the main run loop
// must keep running while a run goes on.
//
// Notifications (NotificationCenter::defaultCenter(), sender this): will-run once per
// accepted run before any progress; progress at every report of the flow; did-finish last,
// with isBusy already false.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "files/DTOperationFlow.h"
#include "install/DTDeployConstants.h"
#include "install/DTDeployMap.h"
#include "install/DTDeployVariables.h"
#include "platform/base/Error.h"
#include "platform/base/PlistValue.h"

class DTDeployProcess {
  public:
    // The embedded bundle information of the running executable, or nullopt.
    using InfoDictionarySource = std::function<std::optional<plist::Dictionary>()>;
    // The disk-image copy's outcome; the service object calls the client's proxy from it.
    using CopyCallback = std::function<void(const std::optional<Error>& error)>;

    // The post-install sequence waits at most this long for the configuration daemon's admin
    // socket, trying once per interval. The wait blocks the main thread, so no client is
    // served meanwhile: it must end even when the daemon never comes up (a broken job, a
    // missing binary). Two minutes leave a slow first start of the daemon enough room. When
    // it passes, the control tool's three switch-offs are skipped, since they go through
    // that socket, and the sequence ends.
    static constexpr int kAdminSocketAttempts = 120;
    static constexpr std::chrono::milliseconds kAdminSocketRetryInterval{1000};

    struct Settings {
        InfoDictionarySource infoDictionary;  // empty: the executable's own
        int adminSocketAttempts = kAdminSocketAttempts;
        std::chrono::milliseconds adminSocketRetryInterval = kAdminSocketRetryInterval;
        // Where installs and uninstalls keep their journal (DTInstallJournal.h); empty:
        // none is kept. The shared instance keeps it in DTStateFolder::kPath.
        std::string journalFolder;
    };

    static DTDeployProcess& sharedInstance();

    DTDeployProcess() : DTDeployProcess(Settings{}) {}
    explicit DTDeployProcess(Settings settings);
    DTDeployProcess(const DTDeployProcess&) = delete;
    DTDeployProcess& operator=(const DTDeployProcess&) = delete;

    bool isBusy() const { return isBusy_; }
    DTDeployProcessType processType() const { return processType_; }
    std::int32_t initiatorPID() const { return initiatorPID_; }
    const std::optional<std::string>& mainBundlePath() const { return mainBundlePath_; }
    void setMainBundlePath(std::optional<std::string> path) { mainBundlePath_ = std::move(path); }
    // The user whose authorization holds the administrator right for the next install:
    // the bundle may be theirs as well as root's (see DTBundleCheck.h). Nothing: root's only.
    void setAuthorizedUser(std::optional<uid_t> user) { authorizedUser_ = user; }

    // Variables and the deploy map.
    static std::optional<std::string> executablePath();
    DTVariablesDictionary variablesDictionary() const;
    static std::string wrapVariableName(std::string_view name);
    static std::optional<std::string> preprocessString(const std::optional<std::string>& text,
                                                       const DTVariablesDictionary& variables);
    std::optional<std::string> preprocessString(const std::optional<std::string>& text) const;
    static const DTDeployProcessCommand* deployMap();
    static plist::Dictionary operationInfoWithName(std::string_view name);
    static void addCommand(const DTDeployProcessCommand& command, DTOperationFlow& flow,
                           const DTVariablesDictionary& variables, bool isUninstall);
    std::shared_ptr<DTOperationFlow> makeOperationFlow(bool isUninstall, bool esMode) const;

    // What an install's preflight found, once its run has started.
    struct BundleVerdict {
        bool accepted = false;  // the bundle and every copy source passed: the map ran
        bool rootOnly = false;  // and root alone controls the bundle
    };
    // The install flow of the map over variables from the bundle at bundlePath. Before its
    // first operation, on the run's thread, it checks the bundle (DTBundleCheck: refused when
    // someone other than root and authorizedUser can change it), that every copy source whose
    // operation does not ignore errors exists, and so that the main bundle path is a bundle,
    // and that the destinations' file systems have room for every copy in the run's order,
    // each delete freeing room for what follows it (DTRoomCheck: ENOSPC naming the copy that
    // would not fit and what it lacks); a failure there ends the run with an error naming the path
    // asked for, and nothing is deleted or changed. The copies are trusted only when root alone
    // controls the bundle; otherwise their objects are root's until the change-mode rows give the
    // map's owners. The operations, their count and so the progress are the map's. verdict, when
    // given, receives what the preflight will find. The bundle may belong to authorizedUser as
    // well as to root.
    static std::shared_ptr<DTOperationFlow> makeInstallFlow(
        const DTVariablesDictionary& variables, const std::optional<std::string>& bundlePath,
        bool esMode, std::shared_ptr<const BundleVerdict>* verdict = nullptr,
        std::optional<uid_t> authorizedUser = std::nullopt);

    // The folders the daemon's copies write to, where temporaries of copies that died may
    // lie (DTTemporaries.h): those of the deploy map's copies in either mode, "/Applications",
    // and the folders of the main bundle path and of the recorded one. The uninstall flow
    // sweeps them before its first operation; the process entry at start-up.
    std::vector<std::string> temporaryFolders() const;

    // Single variables; a missing one gives its wrapped name.
    std::string configDPublicSocketPath() const;
    std::string configDAdminSocketPath() const;
    std::string systemDeployFilePath() const;
    std::string deployVersion() const;

    // Whether the product is installed: the system deploy file is there (the post-install
    // sequence wrote it; self-removal deletes it).
    bool isInstalled() const;
    // The version installed, when installed (DTInstalledVersion.h): nullopt while a run
    // goes on, after one that failed, and for installs made before versions were kept.
    std::optional<std::string> installedVersion() const;
    std::string installedVersionFilePath() const;
    std::string mainBundleID() const;
    static std::string userPostInstallCommand();
    static std::string postInstallCommand();

    // Runs. Each answers whether the run started; the outcome comes in did-finish, also for
    // a run that cannot get a thread (then with the error that says so). An install whose
    // preflight refused it changed nothing: the post-install sequence still runs (it finds
    // the installed product as it was), but the installation record is not rewritten (it
    // names the bundle the product was installed from, keeps its identifier, and no record is
    // written into the refused bundle), and mainBundlePath goes back to the record's.
    bool install(std::int32_t pid, bool esMode);
    bool uninstall(std::int32_t pid);
    bool runOperationFlowForProcessType(DTDeployProcessType type, bool esMode, std::int32_t pid);
    bool runOperationFlow(std::shared_ptr<DTOperationFlow> flow, DTDeployProcessType type,
                          std::int32_t pid);
    void postinstall();
    // True once the admin socket accepted a connection; false when the bound passed.
    bool waitForAdminSocket();
    [[noreturn]] void seppuku();

    // The install journal (DTInstallJournal.h). An install or uninstall writes it before its
    // first change; a run that stops or fails leaves it, one that ends whole removes it.
    //
    // The run the journal tells of, while no run goes on: the product may be incomplete
    // (the process died in that run, a stop ended it, or it failed). Nothing when the last
    // run ended whole, and while a run goes on.
    std::optional<plist::Dictionary> interruptedRun() const;
    // What the journal said when the running run started: the interrupted run it repairs.
    const std::optional<plist::Dictionary>& runRepairs() const { return repairs_; }
    // At start-up, before clients are served: reads the journal and, when it tells of an
    // interrupted run, finishes it: an uninstall always, an install when its bundle is still
    // the one it named (same folder, device and inode) and passes the bundle check, as root's
    // (the rows are idempotent: deleting what is gone does nothing, copies go through
    // temporaries). Otherwise the product stays "interrupted" for the next install or
    // uninstall. An unreadable journal is kept aside and counts as interrupted. Each outcome
    // leaves one audit entry. True when a run was started.
    bool resumeInterruptedRun();

    // A stop: no run starts from now on, and a running install or uninstall ends at its
    // next row boundary (never between a row's delete and its copy), tells did-finish with an
    // error saying reason, and leaves the journal saying where it stopped, without the
    // post-install sequence or self-removal. stopped is called on the main thread once
    // did-finish has been posted. False (stopped never called) when no run was going on.
    bool requestStop(std::string reason, std::function<void()> stopped);
    bool isStopping() const { return stopping_; }

    // Installation record and application placement.
    void makeSystemDeployFile();
    // The same, with the error when the system deploy file could not be written.
    std::optional<Error> writeSystemDeployFile();
    std::optional<std::string> mainBundlePathFromDeployFile() const;
    void updateDeployFileWithMainBundlePath(const std::optional<std::string>& path);
    static bool isPathOnDiskImage(const std::string& path);
    // Replaces location/<source's name> with a copy of source, in the background; callback
    // gets the copy's error or nothing on the main thread, always. Independent of runs. The
    // copy is made under a hidden temporary name beside the destination and takes its place
    // (an atomic exchange, then the old item is removed) only once it is whole, so a failed
    // copy leaves the existing application as it was, and no partial copy behind. A disk
    // image is its owner's: the copy is untrusted (set-id bits cleared, devices, fifos and
    // sockets refused, everything root's; see DTCopyEngine.h). Before the copy starts, the
    // destination's file system must have room for all of it (DTRoomCheck); the copy is
    // locked as in use until it is in place (DTTemporaries.h). A source, a folder above it or
    // a location that cannot be opened is a file reference that cannot be made: the OS
    // status domain, its errno as the code, the path given; a link refused on the way stays
    // POSIX ELOOP.
    static void copyApplicationFromDMG(const std::string& source, const std::string& location,
                                       CopyCallback callback);
    // The error when the move or removal failed (see DTApplicationPlacement.h).
    static std::optional<Error> moveApplicationFromTrash(const std::string& source,
                                                         const std::string& location);
    static std::optional<Error> removePath(const std::string& path);

    // The very old generation.
    static bool isVeryOldVersionInstalled();
    bool uninstallVeryOldVersion(std::int32_t pid);
    static std::optional<Error> doUninstallVeryOldVersion(
        const DTOperationProgressCallback& progress);

  private:
    struct JournalRun;

    std::optional<plist::Dictionary> infoDictionary() const;
    // The journal entry for a run of type starting now, and the hook that writes it before
    // the run's first step.
    std::shared_ptr<JournalRun> beginJournal(DTOperationFlow& flow, DTDeployProcessType type,
                                             std::vector<std::string> rowPaths);
    // Called in finished() before did-finish: the install's record written (unless the run
    // changed nothing or was stopped) and what the run leaves in the journal; the error to
    // report when the record or the journal could not be written.
    std::optional<Error> endJournal(const std::optional<Error>& error, bool changedNothing);
    // Whether the running (or just finished) run began its first step.
    bool runBegan() const;
    // What did-finish carries for a run a stop ended.
    Error stopError() const;
    // Self-removal: the daemon's state goes with it.
    void forgetState();
    std::string variable(std::string_view name) const;
    // rowPaths: the path of each of flow's operations, where the deploy map made them.
    bool startRun(std::shared_ptr<DTOperationFlow> flow, DTDeployProcessType type, std::int32_t pid,
                  std::shared_ptr<const BundleVerdict> verdict,
                  std::vector<std::string> rowPaths = {});
    void progressChanged(double percent, const std::optional<std::string>& path,
                         const std::optional<plist::Dictionary>& userInfo);
    void finished(const std::optional<Error>& error);
    // At the end of an install: the version it installed, or back what it set aside.
    void settleInstalledVersion(bool changedNothing, bool succeeded);
    void postinstall(bool writeRecord);

    Settings settings_;
    bool isBusy_ = false;
    DTDeployProcessType processType_ = DTDeployProcessTypeInstall;
    std::optional<std::string> mainBundlePath_;
    std::optional<uid_t> authorizedUser_;
    std::int32_t initiatorPID_ = 0;
    // The running install's; read on the main thread only after its finish has been called.
    std::shared_ptr<const BundleVerdict> verdict_;
    // The running install's bundle version, and what the installed-version file held
    // before the run took it away.
    std::optional<std::string> runBundleVersion_;
    std::optional<std::string> installedVersionAside_;

    std::shared_ptr<DTOperationFlow> runningFlow_;
    std::shared_ptr<JournalRun> journalRun_;
    // The journal's entry while no run goes on; nothing when there is none.
    std::optional<plist::Dictionary> journalEntry_;
    std::optional<plist::Dictionary> repairs_;
    bool esMode_ = false;  // the running run's
    bool stopping_ = false;
    std::string stopReason_;
    std::function<void()> stopped_;
    // The run was started by resumeInterruptedRun: one refused before it changed anything
    // runs no post-install sequence either.
    bool resuming_ = false;
};
