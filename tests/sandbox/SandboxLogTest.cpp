#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <vector>

#include "SandboxLog.h"

extern char** environ;

namespace {

// Runs argv directly, without a shell, and returns its exit status.
int run(std::vector<std::string> argv) {
    std::vector<char*> pointers;
    for (std::string& arg : argv) {
        pointers.push_back(arg.data());
    }
    pointers.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, pointers[0], nullptr, nullptr, pointers.data(), environ) != 0) {
        return -1;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string capture(const std::string& line) {
    std::string out;
    FILE* pipe = popen(line.c_str(), "r");
    if (pipe == nullptr) {
        return out;
    }
    char buffer[256];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
        out.append(buffer, n);
    }
    pclose(pipe);
    return out;
}

class SandboxLogTest : public testing::Test {
  protected:
    void SetUp() override {
        if (!SandboxLog::inSandbox()) {
            GTEST_SKIP() << "needs tools/sandbox (mount and pid namespaces refused here)";
        }
        ASSERT_TRUE(SandboxLog::clearLogs());
    }
};

TEST_F(SandboxLogTest, CommandLogHoldsEachShellLineExactlyAndInOrder) {
    const std::vector<std::string> lines = {
        "true",
        "printf '%s\\n' \"two words\" > /dev/null\necho 'second line' > /dev/null",
        "",
        "/usr/bin/awk '{ print $6 }' < /dev/null",
    };
    for (const std::string& line : lines) {
        EXPECT_EQ(run({"/bin/sh", "-c", line}), 0) << line;
    }
    EXPECT_EQ(run({"/bin/sh", "-c", "exit 3"}), 3);
    std::vector<std::string> expected = lines;
    expected.emplace_back("exit 3");
    EXPECT_EQ(SandboxLog::readCommandLog(), expected);

    ASSERT_TRUE(SandboxLog::clearLogs());
    EXPECT_TRUE(SandboxLog::readCommandLog().empty());
}

TEST_F(SandboxLogTest, ToolLogHoldsArgvAndStubsGiveCannedAnswers) {
    const std::string listing =
        "Index Refs Address            Size       Wired      Name (Version) UUID\n"
        "  158    0 0xffffff7f83d4c000 0x5000     0x5000     com.zentu.kext (1.0) 0A1B\n";
    ASSERT_TRUE(SandboxLog::setStubOutput("kextstat", listing, 3));
    ASSERT_TRUE(SandboxLog::setStubOutput("kextunload", "", 71));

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

}  // namespace
