/*
 * Sends known shell lines, stub runs, syslog messages and a structured journal entry, then checks
 * that the SandboxLog readers give them back unchanged. The fixture skips outside the sandbox and
 * otherwise empties the logs first, so a test can compare a log's whole contents with what it just
 * caused. The tests share the log files named by the environment, so two of them must not run at
 * once in one sandbox.
 */
#include <gtest/gtest.h>
#include <syslog.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "SandboxLog.h"
#include "SandboxProcess.h"

namespace {

// Runs argv directly, without a shell, and returns its exit status; its output goes to the
// test's.
int run(std::vector<std::string> argv) {
    SandboxProcess::Options options;
    options.capture = SandboxProcess::Capture::Inherit;
    return SandboxProcess::run(std::move(argv), options).status;
}

// What the shell line printed on its standard output.
std::string capture(const std::string& line) {
    return SandboxProcess::runApart({"/bin/sh", "-c", line}).output;
}

class SandboxLogTest : public testing::Test {
  protected:
    void SetUp() override {
        // The skip returns from SetUp and keeps the test body from running, so no log is touched
        // outside the sandbox.
        if (!SandboxLog::inSandbox()) {
            GTEST_SKIP() << "needs tools/sandbox (mount and pid namespaces refused here)";
        }
        ASSERT_TRUE(SandboxLog::clearLogs());
    }
};

TEST_F(SandboxLogTest, CommandLogHoldsEachShellLineExactlyAndInOrder) {
    // Records end in NUL and newline, so the newline inside the second line does not split it. The
    // empty line is logged as just those two bytes and reads back as an empty string.
    const std::vector<std::string> lines = {
        "true",
        "printf '%s\\n' \"two words\" > /dev/null\necho 'second line' > /dev/null",
        "",
        "/usr/bin/awk '{ print $6 }' < /dev/null",
    };
    for (const std::string& line : lines) {
        EXPECT_EQ(run({"/bin/sh", "-c", line}), 0) << line;
    }
    // A command that fails must be logged too, with its status passed through.
    EXPECT_EQ(run({"/bin/sh", "-c", "exit 3"}), 3);
    std::vector<std::string> expected = lines;
    expected.emplace_back("exit 3");
    EXPECT_EQ(SandboxLog::readCommandLog(), expected);

    ASSERT_TRUE(SandboxLog::clearLogs());
    EXPECT_TRUE(SandboxLog::readCommandLog().empty());
}

TEST_F(SandboxLogTest, ToolLogHoldsArgvAndStubsGiveCannedAnswers) {
    // In both rows the sixth blank-separated field is the one awk prints below: "Name" in the
    // header, the bundle id in the second.
    const std::string listing =
        "Index Refs Address            Size       Wired      Name (Version) UUID\n"
        "  158    0 0xffffff7f83d4c000 0x5000     0x5000     com.zentu.kext (1.0) 0A1B\n";
    // Status 3 does not show in capture(), which returns only the output.
    ASSERT_TRUE(SandboxLog::setStubOutput("kextstat", listing, 3));
    ASSERT_TRUE(SandboxLog::setStubOutput("kextunload", "", 71));

    // The space and the empty last argument must survive: each field ends in its own NUL, so an
    // empty one still counts.
    EXPECT_EQ(run({"/bin/launchctl", "load", "/Library/LaunchDaemons/a b.plist", ""}), 0);
    EXPECT_EQ(run({"/sbin/kextunload", "-b", "com.zentu.kext"}), 71);
    EXPECT_EQ(capture("/usr/sbin/kextstat -l | /usr/bin/awk '{ print $6 }'"),
              "Name\ncom.zentu.kext\n");

    const std::vector<std::vector<std::string>> expected = {
        {"/bin/launchctl", "load", "/Library/LaunchDaemons/a b.plist", ""},
        {"/sbin/kextunload", "-b", "com.zentu.kext"},
        {"/usr/sbin/kextstat", "-l"},
    };
    EXPECT_EQ(SandboxLog::readToolLog(), expected);
}

// What syslog(3) sends arrives whole and in order: the priority, the program's tag and the
// message byte for byte (newlines, colons, a large entry), also when the sender asks for
// its pid; clearing empties the log.
TEST_F(SandboxLogTest, SystemLogHoldsEachEntryExactly) {
    const std::string large(100000, 'x');
    ::syslog(LOG_ERR, "%s", "first: with a colon");
    ::syslog(LOG_DEBUG, "%s", "two\nlines");
    ::syslog(LOG_ERR, "%s", large.c_str());
    ::openlog("tagged", LOG_PID, LOG_LOCAL0);
    ::syslog(LOG_WARNING, "%s", "with a pid");
    ::closelog();

    const auto entries = SandboxLog::readSystemLog();
    // Must stop the test on a mismatch, since the loop below indexes expected by the number of
    // entries.
    ASSERT_EQ(entries.size(), 4u);
    const struct {
        // Facility and severity combined: LOG_USER | LOG_ERR is 8 + 3 = 11, LOG_LOCAL0 |
        // LOG_WARNING is 128 + 4 = 132.
        int priority;
        std::string tag;
        long pid;
        std::string message;
    } expected[] = {
        {LOG_USER | LOG_ERR, program_invocation_short_name, -1, "first: with a colon"},
        {LOG_USER | LOG_DEBUG, program_invocation_short_name, -1, "two\nlines"},
        {LOG_USER | LOG_ERR, program_invocation_short_name, -1, large},
        {LOG_LOCAL0 | LOG_WARNING, "tagged", static_cast<long>(::getpid()), "with a pid"},
    };
    for (std::size_t i = 0; i < entries.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(entries[i].priority, expected[i].priority);
        EXPECT_EQ(entries[i].tag, expected[i].tag);
        EXPECT_EQ(entries[i].pid, expected[i].pid);
        EXPECT_EQ(entries[i].message, expected[i].message);
    }
    // The fourth entry carries the tag "tagged" and is filtered out.
    EXPECT_EQ(SandboxLog::readSystemLogMessages(program_invocation_short_name).size(), 3u);

    ASSERT_TRUE(SandboxLog::clearLogs());
    EXPECT_TRUE(SandboxLog::readSystemLog().empty());
}

// A structured entry sent with sd-journal's native protocol arrives with every field, a
// value holding newlines (the protocol's binary form) included.
TEST_F(SandboxLogTest, JournalHoldsEachStructuredEntry) {
    ASSERT_TRUE(SandboxLog::clearLogs());
    // DETAIL travels as its name, a 64-bit length of 7 and the raw bytes; the other fields sent
    // here fit on NAME=value lines.
    ASSERT_EQ(::sd_journal_send("MESSAGE=hello", "PRIORITY=5",
                                "MESSAGE_ID=00112233445566778899aabbccddeeff", "CALLER_UID=1000",
                                "DETAIL=one\ntwo", nullptr),
              0);
    const auto entries = SandboxLog::readJournal("00112233445566778899aabbccddeeff");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].at("MESSAGE"), "hello");
    EXPECT_EQ(entries[0].at("PRIORITY"), "5");
    EXPECT_EQ(entries[0].at("CALLER_UID"), "1000");
    EXPECT_EQ(entries[0].at("DETAIL"), "one\ntwo");

    ASSERT_TRUE(SandboxLog::clearLogs());
    EXPECT_TRUE(SandboxLog::readJournal().empty());
}

}  // namespace
