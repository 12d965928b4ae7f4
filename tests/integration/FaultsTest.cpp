// The real daemon in the sandbox with faults made while it updates the product: killed at
// random moments, stopped, its destination remounted read-only, its record made unwritable.
// Every time the product is whole at one version or the service says it is interrupted, and
// a restart with the bundle present makes it whole without being asked again.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>

#include "FaultRun.h"
#include "platform/base/AuditTrail.h"
#include "platform/plist/PlistFile.h"
#include "sandbox/SandboxLog.h"

namespace {

using namespace faultrun;
using sandboxdaemon::readFile;
using sandboxdaemon::runUntil;
using sandboxdaemon::sh;

const std::string kDaemon = ZT_DAEMON_PATH;
const std::string kDeployctl = ZT_DEPLOYCTL_PATH;

std::optional<plist::Dictionary> journalOnDisk() {
    return plist::readDictionaryFile(kJournal);
}

std::string stateOf(const plist::Dictionary& entry) {
    const auto* state = plist::find<std::string>(entry, DTInstallJournal::kStateKey);
    return state ? *state : "";
}

class FaultsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!SandboxLog::inSandbox()) {
            GTEST_SKIP() << "needs tools/sandbox";
        }
        RunLoop::markMainThread();
        follower_ = std::make_unique<Follower>();
    }

    void startDaemon() {
        daemon_.start();
        ASSERT_TRUE(daemon_.waitServing(follower_->client())) << daemon_.log();
        ASSERT_TRUE(follower_->follow());
    }
    // SIGTERM while idle, which ends it with status 0.
    void stopDaemon() {
        daemon_.signal(SIGTERM);
        EXPECT_EQ(daemon_.waitExit(), 0) << daemon_.log();
    }
    // Installs version from the bundle on a fresh product and checks it is whole.
    void installWhole(int version, int bulkFiles) {
        makeVersion(version, bulkFiles);
        ASSERT_TRUE(follower_->startInstall());
        ASSERT_TRUE(follower_->waitFinished());
        ASSERT_EQ(follower_->error, std::nullopt) << follower_->error->describe();
        ASSERT_EQ(wholeVersion(), std::to_string(version)) << describeRows();
    }

    std::unique_ptr<Follower> follower_;
    sandboxdaemon::Daemon daemon_{kDaemon, "/run/daemon.log"};
};

// Thirty updates, each killed (kill -9) at a random moment. With the bundle moved away the
// restarted daemon finishes nothing: the product is then whole at one version, or the service
// says which run was interrupted. With the bundle back, a restart alone makes it whole at the
// new version with its record, and nothing is left interrupted or hidden.
TEST_F(FaultsTest, UpdatesKilledAtRandomMomentsEndWholeAfterARestart) {
    constexpr int kRounds = 30;
    constexpr int kBulkFiles = 1500;
    startDaemon();
    const auto began = std::chrono::steady_clock::now();
    installWhole(1, kBulkFiles);
    // Kills land anywhere in a run and a little after.
    const auto runLength = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - began);
    std::mt19937 random(31);
    std::uniform_int_distribution<std::int64_t> moment(0, runLength.count() * 5 / 4);
    int current = 1;
    int interrupted = 0;
    bool statusShown = false;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const int next = current + 1;
        makeVersion(next, kBulkFiles);
        ASSERT_TRUE(follower_->startInstall());
        std::this_thread::sleep_for(std::chrono::microseconds(moment(random)));
        daemon_.signal(SIGKILL);
        daemon_.waitExit();

        fs::rename(kBundle, kBundle + ".away");
        startDaemon();
        const auto run = follower_->client().interruptedRun();
        ASSERT_TRUE(run.has_value());
        EXPECT_EQ(follower_->client().isBusy(), false);
        if (run->empty()) {
            const std::string away = kBundle + ".away/Contents/Resources";
            const auto version = wholeVersion(away);
            EXPECT_TRUE(version == std::to_string(current) || version == std::to_string(next))
                << describeRows(away);
        } else {
            ++interrupted;
            EXPECT_EQ(*plist::find<std::string>(*run, DTInstallJournal::kOperationKey), "install");
            EXPECT_EQ(*plist::find<std::string>(*run, DTInstallJournal::kBundlePathKey), kBundle);
            EXPECT_EQ(*plist::find<std::string>(*run, DTInstallJournal::kBundleVersionKey),
                      std::to_string(next));
            if (!statusShown) {
                statusShown = true;
                const auto text = SandboxProcess::runApart({kDeployctl, "status"}).output;
                EXPECT_NE(text.find("interrupted: install from " + kBundle + " (version " +
                                    std::to_string(next) + ")"),
                          std::string::npos)
                    << text;
                const auto json = SandboxProcess::runApart({kDeployctl, "status", "--json"}).output;
                EXPECT_NE(json.find("\"interrupted\":true"), std::string::npos) << json;
                EXPECT_NE(json.find("\"bundleVersion\":\"" + std::to_string(next) + "\""),
                          std::string::npos)
                    << json;
            }
        }
        stopDaemon();

        fs::rename(kBundle + ".away", kBundle);
        startDaemon();
        ASSERT_TRUE(follower_->waitIdleAndWhole()) << daemon_.log();
        const auto version = wholeVersion();
        ASSERT_TRUE(version.has_value()) << describeRows();
        if (!run->empty()) {
            EXPECT_EQ(version, std::to_string(next)) << describeRows();
        }
        current = std::stoi(*version);
        EXPECT_EQ(recordedBundle(), kBundle);
        EXPECT_FALSE(fs::exists(kJournal));
        EXPECT_EQ(hiddenIn(kAppSupport), std::vector<std::string>{});
    }
    // The moments must have reached into the runs, not only before and after them.
    EXPECT_GT(interrupted, 0);
    std::cout << interrupted << " of " << kRounds << " kills left the update interrupted\n";
}

// A stop (SIGTERM) in the middle of an update, at a delete, during the large copy and in the
// mode changes: the row in hand finishes, every row is wholly one version, the observers hear
// did-finish with the stop's error, the process ends with status 0 and the journal says
// where it stopped; the next start finishes the update.
TEST_F(FaultsTest, AStopMidRunLeavesNoRowHalfDoneAndTheNextStartFinishes) {
    constexpr int kBulkFiles = 20000;
    startDaemon();
    installWhole(1, kBulkFiles);
    // The large copy reports once a second at most: it is told by its hidden temporary.
    const auto copyingBases = [] {
        return std::ranges::any_of(hiddenIn(kAppSupport), [](const std::string& name) {
            return name.starts_with(".bases.dtcopy-");
        });
    };
    struct Moment {
        const char* what;
        std::string_view operation;  // the first progress of this operation, or
        const char* pathPart;
        std::function<bool()> seen;  // the first time this holds
    };
    const Moment moments[] = {
        {"at a delete", DTDeployProcessOperationNameDelete, "/bases/", {}},
        {"in the large copy", {}, "", copyingBases},
        {"in the mode changes", DTDeployProcessOperationNameCHMOD, "", {}},
    };
    int version = 1;
    for (const auto& moment : moments) {
        SCOPED_TRACE(moment.what);
        ++version;
        makeVersion(version, kBulkFiles);
        bool signalled = false;
        follower_->onNote = [&](const Follower::Note& note) {
            if (!signalled && !moment.seen &&
                note.name == DTDeployProcessProgressChangedNotification &&
                note.operation == moment.operation &&
                note.path.find(moment.pathPart) != std::string::npos) {
                signalled = true;
                daemon_.signal(SIGTERM);
            }
        };
        ASSERT_TRUE(follower_->startInstall());
        if (moment.seen) {
            ASSERT_TRUE(runUntil(moment.seen, 60s));
            signalled = true;
            daemon_.signal(SIGTERM);
        }
        ASSERT_TRUE(follower_->waitFinished()) << daemon_.log();
        follower_->onNote = {};
        ASSERT_TRUE(signalled);
        ASSERT_TRUE(follower_->error.has_value());
        EXPECT_EQ(follower_->error->code, ECANCELED);
        EXPECT_NE(follower_->error->userInfo.find("NSLocalizedDescription"),
                  follower_->error->userInfo.end());
        EXPECT_EQ(daemon_.waitExit(), 0) << daemon_.log();

        for (const auto& row : kRows) {
            const RowState state = rowState(row);
            // "version" is made anew (deleted, created empty) by a row of its own before the
            // row that copies into it: between the two, its file is rightly not there yet.
            if (row.destination == "version/update.zvl" && state.missing == 1) {
                continue;
            }
            EXPECT_EQ(state.missing, 0u) << row.destination;
            EXPECT_EQ(state.versions.size(), 1u) << row.destination << "\n" << describeRows();
        }
        const auto journal = journalOnDisk();
        ASSERT_TRUE(journal.has_value());
        EXPECT_EQ(stateOf(*journal), DTInstallJournal::kStateStopped);
        EXPECT_NE(journal->find(DTInstallJournal::kRowKey), journal->end());

        startDaemon();
        ASSERT_TRUE(follower_->waitIdleAndWhole()) << daemon_.log();
        EXPECT_EQ(wholeVersion(), std::to_string(version)) << describeRows();
        EXPECT_FALSE(fs::exists(kJournal));
    }
}

// Application Support mounted read-only before an update: refused with EROFS naming it, and
// nothing deleted, nothing interrupted. Remounted read-only in the middle (at the deletes, in
// the mode changes, the daemon held still meanwhile): the run fails with EROFS even in rows
// whose other errors are ignored, and the service says it is interrupted until an update
// with a writable destination makes the product whole.
TEST_F(FaultsTest, ReadOnlyDestinationsFailRunsAndNeverPassForSuccess) {
    constexpr int kBulkFiles = 5000;
    fs::create_directories(kAppSupport);
    sh("mount -t tmpfs zentu-support '" + kAppSupport + "'");
    startDaemon();
    installWhole(1, kBulkFiles);
    const std::string record = readFile(kRecord);

    makeVersion(2, kBulkFiles);
    sh("mount -o remount,ro '" + kAppSupport + "'");
    ASSERT_TRUE(follower_->startInstall());
    ASSERT_TRUE(follower_->waitFinished());
    ASSERT_TRUE(follower_->error.has_value());
    EXPECT_EQ(follower_->error->code, EROFS) << follower_->error->describe();
    EXPECT_TRUE(follower_->error->filePath().starts_with(kAppSupport))
        << follower_->error->describe();
    EXPECT_EQ(wholeVersion(), "1") << describeRows();
    EXPECT_EQ(readFile(kRecord), record);
    EXPECT_EQ(follower_->client().interruptedRun(), plist::Dictionary{});
    sh("mount -o remount,rw '" + kAppSupport + "'");

    struct Moment {
        const char* what;
        std::string_view operation;
    };
    const Moment moments[] = {
        {"at the deletes", DTDeployProcessOperationNameDelete},
        {"in the mode changes", DTDeployProcessOperationNameCHMOD},
    };
    int version = 2;
    for (const auto& moment : moments) {
        SCOPED_TRACE(moment.what);
        makeVersion(++version, kBulkFiles);
        bool remounted = false;
        follower_->onNote = [&](const Follower::Note& note) {
            if (!remounted && note.name == DTDeployProcessProgressChangedNotification &&
                note.operation == moment.operation) {
                remounted = true;
                // Held still, so that the remount lands while the row goes on.
                daemon_.signal(SIGSTOP);
                sh("mount -o remount,ro '" + kAppSupport + "'");
                daemon_.signal(SIGCONT);
            }
        };
        ASSERT_TRUE(follower_->startInstall());
        ASSERT_TRUE(follower_->waitFinished());
        follower_->onNote = {};
        ASSERT_TRUE(remounted);
        ASSERT_TRUE(follower_->error.has_value());
        EXPECT_EQ(follower_->error->code, EROFS) << follower_->error->describe();
        const auto run = follower_->client().interruptedRun();
        ASSERT_TRUE(run.has_value());
        EXPECT_EQ(stateOf(*run), DTInstallJournal::kStateFailed);
        const auto text = SandboxProcess::runApart({kDeployctl, "status"}).output;
        EXPECT_NE(text.find("interrupted: install from " + kBundle), std::string::npos) << text;
        sh("mount -o remount,rw '" + kAppSupport + "'");
    }
    makeVersion(++version, kBulkFiles);
    ASSERT_TRUE(follower_->startInstall());
    ASSERT_TRUE(follower_->waitFinished());
    EXPECT_EQ(follower_->error, std::nullopt) << follower_->error->describe();
    EXPECT_EQ(wholeVersion(), std::to_string(version)) << describeRows();
    EXPECT_EQ(follower_->client().interruptedRun(), plist::Dictionary{});
    daemon_.stop();
    sh("umount '" + kAppSupport + "'");
}

// A record that cannot be written (its name taken by a folder): the files are whole, but the
// run fails with the record's error in did-finish, and the product counts as interrupted until
// an install writes its record.
TEST_F(FaultsTest, AnUnwritableRecordFailsTheRun) {
    startDaemon();
    installWhole(1, 300);
    fs::remove(kRecord);
    fs::create_directories(kRecord + "/taken");
    makeVersion(2, 300);
    ASSERT_TRUE(follower_->startInstall());
    ASSERT_TRUE(follower_->waitFinished());
    ASSERT_TRUE(follower_->error.has_value());
    EXPECT_EQ(follower_->error->filePath(), kRecord) << follower_->error->describe();
    EXPECT_EQ(wholeVersion(), "2") << describeRows();
    const auto run = follower_->client().interruptedRun();
    ASSERT_TRUE(run.has_value());
    EXPECT_EQ(stateOf(*run), DTInstallJournal::kStateFailed);

    fs::remove_all(kRecord);
    ASSERT_TRUE(follower_->startInstall());
    ASSERT_TRUE(follower_->waitFinished());
    EXPECT_EQ(follower_->error, std::nullopt);
    EXPECT_EQ(recordedBundle(), kBundle);
    EXPECT_EQ(follower_->client().interruptedRun(), plist::Dictionary{});
}

// The audit entries of kind with the given OUTCOME.
std::vector<SandboxLog::JournalEntry> audited(std::string_view kind, const std::string& outcome) {
    std::vector<SandboxLog::JournalEntry> found;
    for (auto& entry : SandboxLog::readJournal(kind)) {
        if (entry["OUTCOME"] == outcome) {
            found.push_back(std::move(entry));
        }
    }
    return found;
}

// A journal that cannot be read is kept aside, never dropped: the service counts the product
// as interrupted and says so in its audit trail; the next install proceeds, says what it
// starts over, and ends with nothing interrupted.
TEST_F(FaultsTest, AnUnreadableJournalIsKeptAsideAndTheNextInstallClearsIt) {
    startDaemon();
    installWhole(1, 300);
    stopDaemon();
    productbundle::writeFile(kJournal, "half a journal <plist", 0600);
    SandboxLog::clearLogs();
    startDaemon();
    const auto run = follower_->client().interruptedRun();
    ASSERT_TRUE(run.has_value());
    EXPECT_EQ(stateOf(*run), DTInstallJournal::kStateUnreadable);
    const auto* kept = plist::find<std::string>(*run, DTInstallJournal::kKeptAtKey);
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(readFile(*kept), "half a journal <plist");
    EXPECT_EQ(audited(audit::kInstall, "unreadable").size(), 1u);

    makeVersion(2, 300);
    ASSERT_TRUE(follower_->startInstall());
    ASSERT_TRUE(follower_->waitFinished());
    EXPECT_EQ(follower_->error, std::nullopt);
    EXPECT_EQ(follower_->client().interruptedRun(), plist::Dictionary{});
    const auto started = audited(audit::kInstall, "started");
    ASSERT_EQ(started.size(), 1u);
    EXPECT_NE(started[0].at("MESSAGE").find("over an interrupted"), std::string::npos)
        << started[0].at("MESSAGE");
    EXPECT_TRUE(started[0].contains("INTERRUPTED_RUN"));
    EXPECT_TRUE(fs::exists(*kept));
}

// An uninstall stopped halfway keeps the service (the product is not wholly removed); the
// next start finishes it without being asked, and so ends with the service's removal.
TEST_F(FaultsTest, AStoppedUninstallIsFinishedByTheNextStart) {
    startDaemon();
    installWhole(1, 20000);
    bool signalled = false;
    follower_->onNote = [&](const Follower::Note& note) {
        if (!signalled && note.name == DTDeployProcessProgressChangedNotification &&
            note.path.find("/bases/") != std::string::npos) {
            signalled = true;
            daemon_.signal(SIGTERM);
        }
    };
    follower_->finished = false;
    ASSERT_EQ(follower_->client().uninstall(follower_->adminForm(), kPid), true);
    ASSERT_TRUE(follower_->waitFinished());
    follower_->onNote = {};
    ASSERT_TRUE(signalled);
    EXPECT_EQ(daemon_.waitExit(), 0) << daemon_.log();
    ASSERT_TRUE(follower_->error.has_value());
    EXPECT_EQ(follower_->error->code, ECANCELED);
    const auto journal = journalOnDisk();
    ASSERT_TRUE(journal.has_value());
    EXPECT_EQ(*plist::find<std::string>(*journal, DTInstallJournal::kOperationKey), "uninstall");
    EXPECT_TRUE(fs::exists(kAppSupport + "/lib"));  // not reached yet: rows go backwards

    SandboxLog::clearLogs();
    daemon_.start();
    EXPECT_EQ(daemon_.waitExit(), 0) << daemon_.log();  // finished, and removed itself
    EXPECT_EQ(audited(audit::kUninstall, "resumed").size(), 1u);
    for (const auto& row : kRows) {
        EXPECT_FALSE(fs::exists(kAppSupport + "/" + row.destination)) << row.destination;
    }
    EXPECT_FALSE(fs::exists(kRecord));
    EXPECT_FALSE(fs::exists(kJournal));
}

}  // namespace
