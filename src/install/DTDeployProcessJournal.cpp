// The deploy process's install journal: what a run writes before its first change and leaves
// when it does not end whole, the run's stop at a row boundary, and the start-up's finishing
// of an interrupted run (DTDeployProcess.h, DTInstallJournal.h).
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <utility>

#include "files/DTCopyFolders.h"
#include "files/DTStateFolder.h"
#include "install/DTDeployProcess.h"
#include "install/DTErrorValue.h"
#include "install/DTInstallJournal.h"
#include "platform/base/AuditTrail.h"
#include "platform/base/TrustedPathResolver.h"
#include "platform/plist/PlistFile.h"

namespace {

// Foundation's NSError key for the text shown to a user; stopError fills it so that a client sees
// the reason for the stop instead of a bare errno text.
constexpr std::string_view kLocalizedDescriptionKey = "NSLocalizedDescription";

using Journal = DTInstallJournal;

// Any type other than uninstall gives "install". The word is stored in the journal, and
// resumeInterruptedRun compares it to choose which run to start, so changing it would misread
// journals already on disk.
std::string operationName(DTDeployProcessType type) {
    return type == DTDeployProcessTypeUninstall ? "uninstall" : "install";
}

// The bundle's own version, when its information list names one; read as the resolver
// allows, never through a link a user could have put in the bundle.
std::optional<std::string> bundleVersion(const std::string& bundle) {
    const auto at = TrustedPathResolver::resolveParent(bundle + "/Contents/Info.plist");
    const auto value = at ? plist::readFileAt(at->folder.get(), at->name) : std::nullopt;
    const auto* info = value ? value->dictionary() : nullptr;
    if (info == nullptr) {
        return std::nullopt;
    }
    // The order is the preference: CFBundleVersion counts only when no short version is found.
    for (const std::string_view key : {"CFBundleShortVersionString", "CFBundleVersion"}) {
        if (const auto* version = plist::find<std::string>(*info, key)) {
            return *version;
        }
    }
    return std::nullopt;
}

// The device and inode of the bundle folder at path, reached as the resolver allows.
std::optional<std::pair<std::int64_t, std::int64_t>> bundleIdentity(const std::string& bundle) {
    // O_PATH yields a handle that serves for fstat without opening the folder for reading, and
    // asking the handle rather than the path ties the numbers to the folder the resolver reached.
    const auto folder = TrustedPathResolver::open(bundle, O_PATH | O_DIRECTORY);
    struct stat info {};
    if (!folder || ::fstat(folder->get(), &info) != 0) {
        return std::nullopt;
    }
    // Property lists keep one integer kind, read back signed.
    return std::pair{static_cast<std::int64_t>(info.st_dev),
                     static_cast<std::int64_t>(info.st_ino)};
}

// No client is behind what start-up does by itself, so its audit entries carry 0 and this
// process's own pid.
audit::Caller daemonItself() {
    return {0, ::getpid(), {}};
}

}  // namespace

// One install's or uninstall's journal, shared with the run's thread: its hook writes the
// entry before the first step, and keeps the step in hand, which the main thread reads once
// the run has finished.
struct DTDeployProcess::JournalRun {
    // Without a journal the rest is still tracked, so runBegan and interruptedRun work in memory
    // for as long as the process lives.
    std::optional<DTInstallJournal> journal;  // none: no journal is kept
    DTDeployProcessType type = DTDeployProcessTypeInstall;
    // Not guarded by a lock: beginJournal fills it before the run, the hook completes it on the
    // run's thread, and endJournal reads it after the finish. Touching it from the main thread
    // during a run would be a race.
    plist::Dictionary entry;
    // Parallel to the flow's operations by index, but may be empty, so check the size before
    // indexing.
    std::vector<std::string> rowPaths;
    std::atomic<bool> began{false};
    std::atomic<std::size_t> step{0};
};

// Reads initiatorPID_, mainBundlePath_, esMode_ and the deploy version into the entry, so these
// must already be the new run's. Other run types get no JournalRun, which runBegan and endJournal
// both accept as null. Nothing reaches the disk here; that waits for the hook.
std::shared_ptr<DTDeployProcess::JournalRun> DTDeployProcess::beginJournal(
    DTOperationFlow& flow, DTDeployProcessType type, std::vector<std::string> rowPaths) {
    if (type != DTDeployProcessTypeInstall && type != DTDeployProcessTypeUninstall) {
        return nullptr;
    }
    auto run = std::make_shared<JournalRun>();
    if (!settings_.journalFolder.empty()) {
        run->journal.emplace(settings_.journalFolder);
    }
    run->type = type;
    run->rowPaths = std::move(rowPaths);
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    // The state on disk stays "running" until endJournal replaces or clears it, so a journal found
    // in this state at start-up means the process died during the run.
    run->entry = {
        {std::string(Journal::kOperationKey), plist::Value(operationName(type))},
        {std::string(Journal::kStateKey), plist::Value(Journal::kStateRunning)},
        {std::string(Journal::kDeployVersionKey), plist::Value(deployVersion())},
        {std::string(Journal::kStartedKey),
         plist::Value(plist::Date{std::chrono::duration<double>(now).count()})},
        {std::string(Journal::kPIDKey), plist::Value(initiatorPID_)},
    };
    if (type == DTDeployProcessTypeInstall && mainBundlePath_) {
        run->entry.emplace(Journal::kBundlePathKey, *mainBundlePath_);
        run->entry.emplace(Journal::kESModeKey, esMode_);
    }
    // The first step's hook runs after the preflight has judged the bundle: what it reads of
    // it there is what the run copies.
    flow.setStepHook([run](std::size_t operation) -> std::optional<Error> {
        // Stored before the early return below, so that it follows every step and not just the
        // first.
        run->step.store(operation);
        // The entry is written once per run; the row reached is added only by endJournal, so a run
        // whose process died leaves no row.
        if (run->began.load()) {
            return std::nullopt;
        }
        // An uninstall's entry has no bundle path and skips this. If the identity cannot be read
        // the install still goes on, but its journal lacks device and inode, and
        // resumeInterruptedRun will then leave it interrupted.
        if (const auto* bundle = plist::find<std::string>(run->entry, Journal::kBundlePathKey)) {
            if (const auto identity = bundleIdentity(*bundle)) {
                run->entry.insert_or_assign(std::string(Journal::kBundleDeviceKey),
                                            plist::Value(identity->first));
                run->entry.insert_or_assign(std::string(Journal::kBundleInodeKey),
                                            plist::Value(identity->second));
            }
            if (auto version = bundleVersion(*bundle)) {
                run->entry.insert_or_assign(std::string(Journal::kBundleVersionKey),
                                            plist::Value(std::move(*version)));
            }
        }
        // Nothing is changed before the journal says so, and nothing when it cannot.
        if (run->journal) {
            if (auto prepared = DTStateFolder::prepare(run->journal->folder())) {
                return prepared;
            }
            if (auto failed = run->journal->write(run->entry)) {
                return Error::posix(static_cast<int>(failed->code), run->journal->path());
            }
        }
        // Set only after the write succeeded: a run refused for its journal counts as not begun.
        run->began.store(true);
        return std::nullopt;
    });
    return run;
}

// Usable only until endJournal, which takes journalRun_ away; afterwards the answer is false.
bool DTDeployProcess::runBegan() const {
    return journalRun_ && journalRun_->began.load();
}

Error DTDeployProcess::stopError() const {
    Error error = Error::posix(ECANCELED);
    error.userInfo.insert_or_assign(
        std::string(kLocalizedDescriptionKey),
        plist::Value(stopReason_ + "; the next start of the service finishes the " +
                     operationName(processType_)));
    return error;
}

std::optional<Error> DTDeployProcess::endJournal(const std::optional<Error>& flowError,
                                                 bool changedNothing) {
    const std::shared_ptr<JournalRun> run = std::move(journalRun_);
    if (!run || changedNothing) {
        return std::nullopt;  // the journal, and what it tells, as they were
    }
    // ECANCELED alone is not enough, since an operation could fail with it by itself; without a
    // requested stop it is recorded as a failure.
    const bool stopped = flowError && flowError->domain == NSPOSIXErrorDomain &&
                         flowError->code == ECANCELED && stopping_;
    std::optional<Error> failure;
    // A failed install still gets its record written, while a stopped one does not. A failure to
    // write it turns an otherwise whole run into a failed one below.
    if (run->type == DTDeployProcessTypeInstall && !stopped) {
        failure = writeSystemDeployFile();
    }
    plist::Dictionary entry = run->entry;
    if (!flowError && !failure) {
        journalEntry_.reset();
        if (run->journal) {
            failure = run->journal->clear();
        }
        // When the journal cannot be removed, control falls through and the entry is rewritten as
        // failed with that error, so memory and disk do not disagree about the run.
        if (!failure) {
            return std::nullopt;
        }
    }
    // For a failed run this is the row that was in hand.
    std::size_t row = run->step.load();
    if (stopped) {
        // The step in hand ended whole; the next one had not begun.
        const auto& operations = runningFlow_->operations();
        // Rows marked continuesPrevious belong to the step before them. Stopped with step 4 in
        // hand and row 5 continuing it, the journal names row 6. After the last step row equals
        // the number of operations, and neither name nor path is added.
        do {
            ++row;
        } while (row < operations.size() && operations[row].continuesPrevious);
        if (row < operations.size() && operations[row].userInfo) {
            if (const auto* name = plist::find<std::string>(*operations[row].userInfo,
                                                            DTDeployProcessOperationNameKey)) {
                entry.insert_or_assign(std::string(Journal::kRowOperationKey), plist::Value(*name));
            }
        }
    }
    entry.insert_or_assign(std::string(Journal::kStateKey),
                           plist::Value(stopped ? Journal::kStateStopped : Journal::kStateFailed));
    entry.insert_or_assign(std::string(Journal::kRowKey),
                           plist::Value(static_cast<std::int64_t>(row)));
    if (row < run->rowPaths.size()) {
        entry.insert_or_assign(std::string(Journal::kRowPathKey), plist::Value(run->rowPaths[row]));
    }
    if (!stopped) {
        entry.insert_or_assign(std::string(Journal::kErrorKey),
                               errorValue(flowError ? *flowError : *failure));
    }
    if (run->journal) {
        // The first failure wins: a write error is reported only when the record and the journal's
        // removal gave none.
        if (auto written = run->journal->write(entry); written && !failure) {
            failure = Error::posix(static_cast<int>(written->code), run->journal->path());
        }
    }
    journalEntry_ = std::move(entry);
    return failure;
}

std::optional<plist::Dictionary> DTDeployProcess::interruptedRun() const {
    if (isBusy_) {
        return std::nullopt;
    }
    return journalEntry_;
}

bool DTDeployProcess::requestStop(std::string reason, std::function<void()> stopped) {
    // Set even when nothing is running, so that a stop requested while idle also keeps later runs
    // from starting.
    stopping_ = true;
    if (!isBusy_ || !runningFlow_) {
        return false;
    }
    // Reason and callback are stored before the flow is told, because the run's end uses them.
    stopReason_ = std::move(reason);
    stopped_ = std::move(stopped);
    runningFlow_->requestStop();
    return true;
}

bool DTDeployProcess::resumeInterruptedRun() {
    if (settings_.journalFolder.empty()) {
        return false;
    }
    const DTInstallJournal journal(settings_.journalFolder);
    auto read = journal.read();
    // Three outcomes: an error (unreadable), success holding nothing (no interrupted run), and
    // success holding the entry.
    if (!read) {
        plist::Dictionary entry{
            {std::string(Journal::kStateKey), plist::Value(Journal::kStateUnreadable)},
            {std::string(Journal::kErrorKey), errorValue(read.error())},
        };
        std::string where = journal.path();
        if (auto kept = journal.keepAside()) {
            where = *kept;
            entry.emplace(Journal::kKeptAtKey, *kept);
        }
        journalEntry_ = std::move(entry);
        audit::record(audit::kInstall, LOG_WARNING,
                      "the install journal cannot be read (" + read.error().describe() +
                          "), kept as " + where +
                          ": the product may be incomplete; install or uninstall it again",
                      daemonItself(), "install", where, "unreadable");
        return false;
    }
    if (!*read) {
        return false;
    }
    // A copy of its own, so that bundle, device and inode, which point into it, stay valid
    // whatever the started run does to journalEntry_.
    const plist::Dictionary entry = **read;
    journalEntry_ = entry;
    const std::string operation = *plist::find<std::string>(entry, Journal::kOperationKey);
    const auto* bundle = plist::find<std::string>(entry, Journal::kBundlePathKey);
    const std::string target = bundle ? *bundle : std::string();
    const auto leave = [&](const std::string& why) {
        audit::record(operation == "install" ? audit::kInstall : audit::kUninstall, LOG_WARNING,
                      "an interrupted " + operation + " stays interrupted: " + why +
                          "; install or uninstall the product again",
                      daemonItself(), operation, target, "left-interrupted");
        return false;
    };
    if (operation == "install") {
        if (bundle == nullptr) {
            return leave("it names no bundle");
        }
        const auto* device = plist::find<std::int64_t>(entry, Journal::kBundleDeviceKey);
        const auto* inode = plist::find<std::int64_t>(entry, Journal::kBundleInodeKey);
        const auto identity = bundleIdentity(*bundle);
        if (!identity) {
            return leave("its bundle " + *bundle + " is gone");
        }
        // The same path may now hold another bundle, so both numbers must match. Both sides went
        // through the same signed conversion, so a very large inode that turned negative still
        // compares equal.
        if (device == nullptr || inode == nullptr || std::pair(*device, *inode) != *identity) {
            return leave(*bundle + " is not the bundle it installed from any more");
        }
        // install takes only a pid and a mode; the bundle reaches it through this member, so it
        // must be set first.
        mainBundlePath_ = *bundle;
        authorizedUser_.reset();  // finished as root's alone, as nobody is asked again
    }
    audit::record(operation == "install" ? audit::kInstall : audit::kUninstall, LOG_NOTICE,
                  "an interrupted " + operation + " is finished" +
                      (bundle ? " from " + *bundle : std::string()),
                  daemonItself(), operation, target, "resumed");
    // Set before the start so that the run's end already sees it, and taken back when no run
    // started, or the next client's run would pass for a resumed one.
    resuming_ = true;
    // Only an install's entry carries the mode; a missing one counts as false.
    const auto* esMode = plist::find<bool>(entry, Journal::kESModeKey);
    const bool started =
        operation == "install" ? install(0, esMode != nullptr && *esMode) : uninstall(0);
    if (!started) {
        resuming_ = false;
    }
    return started;
}

void DTDeployProcess::forgetState() {
    if (settings_.journalFolder.empty()) {
        return;
    }
    // The files go before the folder, since rmdir removes only an empty one.
    DTInstallJournal(settings_.journalFolder).clear();
    DTStateFolder::removeFile(settings_.journalFolder, std::string(DTCopyFolders::kFileName));
    ::rmdir(settings_.journalFolder.c_str());  // what was kept aside stays, and so the folder
}
