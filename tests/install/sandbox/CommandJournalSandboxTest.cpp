// Every command line the daemon runs leaves one journal entry when it ends, read back from
// the sandbox's journal socket: a post-install sequence whose commands fail, the bounds on
// what of standard error is kept, and a command that leaves a background job holding its
// standard error.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "commands/ShellRunner.h"
#include "install/DTDeployProcess.h"
#include "platform/base/AuditTrail.h"
#include "platform/loop/RunLoop.h"
#include "sandbox/SandboxLog.h"

namespace {

namespace fs = std::filesystem;

std::string field(const SandboxLog::JournalEntry& entry, const std::string& name) {
    const auto it = entry.find(name);
    return it == entry.end() ? std::string("(absent)") : it->second;
}

class CommandJournalTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!SandboxLog::inSandbox()) {
            GTEST_SKIP() << "runs only inside tools/sandbox";
        }
        ASSERT_TRUE(SandboxLog::clearLogs());
    }
};

// The product is not installed, so the commands reach nothing: the firewall tool (a stub
// told to fail) exits 1, the gate daemon is not found (127, the shell's words on standard
// error), launchctl succeeds. Each line has its entry, in order, with its own status.
TEST_F(CommandJournalTest, PostInstallCommandsThatFailAreInTheJournalWithTheirStatus) {
    RunLoop::markMainThread();
    fs::remove_all("/Library/Application Support/Zentu");
    ASSERT_TRUE(SandboxLog::setStubOutput("socketfilterfw", "", 1));
    DTDeployProcess::sharedInstance().postinstall();

    const auto lines = SandboxLog::readCommandLog();
    const auto entries = SandboxLog::readJournal(audit::kCommandLine);
    ASSERT_EQ(entries.size(), lines.size());
    ASSERT_GE(lines.size(), 6u);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(lines[i]);
        EXPECT_EQ(field(entries[i], "TARGET"), lines[i]);
        EXPECT_EQ(field(entries[i], "OPERATION"), "command line");
        EXPECT_EQ(field(entries[i], "SYSLOG_IDENTIFIER"), "com.zentu.pro.deploy");
        const std::string status = field(entries[i], "EXIT_STATUS");
        if (lines[i].starts_with("/usr/libexec/ApplicationFirewall/socketfilterfw")) {
            EXPECT_EQ(status, "1");
            EXPECT_EQ(field(entries[i], "OUTCOME"), "failed");
            EXPECT_EQ(field(entries[i], "PRIORITY"), "4");
        } else if (lines[i].find("zentu-gated\" >>") != std::string::npos) {
            EXPECT_EQ(status, "127");
            EXPECT_NE(field(entries[i], "STDERR").find("not found"), std::string::npos);
            EXPECT_NE(field(entries[i], "MESSAGE")
                          .find("command line exited with status 127: " + lines[i] +
                                "; standard error: "),
                      std::string::npos)
                << field(entries[i], "MESSAGE");
        } else if (lines[i].starts_with("/bin/launchctl load")) {
            EXPECT_EQ(status, "0");
            EXPECT_EQ(field(entries[i], "OUTCOME"), "succeeded");
            EXPECT_EQ(field(entries[i], "PRIORITY"), "6");
            EXPECT_EQ(field(entries[i], "STDERR"), "(absent)");
        }
    }
    ASSERT_TRUE(SandboxLog::setStubOutput("socketfilterfw", "", 0));
}

TEST_F(CommandJournalTest, SignalsAndTheBoundsOfStandardError) {
    const struct {
        const char* line;
        const char* statusField;
        const char* status;
        std::string errors;
    } cases[] = {
        {"kill -TERM $$", "SIGNAL", "15", "(absent)"},
        {"for i in $(seq 1 50); do echo line$i >&2; done; exit 3", "EXIT_STATUS", "3",
         "line1\nline2\nline3\nline4\nline5\nline6\nline7\nline8"},
        {"head -c 5000 /dev/zero | tr '\\0' x >&2", "EXIT_STATUS", "0",
         std::string(ShellRunner::kStandardErrorBytes, 'x')},
        {"printf 'a\\0b' >&2", "EXIT_STATUS", "0", std::string("a\0b", 3)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        ASSERT_TRUE(SandboxLog::clearLogs());
        ShellRunner::run(c.line);
        const auto entries = SandboxLog::readJournal(audit::kCommandLine);
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(field(entries[0], c.statusField), c.status);
        EXPECT_EQ(field(entries[0], "STDERR"), c.errors);
    }
    ASSERT_TRUE(SandboxLog::clearLogs());
    ShellRunner::run("kill -TERM $$");
    EXPECT_NE(field(SandboxLog::readJournal(audit::kCommandLine).at(0), "MESSAGE")
                  .find("command line was killed by signal 15 (SIGTERM): kill -TERM $$"),
              std::string::npos);

    // The capturing runner leaves its entry too; its output is still whole.
    ASSERT_TRUE(SandboxLog::clearLogs());
    EXPECT_EQ(ShellRunner::capture("echo out; echo err >&2; exit 2"), "out\n");
    const auto captured = SandboxLog::readJournal(audit::kCommandLine);
    ASSERT_EQ(captured.size(), 1u);
    EXPECT_EQ(field(captured[0], "EXIT_STATUS"), "2");
    EXPECT_EQ(field(captured[0], "STDERR"), "err");
}

// A daemon started by a command keeps the standard error it inherited; the run still ends
// with the shell, with what was written before, and the daemon can go on writing there.
TEST_F(CommandJournalTest, ABackgroundJobHoldingStandardErrorDoesNotHoldUpTheRun) {
    fs::remove("/run/background.alive");
    const auto start = std::chrono::steady_clock::now();
    const int status = ShellRunner::run(
        "echo started >&2; (sleep 1; head -c 200000 /dev/zero >&2 &&"
        " echo yes > /run/background.alive) & exit 0");
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(status, 0);
    EXPECT_LT(elapsed, std::chrono::milliseconds(900));
    const auto entries = SandboxLog::readJournal(audit::kCommandLine);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(field(entries[0], "STDERR"), "started");
    // Its later writes, more than a pipe holds, neither block nor fail.
    for (int i = 0; i < 300 && !fs::exists("/run/background.alive"); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(fs::exists("/run/background.alive"));
}

}  // namespace
