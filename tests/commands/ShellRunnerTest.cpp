/*
 * Checks the exit status, output and signal state of command lines run through the shell. run()
 * hands back a raw wait status, which the tests take apart with the wait macros, while capture()
 * gives back the output as a string and no status. The last test puts the runner in a process of
 * its own, so that a hang at exit shows as a timeout rather than stalling the suite.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "commands/ShellRunner.h"
#include "sandbox/SandboxProcess.h"

namespace {

TEST(ShellRunnerTest, RunReturnsTheShellsTerminationStatus) {
    EXPECT_EQ(ShellRunner::run("true"), 0);
    const int status = ShellRunner::run("exit 3");
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);
    const int killed = ShellRunner::run("kill -TERM $$");
    ASSERT_TRUE(WIFSIGNALED(killed));
    EXPECT_EQ(WTERMSIG(killed), SIGTERM);
    EXPECT_EQ(WEXITSTATUS(ShellRunner::run("/nonexistent/tool")), 127);
}

TEST(ShellRunnerTest, CaptureReadsTheWholeOutput) {
    EXPECT_EQ(ShellRunner::capture("printf 'a\\nb c\\n'; echo tail; exit 4"), "a\nb c\ntail\n");
    // 300000 bytes exceed a Linux pipe's default 64 KiB buffer, so this passes only if the output
    // is drained while the command is still writing.
    EXPECT_EQ(ShellRunner::capture("head -c 300000 /dev/zero | tr '\\0' x").size(), 300000u);
    EXPECT_EQ(ShellRunner::capture("printf 'caf\\303\\251'"), "caf\xC3\xA9");
    EXPECT_EQ(ShellRunner::capture("true"), "");
}

TEST(ShellRunnerTest, UndecodableOutputReadsAsEmpty) {
    // None of these is valid UTF-8: a byte that never occurs in it, an overlong NUL, the surrogate
    // U+D800 and a three-byte sequence cut short. The leading "ok" shows that valid text before
    // the bad bytes is dropped too.
    for (const char* bytes : {"\\377", "ok\\300\\200", "\\355\\240\\200", "\\342\\202"}) {
        EXPECT_EQ(ShellRunner::capture(std::string("printf '") + bytes + "'"), "") << bytes;
    }
}

TEST(ShellRunnerTest, ChildrenStartWithDefaultSignals) {
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    sigset_t old;
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &blocked, &old), 0);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction oldInt {};
    sigaction(SIGINT, &ignore, &oldInt);

    // SigBlk and SigIgn of the shell itself for the standard signals 1-31.
    const std::string masks = ShellRunner::capture(
        "for f in SigBlk SigIgn; do v=$(grep \"^$f\" /proc/$$/status | cut -f2);"
        " echo $f $(( 0x$v & 0x7fffffff )); done");
    // Were SIGTERM still blocked, the shell would outlive its own kill, sleep and exit normally,
    // failing WIFSIGNALED below.
    const int killed = ShellRunner::run("kill -TERM $$; sleep 5");

    // Put back before the checks on the results, since a failing ASSERT returns from the test at
    // once and would leave the changed signal state to later tests.
    sigaction(SIGINT, &oldInt, nullptr);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);

    EXPECT_EQ(masks, "SigBlk 0\nSigIgn 0\n");
    ASSERT_TRUE(WIFSIGNALED(killed));
    EXPECT_EQ(WTERMSIG(killed), SIGTERM);
}

// Something a command line left running holds its standard error: the process still ends at
// once by exit(), its pipe drainer stopped and joined on the way out.
TEST(ShellRunnerTest, AProcessLeftHoldingStandardErrorDoesNotHoldUpExit) {
    char pidFile[] = "/tmp/shellrunner-holder-XXXXXX";
    const int made = ::mkstemp(pidFile);
    ASSERT_GE(made, 0);
    ::close(made);
    SandboxProcess::Options options;
    options.capture = SandboxProcess::Capture::Inherit;
    options.timeLimit = std::chrono::seconds(60);
    const auto ended = SandboxProcess::runFunction(
        [&]() -> int {
            const int status =
                ShellRunner::run(std::string("sleep 60 & echo $! > ") + pidFile + "; exit 0");
            std::exit(status == 0 ? 0 : 1);  // exit(), as the daemon ends
        },
        options);
    std::ifstream holder(pidFile);
    pid_t sleeper = 0;
    if (holder >> sleeper && sleeper > 0) {
        ::kill(sleeper, SIGKILL);
    }
    ::unlink(pidFile);
    ASSERT_FALSE(ended.timedOut) << "the process did not end";
    EXPECT_EQ(ended.status, 0);
    EXPECT_GT(sleeper, 0);  // the holder was there while it ended
}

}  // namespace
