// launchctl where no systemd runs, in the plain sandbox (its fresh /run has no
// /run/systemd/system): every job command says why and exits 1, as the product's lines fail
// without it; the command line and the job file are checked first; the self-removal's own
// line is left to the package and journaled; bsexec and asuser enter a user's session.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>

#include "platform/base/UniqueFd.h"
#include "platform/plist/PlistFile.h"
#include "sandbox/SandboxLog.h"
#include "sandbox/SandboxProcess.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

const std::string kLaunchctl = ZT_LAUNCHCTL;
// The label written in SetUp and the label arguments of the tests must stay the same as this
// file's name: com.example.output.
const std::string kJob = "/Library/LaunchDaemons/com.example.output.plist";
// This number is also written out in an expected message, "the file belongs to uid 4321", so the
// two change together.
constexpr uid_t kUser = 4321;

// Each test starts with a valid job file in place and runs the real launchctl binary through one
// helper. The checks then look at its exit status, its two output streams and, for one test, the
// journal.
class LaunchctlTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!SandboxLog::inSandbox()) {
            GTEST_SKIP() << "needs tools/sandbox: launchctl must never reach the host's systemd";
        }
        // With this directory present, launchctl would not stop at the missing systemd, and the
        // expected failures below would mean nothing.
        ASSERT_FALSE(fs::exists("/run/systemd/system"));
        ASSERT_TRUE(plist::writeFileAtomically(
            kJob,
            plist::Dictionary{
                {"Label", "com.example.output"}, {"Program", "/bin/sleep"}, {"RunAtLoad", true}}));
    }
    // GoogleTest calls TearDown even when SetUp skipped the test, so the sandbox is checked again
    // here. Without that, a run outside it would delete a file of this name from the host.
    void TearDown() override {
        if (SandboxLog::inSandbox()) {
            fs::remove(kJob);
        }
    }

    // The arguments are taken by value, so putting the program in front leaves the caller's list
    // alone: {"load", kJob} is run as {kLaunchctl, "load", kJob}.
    static SandboxProcess::Output launchctl(std::vector<std::string> arguments,
                                            SandboxProcess::Options options = {}) {
        arguments.insert(arguments.begin(), kLaunchctl);
        return SandboxProcess::runApart(arguments, options);
    }
};

TEST_F(LaunchctlTest, OutsideSystemdEveryJobCommandSaysWhyAndFails) {
    const std::vector<std::vector<std::string>> commands = {{"load", kJob},
                                                            {"load", "-w", kJob},
                                                            {"unload", kJob},
                                                            {"remove", "com.example.output"},
                                                            {"start", "com.example.output"},
                                                            {"stop", "com.example.output"},
                                                            {"list"},
                                                            {"list", "com.example.output"}};
    for (const auto& command : commands) {
        const auto run = launchctl(command);
        // EXPECT rather than ASSERT lets the remaining commands run after one fails, and
        // command.front() tells which one it was.
        EXPECT_EQ(run.status, 1) << command.front() << ": " << run.error;
        EXPECT_THAT(run.error,
                    HasSubstr("systemd does not run here (there is no /run/systemd/system)"))
            << command.front();
    }
    // Nothing was kept for load -w: it never got as far.
    EXPECT_FALSE(fs::exists("/etc/launchd/disabled.plist"));
}

// With no systemd here, a valid job command would exit 1 anyway, so the status alone proves
// little. The message shows which check spoke first: a bad command line gives 64, an unusable job
// file gives 1, and neither may be hidden behind the complaint about systemd.
TEST_F(LaunchctlTest, TheCommandLineAndTheJobFileComeFirst) {
    struct Case {
        std::vector<std::string> arguments;
        int status;
        const char* says;
    };
    ASSERT_TRUE(plist::writeFileAtomically("/Library/LaunchDaemons/nolabel.plist",
                                           plist::Dictionary{{"Program", "/bin/true"}}));
    ASSERT_TRUE(plist::writeFileAtomically("/Library/LaunchDaemons/theirs.plist",
                                           plist::Dictionary{{"Label", "x"}, {"Program", "/x"}}));
    // The file has both a Label and a Program, so its owner is what launchctl has to object to.
    // Giving a file to another user needs root.
    ASSERT_EQ(::chown("/Library/LaunchDaemons/theirs.plist", kUser, kUser), 0);
    const Case cases[] = {
        {{}, 64, "usage: launchctl load"},
        {{"frobnicate"}, 64, "unknown command"},
        {{"load"}, 64, "usage:"},
        {{"load", "-x", kJob}, 64, "unknown option -x"},
        {{"remove"}, 64, "usage:"},
        {{"bsexec", "12x", "true"}, 64, "bsexec needs a process id"},
        {{"load", "/Library/LaunchDaemons/missing.plist"},
         1,
         "missing.plist: there is no such file"},
        {{"load", "/tmp/elsewhere.plist"},
         1,
         "only jobs in /Library/LaunchDaemons, /Library/LaunchAgents and ~/Library/LaunchAgents"},
        {{"load", "/Library/LaunchDaemons/nolabel.plist"}, 1, "nolabel.plist: it has no Label"},
        {{"load", "/Library/LaunchDaemons/theirs.plist"},
         1,
         "anyone but its manager's users could change it: the file belongs to uid 4321"},
    };
    for (const auto& c : cases) {
        const auto run = launchctl(c.arguments);
        EXPECT_EQ(run.status, c.status) << run.error;
        EXPECT_THAT(run.error, HasSubstr(c.says));
    }
    // Options holds a pointer to the user, so the object that userOfIds refers to must last until
    // the run is over.
    SandboxProcess::Options someone;
    someone.user = &SandboxProcess::userOfIds(kUser, kUser);
    // This is the job file that root could use, so only the caller differs. Exit status 1 would
    // also fit the missing systemd, hence the check of the message.
    const auto unprivileged = launchctl({"load", kJob}, someone);
    EXPECT_EQ(unprivileged.status, 1);
    EXPECT_THAT(unprivileged.error, HasSubstr("loading and unloading system jobs needs root"));
    // Asked for, the usage text goes to standard output with status 0; an empty command line gets
    // its usage on the error stream with 64.
    const auto help = launchctl({"help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_THAT(help.output, HasSubstr("launchctl bsexec PID COMMAND"));
    // TearDown removes only kJob, so the files made by this test are removed here.
    fs::remove("/Library/LaunchDaemons/nolabel.plist");
    fs::remove("/Library/LaunchDaemons/theirs.plist");
}

// The self-removal's "/bin/launchctl remove com.zentu.pro.deploy": the service ends itself
// next and its unit is its package's, so nothing is stopped; the journal says so.
TEST_F(LaunchctlTest, RemovingTheServicesOwnJobIsLeftToItsPackage) {
    // The journal is emptied first so that the count of one below covers this run alone.
    ASSERT_TRUE(SandboxLog::clearLogs());
    const auto run = launchctl({"remove", "com.zentu.pro.deploy"});
    // Unlike "remove com.example.output" in the first test, which exits 1 without systemd, this
    // label succeeds.
    EXPECT_EQ(run.status, 0) << run.error;
    const auto entries = SandboxLog::readJournal("f8f2d1fd5b3a485f83a0ff82fd2d20c2");
    // This has to be an ASSERT, because front() on an empty list is undefined.
    ASSERT_EQ(entries.size(), 1u);
    auto entry = entries.front();
    EXPECT_EQ(entry["SYSLOG_IDENTIFIER"], "launchctl");
    EXPECT_EQ(entry["OPERATION"], "remove");
    EXPECT_EQ(entry["LABEL"], "com.zentu.pro.deploy");
    EXPECT_EQ(entry["OUTCOME"], "left-to-package");
    EXPECT_EQ(entry["CALLER_UID"], "0");
    EXPECT_THAT(entry["MESSAGE"],
                HasSubstr("the deployment service's unit com.zentu.pro.deploy.service is left to "
                          "its package"));
}

// bsexec runs its command in the session of the process's user, as the caller; asuser in
// that of the user named. Only root enters another user's session.
TEST_F(LaunchctlTest, BsexecAndAsuserEnterAUsersSession) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to run a process as another user";
    }
    const std::string runtime = "/run/user/" + std::to_string(kUser);
    fs::create_directories(runtime);
    ASSERT_EQ(::chown(runtime.c_str(), kUser, kUser), 0);
    // The mode is set explicitly because create_directories leaves it to the umask; a user's
    // runtime directory is by convention private to its owner.
    ASSERT_EQ(::chmod(runtime.c_str(), 0700), 0);
    const UniqueFd bus(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string busPath = runtime + "/bus";
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", busPath.c_str());
    // Binding creates the socket file, and nothing listens on it. The file outlives the descriptor
    // and goes with remove_all at the end.
    ASSERT_EQ(::bind(bus.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    SandboxProcess::Options session;
    session.user = &SandboxProcess::userOfIds(kUser, kUser);
    // These values differ from those in stale below, so the output shows which environment a
    // variable came from: :7 is the process's, :0 the caller's.
    session.environment = {{"DISPLAY", ":7"}, {"WAYLAND_DISPLAY", "wayland-1"}};
    session.log = "/run/session-process.log";
    auto process = SandboxProcess::spawn({"sleep", "100"}, session);
    const std::string pid = std::to_string(process.pid());
    // Between fork and exec, /proc still shows the parent's command line and environment. The loop
    // waits until sleep has taken over, for at most 500 turns of 10 ms, about 5 seconds.
    for (int i = 0;
         i < 500 && SandboxLog::detail::readWhole("/proc/" + pid + "/cmdline").find("sleep") ==
                        std::string::npos;
         ++i) {
        std::this_thread::sleep_for(10ms);
    }

    SandboxProcess::Options stale;
    stale.environment = {{"XDG_RUNTIME_DIR", "/run/user/0"}, {"DISPLAY", ":0"}};
    // id prints the uid as the first line and env follows, so each variable has a newline before
    // it.
    const auto entered = launchctl({"bsexec", pid, "sh", "-c", "id -u; env"}, stale);
    EXPECT_EQ(entered.status, 0) << entered.error;
    EXPECT_TRUE(entered.output.starts_with("0\n")) << entered.output;  // still the caller
    EXPECT_THAT(entered.output, HasSubstr("\nXDG_RUNTIME_DIR=" + runtime + "\n"));
    EXPECT_THAT(entered.output,
                HasSubstr("\nDBUS_SESSION_BUS_ADDRESS=unix:path=" + busPath + "\n"));
    // The leading newline ties the match to the start of a line; without it, the end of a name
    // such as WAYLAND_DISPLAY could match too.
    EXPECT_THAT(entered.output, HasSubstr("\nDISPLAY=:7\n"));
    EXPECT_THAT(entered.output, HasSubstr("\nWAYLAND_DISPLAY=wayland-1\n"));

    const auto asUser = launchctl({"asuser", std::to_string(kUser), "env"}, stale);
    EXPECT_EQ(asUser.status, 0) << asUser.error;
    // Here env prints alone and its first line has no newline before it, so the patterns leave it
    // out.
    EXPECT_THAT(asUser.output, HasSubstr("XDG_RUNTIME_DIR=" + runtime + "\n"));
    EXPECT_THAT(asUser.output, HasSubstr("DISPLAY=:0\n"));  // no process to take it from

    // Uid 5555 is neither root nor the owner of the sleeping process, which is 4321.
    SandboxProcess::Options someoneElse;
    someoneElse.user = &SandboxProcess::userOfIds(5555, 5555);
    const auto refused = launchctl({"bsexec", pid, "true"}, someoneElse);
    EXPECT_EQ(refused.status, 1);
    EXPECT_THAT(refused.error, HasSubstr("only root may enter another user's session"));
    // The number is well formed, so it passes the check that "12x" fails, but it is above the
    // highest process id Linux gives out.
    const auto gone = launchctl({"bsexec", "999999999", "true"});
    EXPECT_EQ(gone.status, 1);
    EXPECT_THAT(gone.error, HasSubstr("there is no process 999999999"));
    // Root may enter the session and the process exists, so only starting the command can fail.
    const auto missing = launchctl({"bsexec", pid, "/no/such/program"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_THAT(missing.error, HasSubstr("cannot run /no/such/program"));
    fs::remove_all(runtime);
}

}  // namespace
