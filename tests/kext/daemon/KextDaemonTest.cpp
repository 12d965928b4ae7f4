// The real daemon in the sandbox, with short kext periods: its start-up step for the kernel
// extensions, the two stages driven by changing the system's policy database and the
// kextstat stub's output, the hang-up line it runs, its log lines and its bus answers.
#include <gtest/gtest.h>
#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <thread>

#include "TextShape.h"
#include "client/DeployToolClient.h"
#include "kext/KextTestSupport.h"
#include "platform/loop/RunLoop.h"
#include "sandbox/SandboxProcess.h"

namespace {

using namespace std::chrono_literals;
using kexttest::PolicyDatabase;
using textshape::hasShape;

const std::string kDaemon = ZT_DAEMON_PATH;
const std::string kDeployctl = ZT_DEPLOYCTL_PATH;
const std::string kDaemonTag = "com.zentu.pro.deploy";
const std::string kPolicyPath = "/private/var/db/SystemPolicyConfiguration/KextPolicy";
const std::string kListing = "/usr/sbin/kextstat -l | /usr/bin/awk '{ print $6 }'";
const std::string kHangUp = "killall -SIGHUP zentu-configd";
const std::string kGuard = "com.zentu.kext.ZentuMonitor";
const std::string kGate = "com.zentu.kext.ZentuNetMonitor";
constexpr const char* kTeam = "K2W9Q4R7M5";
// Registration and allowance periods of the daemon under test, in milliseconds.
constexpr int kRegistrationMs = 20;
constexpr int kAllowanceMs = 40;
// Long enough for several firings of either stage.
constexpr auto kSeveralPeriods = std::chrono::milliseconds(8 * kAllowanceMs);

// Waits until done() holds, checking every few milliseconds; false after a minute (a guard
// against a hang, not a measure).
bool waitFor(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

std::size_t count(const std::vector<std::string>& lines, const std::string& line) {
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

// Runs deployctl with arguments; its standard output (its standard error goes to the test's).
std::string deployctl(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv{kDeployctl};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const SandboxProcess::Output result = SandboxProcess::runApart(argv);
    std::cerr << result.error;
    return result.output;
}

class KextDaemonTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!SandboxLog::inSandbox()) {
            GTEST_SKIP() << "needs tools/sandbox";
        }
        RunLoop::markMainThread();
        std::filesystem::create_directories(std::filesystem::path(kPolicyPath).parent_path());
        ASSERT_TRUE(SandboxLog::setStubOutput("kextstat", ""));
        Error error;
        client_ = DeployToolClient::connect(&error);
        ASSERT_TRUE(client_) << error.describe();
    }

    void TearDown() override { daemon_.end(); }

    // Starts the daemon with the short periods and waits until it serves.
    void startDaemon() {
        ASSERT_TRUE(SandboxLog::clearLogs());
        SandboxProcess::Options options = SandboxProcess::withVariable(
            "ZT_TEST_KEXT_PERIODS_MS",
            std::to_string(kRegistrationMs) + "," + std::to_string(kAllowanceMs));
        options.log = "/run/daemon.log";
        daemon_ = SandboxProcess::spawn({kDaemon}, options);
        ASSERT_TRUE(waitFor([&] {
            if (!daemon_.running()) {
                return true;
            }
            return client_->isBusy().has_value();
        }));
        ASSERT_TRUE(daemon_.running()) << "the daemon ended";
    }

    // How often the daemon has asked for the loaded kexts so far.
    static std::size_t listings() { return count(SandboxLog::readCommandLog(), kListing); }

    // Waits until the daemon has asked for the loaded kexts n more times.
    static bool waitForListings(std::size_t n) {
        const std::size_t start = listings();
        return waitFor([&] { return listings() >= start + n; });
    }

    // The daemon's own system log messages.
    static std::vector<std::string> daemonLog() {
        return SandboxLog::readSystemLogMessages(kDaemonTag);
    }

    std::unique_ptr<DeployToolClient> client_;
    SandboxProcess::Child daemon_;
};

// No policy database: the substitute allows both kexts, so start-up observes, finds them
// allowed and starts no timer. The only kext work is the two listings of start-up.
TEST_F(KextDaemonTest, WithoutADatabaseTheKextsAreAllowedAndNothingWaits) {
    startDaemon();
    EXPECT_EQ(client_->isKextRegistered(kGate), true);
    EXPECT_EQ(client_->isKextAllowed(kGuard), true);
    EXPECT_EQ(client_->isKextRegistered(kGuard + "Maverick"), false);
    std::this_thread::sleep_for(kSeveralPeriods);
    EXPECT_EQ(SandboxLog::readCommandLog(), (std::vector<std::string>{kListing, kListing}));
    EXPECT_EQ(deployctl({"kext-allowed", kGate}), "yes\n");
    EXPECT_EQ(deployctl({"kext-registered", "com.other.kext"}), "no\n");
    const auto messages = daemonLog();
    ASSERT_EQ(messages.size(), 1u) << testing::PrintToString(messages);
    EXPECT_EQ(messages[0], "Execution path: " + kDaemon);
}

TEST_F(KextDaemonTest, KextsAllowedAtStartUpGetNoSignal) {
    PolicyDatabase database(kPolicyPath);
    database.add(kTeam, kGate, 1);
    database.add(kTeam, kGuard, 1);
    startDaemon();
    std::this_thread::sleep_for(kSeveralPeriods);
    EXPECT_EQ(SandboxLog::readCommandLog(), (std::vector<std::string>{kListing, kListing}));
    EXPECT_EQ(client_->isKextAllowed(kGate), true);
}

// Registration, then allowance, then one hang-up line on the first firing after both rows
// turn allowed, and nothing after it. Odd rows in the file change none of the answers.
TEST_F(KextDaemonTest, TheTwoStagesEndInOneHangUp) {
    PolicyDatabase database(kPolicyPath);
    database.add("OTHERTEAM1", kGate, 1);
    database.exec(std::string("INSERT INTO kext_policy VALUES ('") + kTeam + "', NULL, 1), ('" +
                  kTeam + "', x'00ff', 1), ('" + kTeam + "', printf('%.*c', 1000000, 'k'), 'x')");
    startDaemon();
    ASSERT_TRUE(waitForListings(4));  // waiting for a registration
    EXPECT_EQ(client_->isKextRegistered(kGate), false);

    database.add(kTeam, kGuard, 0);
    database.add(kTeam, kGate, 0);
    ASSERT_TRUE(waitForListings(4));  // watching the allowance
    EXPECT_EQ(client_->isKextRegistered(kGate), true);
    EXPECT_EQ(client_->isKextAllowed(kGate), false);
    EXPECT_EQ(count(SandboxLog::readCommandLog(), kHangUp), 0u);

    database.allowAll(true);
    ASSERT_TRUE(waitFor([] { return count(SandboxLog::readCommandLog(), kHangUp) == 1; }));
    const std::size_t after = listings();
    std::this_thread::sleep_for(kSeveralPeriods);
    const auto lines = SandboxLog::readCommandLog();
    EXPECT_EQ(count(lines, kHangUp), 1u);
    EXPECT_EQ(lines.back(), kHangUp);
    EXPECT_EQ(listings(), after);
    EXPECT_EQ(client_->isKextAllowed(kGuard), true);
    EXPECT_EQ(deployctl({"kext-allowed", kGuard}), "yes\n");

    // Every query the daemon ran logged the same lines, at error priority and under its tag;
    // a query that met one of the test's writes says so (and its reset says so at debug
    // priority), and the next check reads again.
    const std::string statement = "<NGSQLiteStatement:0x{hex}>";
    const std::string connector = "<NGSQLiteConnector:0x{hex}:0x{hex}:KextPolicy>";
    const std::string binding =
        statement +
        " binding SELECT bundle_id, allowed FROM kext_policy WHERE team_id=? ( K2W9Q4R7M5 )";
    const std::string executing =
        statement + ": executing query SELECT bundle_id, allowed FROM kext_policy WHERE team_id=?";
    const std::string trace =
        "SQLite Trace:\n" + connector +
        ": SELECT bundle_id, allowed FROM kext_policy WHERE team_id='K2W9Q4R7M5'";
    const std::string profile =
        "SQLIte Profile:\n" + connector +
        ": SELECT bundle_id, allowed FROM kext_policy WHERE team_id=? ({digits} ms)";
    const std::string locked = "(Error Domain=NGSQLiteErrorDomain Code=5 \"database is locked\")";
    const std::string lockedReset = statement + ": reset error " + locked;
    std::size_t bindings = 0;
    for (const auto& entry : SandboxLog::readSystemLog()) {
        if (entry.tag != kDaemonTag || entry.message.starts_with("Execution path: ") ||
            entry.message == "Feiled to fetch rows! " + locked) {
            continue;
        }
        if (hasShape(entry.message, lockedReset)) {
            EXPECT_EQ(entry.priority, LOG_USER | LOG_DEBUG);
            continue;
        }
        EXPECT_EQ(entry.priority, LOG_USER | LOG_ERR) << entry.message;
        EXPECT_TRUE(hasShape(entry.message, binding) || hasShape(entry.message, executing) ||
                    hasShape(entry.message, trace) || hasShape(entry.message, profile))
            << entry.message;
        bindings += hasShape(entry.message, binding) ? 1 : 0;
    }
    EXPECT_GE(bindings, 8u);
}

// A kext that gets loaded ends the allowance stage as well: the kextstat stub lists it.
TEST_F(KextDaemonTest, AKextGettingLoadedEndsTheAllowanceStage) {
    PolicyDatabase database(kPolicyPath);
    database.add(kTeam, kGate, 0);
    database.add(kTeam, kGuard, 0);
    startDaemon();
    ASSERT_TRUE(waitForListings(3));
    EXPECT_EQ(count(SandboxLog::readCommandLog(), kHangUp), 0u);
    ASSERT_TRUE(SandboxLog::setStubOutput(
        "kextstat",
        "Index Refs Address Size Wired Name (Version)\n"
        "  150    0 0xffffff7f8a 0x5000 0x5000 com.zentu.kext.ZentuMonitorMaverick "
        "(11.1)\n"));
    ASSERT_TRUE(waitFor([] { return count(SandboxLog::readCommandLog(), kHangUp) == 1; }));
    std::this_thread::sleep_for(kSeveralPeriods);
    EXPECT_EQ(count(SandboxLog::readCommandLog(), kHangUp), 1u);
    // The bus answers from the rows only, never from the loaded list.
    EXPECT_EQ(client_->isKextAllowed(kGuard), false);
}

// A file whose query cannot be prepared leaves no reader for the whole run: it says so once,
// nothing counts as registered, and the registration stage goes on waiting.
TEST_F(KextDaemonTest, AnUnreadableDatabaseIsReportedAndLeavesEverythingUnregistered) {
    { PolicyDatabase withoutTable(kPolicyPath, false); }
    startDaemon();
    ASSERT_TRUE(waitForListings(4));
    PolicyDatabase repaired(kPolicyPath);
    repaired.add(kTeam, kGate, 1);
    repaired.add(kTeam, kGuard, 1);
    ASSERT_TRUE(waitForListings(4));
    EXPECT_EQ(client_->isKextRegistered(kGate), false);
    EXPECT_EQ(count(SandboxLog::readCommandLog(), kHangUp), 0u);
    const std::string failure =
        "Failed to prepare statement SELECT bundle_id, allowed FROM kext_policy WHERE team_id=? "
        "(Error Domain=NGSQLiteErrorDomain Code=1 \"SQL logic error\")";
    EXPECT_EQ(daemonLog(), (std::vector<std::string>{"Execution path: " + kDaemon, failure}));
}

}  // namespace
