// The shell runner under a real service manager (tools/sandbox --systemd): each line runs
// in a transient service of its own, started afresh by PID 1, so that it is outside the
// caller's control group and confinement and what it leaves running stays; the line reaches
// the shell unexpanded, with the caller's environment, folder, umask and streams; a manager
// that will not start it leaves the line to run as a child, said once in the log. Outside a
// booted sandbox these tests skip; the other tests of the runner run here too, through units.
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "commands/ShellRunner.h"
#include "commands/TransientUnit.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The process's group in the unified hierarchy (a host may have legacy ones besides).
std::string unifiedCgroup(const std::string& pid = "self") {
    const std::string all = readFile("/proc/" + pid + "/cgroup");
    const std::size_t at = all.find("0::");
    return at == std::string::npos ? std::string()
                                   : all.substr(at + 3, all.find('\n', at) - at - 3);
}

const std::string kUnitGroups = "/system.slice/" + std::string(TransientUnit::kNamePrefix);

// Whether a CapBnd line's mask holds CAP_SYS_ADMIN.
bool boundsSysAdmin(const std::string& status) {
    const std::size_t at = status.find("CapBnd:\t");
    return at != std::string::npos &&
           (std::stoull(status.substr(at + 8, 16), nullptr, 16) & (1ull << CAP_SYS_ADMIN)) != 0;
}

// Runs body in a child process (for what changes the whole process: umask, the folder,
// privileges, the runner's once-only note); the child's exit status, 0 when every check held.
int inChild(const std::function<bool()>& body) {
    const pid_t child = ::fork();
    if (child == 0) {
        const bool held = body();
        std::fflush(nullptr);
        ::_exit(held ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool waitFor(const std::function<bool()>& done) {
    for (int attempt = 0; attempt < 1500 && !done(); ++attempt) {
        std::this_thread::sleep_for(20ms);
    }
    return done();
}

class ShellRunnerUnitTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* booted = std::getenv("SANDBOX_SYSTEMD");
        if (booted == nullptr || std::string(booted) != "1") {
            GTEST_SKIP() << "needs tools/sandbox --systemd";
        }
        ASSERT_TRUE(TransientUnit::managerRuns());
    }
};

TEST_F(ShellRunnerUnitTest, EachLineRunsInAUnitOfItsOwn) {
    const std::string line = "grep '^0::' /proc/self/cgroup | cut -c4-";
    const std::string first = ShellRunner::capture(line);
    const std::string second = ShellRunner::capture(line);
    EXPECT_TRUE(first.starts_with(kUnitGroups)) << first;
    EXPECT_TRUE(first.ends_with(".service\n")) << first;
    EXPECT_NE(first, second);
    EXPECT_NE(first, unifiedCgroup() + "\n");
}

TEST_F(ShellRunnerUnitTest, TheLineIsNotConfinedAsTheCallerIs) {
    // The caller takes on what a hardened unit gives it; the shell, started afresh, has none.
    EXPECT_EQ(inChild([] {
                  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
                      ::prctl(PR_CAPBSET_DROP, CAP_SYS_ADMIN, 0, 0, 0) != 0) {
                      return false;
                  }
                  const std::string seen =
                      ShellRunner::capture("grep -E '^(NoNewPrivs|CapBnd)' /proc/self/status");
                  const std::string mine = readFile("/proc/self/status");
                  const bool apart =
                      seen.find("NoNewPrivs:\t0\n") != std::string::npos && boundsSysAdmin(seen) &&
                      mine.find("NoNewPrivs:\t1\n") != std::string::npos && !boundsSysAdmin(mine);
                  if (!apart) {
                      std::printf("the shell saw:\n%s", seen.c_str());
                  }
                  return apart;
              }),
              0);
}

TEST_F(ShellRunnerUnitTest, TheLineReachesTheShellAsWrittenWithTheCallersSetting) {
    ::setenv("ZT_RUNNER_VALUE", "two words", 1);
    ::setenv("JOURNAL_STREAM", "1:2", 1);  // the caller's own, not the line's
    EXPECT_EQ(ShellRunner::capture("X=1; echo '$PATH' \"$X\" \"${X}\" %n %% \"$ZT_RUNNER_VALUE\" "
                                   "${JOURNAL_STREAM-unset}"),
              "$PATH 1 1 %n %% two words unset\n");
    ::unsetenv("JOURNAL_STREAM");
    EXPECT_EQ(inChild([] {
                  const std::string dir = fs::current_path().string() + "/zt-runner-folder";
                  fs::create_directories(dir);
                  ::umask(027);
                  const bool in = ::chdir(dir.c_str()) == 0;
                  const std::string seen = ShellRunner::capture("pwd; umask");
                  fs::remove(dir);
                  if (!in || seen != dir + "\n0027\n") {
                      std::printf("the shell saw:\n%s", seen.c_str());
                      return false;
                  }
                  return true;
              }),
              0);
    // Standard input is the caller's.
    char own[256] = {};
    ASSERT_GT(::readlink("/proc/self/fd/0", own, sizeof own - 1), 0);
    EXPECT_EQ(ShellRunner::capture("readlink /proc/self/fd/0"), std::string(own) + "\n");
}

// What a line leaves running stays in the line's unit, not the caller's, after the line has
// ended; the unit goes once that process has.
TEST_F(ShellRunnerUnitTest, WhatALineLeavesRunningStaysInItsUnit) {
    const std::string pidFile = "/run/zt-runner-leftover.pid";
    fs::remove(pidFile);
    EXPECT_EQ(ShellRunner::run("sh -c 'echo $$ > " + pidFile +
                               "; exec sleep 1000' </dev/null >/dev/null 2>&1 &"),
              0);
    ASSERT_TRUE(waitFor([&] { return !readFile(pidFile).empty(); }));
    const std::string pid = readFile(pidFile).substr(0, readFile(pidFile).find('\n'));
    const std::string cgroup = unifiedCgroup(pid);
    ASSERT_TRUE(cgroup.starts_with(kUnitGroups)) << cgroup;
    const std::string unit = cgroup.substr(std::string("/system.slice/").size());
    // systemctl lists the unit apart, with the process in it.
    const std::string status = ShellRunner::capture("systemctl status --no-pager " + unit);
    EXPECT_NE(status.find("sleep 1000"), std::string::npos) << status;
    ::kill(std::stoi(pid), SIGTERM);
    EXPECT_TRUE(waitFor([&] {
        return ShellRunner::capture("systemctl list-units --all --no-legend --plain " + unit)
            .empty();
    })) << unit;
}

TEST_F(ShellRunnerUnitTest, WithoutTheManagersHelpTheLineRunsHereSaidOnce) {
    EXPECT_EQ(inChild([] {
                  // A bus nobody listens on stands in for a manager that cannot be asked.
                  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/run/zt-no-bus", 1);
                  const bool first =
                      ShellRunner::capture("grep '^0::' /proc/self/cgroup | cut -c4-") ==
                      unifiedCgroup() + "\n";
                  const bool second = WEXITSTATUS(ShellRunner::run("exit 5")) == 5;
                  return first && second;
              }),
              0);
    ASSERT_EQ(std::system("journalctl --sync"), 0);
    const std::string said = ShellRunner::capture(
        "journalctl -o cat --no-pager SYSLOG_IDENTIFIER=" +
        std::string(program_invocation_short_name) +
        " | grep -c 'command lines run in the service.s own control group: the service manager "
        "did not start one in a unit of its own (no system bus: '");
    EXPECT_EQ(said, "1\n");
}

}  // namespace
