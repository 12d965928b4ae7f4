// Launch jobs on a booted systemd (tools/sandbox --systemd, one boot per test), with the
// package installed by dpkg as an administrator installs it: the product's configuration
// daemon as a unit from the install's post-install line to the uninstall's self-removal,
// KeepAlive, RunAtLoad at the next boot, an agent in a user's manager, what the autorun list
// reports, job files others can change, and another package's /usr/bin/launchctl.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "ProductBundle.h"
#include "platform/plist/PlistFile.h"
#include "sandbox/SandboxProcess.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

const std::string kService = "com.zentu.pro.deploy.service";
const std::string kConfigdUnit = "launchd-com.zentu.pro.configd.service";
const std::string kBundle = "/Applications/Zentu.app";
const std::string kResources = kBundle + "/Contents/Resources";
const std::string kConfigdJob = "/Library/LaunchDaemons/com.zentu.pro.configd.plist";
// The lines of the self-removal after the record is gone, as the daemon runs them.
const std::vector<std::string> kSelfRemoval = {
    "/bin/launchctl remove com.zentu.pro.configd",
    "rm -f /Library/PrivilegedHelperTools/com.zentu.pro.deploy",
    "rm -f /Library/LaunchDaemons/com.zentu.pro.deploy.plist",
    "/usr/libexec/ApplicationFirewall/socketfilterfw --remove \"/Library/Application "
    "Support/Zentu/bin/zentu-gated\"",
    "/usr/libexec/ApplicationFirewall/socketfilterfw --remove \"/Library/Application "
    "Support/Zentu/bin/zentu-firewall\"",
    "/bin/sleep 1",
    "/sbin/kextunload -m com.zentu.kext.ZentuNetMonitor",
    "/sbin/kextunload -m com.zentu.kext.ZentuMonitor",
    "/bin/launchctl remove com.zentu.pro.deploy"};

std::string describe(const SandboxProcess::Output& result) {
    return "status " + std::to_string(result.status) + "\nout: " + result.output +
           "\nerr: " + result.error;
}

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
        text.pop_back();
    }
    return text;
}

bool waitFor(const std::function<bool()>& condition, std::chrono::seconds timeout = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

void writeJob(const std::string& path, const plist::Dictionary& job) {
    ASSERT_TRUE(plist::writeFileAtomically(path, plist::Value(job))) << path;
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
}

class LaunchJobsBootedTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (std::getenv("SANDBOX_SYSTEMD") == nullptr) {
            GTEST_SKIP() << "needs tools/sandbox --systemd";
        }
        // A container's policy-rc.d would forbid the package's start.
        fs::remove("/usr/sbin/policy-rc.d");
    }

    static SandboxProcess::Output run(const std::vector<std::string>& argv,
                                      const SandboxProcess::Options& options = {}) {
        return SandboxProcess::runApart(argv, options);
    }

    void installPackage() {
        // Under the sanitizers the daemon and its command lines run without the leak checker:
        // it stops a process's threads with ptrace, which the unit's confinement refuses.
        if (const char* sanitizer = std::getenv("ASAN_OPTIONS")) {
            const std::string dropIn = "/run/systemd/system/" + kService + ".d";
            fs::create_directories(dropIn);
            std::ofstream(dropIn + "/zt-test.conf")
                << "[Service]\nEnvironment=ASAN_OPTIONS=" << sanitizer << ":detect_leaks=0\n";
        }
        SandboxProcess::Options options;
        options.environment = {{"DEBIAN_FRONTEND", "noninteractive"}};
        const auto install = run({"dpkg", "-i", ZT_DEB_FILE}, options);
        ASSERT_EQ(install.status, 0) << describe(install);
    }

    static std::string property(const std::string& unit, const std::string& name) {
        return trimmed(run({"systemctl", "show", "-p", name, "--value", unit}).output);
    }

    static bool active(const std::string& unit) {
        return property(unit, "ActiveState") == "active";
    }

    static SandboxProcess::Output launchctl(const std::vector<std::string>& arguments,
                                            const SandboxProcess::Options& options = {}) {
        std::vector<std::string> argv = {"/bin/launchctl"};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return run(argv, options);
    }

    static std::vector<std::string> commandLog() {
        std::ifstream in("/run/sandbox/cmdlog");
        const std::string data{std::istreambuf_iterator<char>(in),
                               std::istreambuf_iterator<char>()};
        std::vector<std::string> lines;
        for (std::size_t start = 0, end;
             (end = data.find(std::string_view("\0\n", 2), start)) != std::string::npos;
             start = end + 2) {
            lines.push_back(data.substr(start, end - start));
        }
        return lines;
    }

    static std::string journal(const std::vector<std::string>& matches) {
        std::vector<std::string> argv = {"journalctl", "--no-pager", "-o", "cat"};
        argv.insert(argv.end(), matches.begin(), matches.end());
        return run(argv).output;
    }

    // The product's bundle, with a configuration daemon that runs until stopped and a job
    // that starts it at load and keeps it running.
    static void makeBundle() {
        productbundle::make(kBundle, 20);
        ASSERT_TRUE(plist::writeFileAtomically(
            kResources + "/com.zentu.pro.configd.plist",
            plist::Dictionary{{"Label", "com.zentu.pro.configd"},
                              {"Program", "/Library/Application Support/Zentu/bin/zentu-configd"},
                              {"RunAtLoad", true},
                              {"KeepAlive", true}}));
        std::ofstream(kResources + "/bin/zentu-configd") << "#!/bin/sh\nexec sleep infinity\n";
        ASSERT_EQ(run({"chown", "-R", "0:0", kBundle}).status, 0);
        ASSERT_EQ(::chmod((kResources + "/com.zentu.pro.configd.plist").c_str(), 0600), 0);
    }

    static uid_t makeUser(const std::string& name, uid_t uid) {
        EXPECT_EQ(run({"useradd", "-m", "-u", std::to_string(uid), name}).status, 0);
        return uid;
    }

    static SandboxProcess::Options as(uid_t uid) {
        SandboxProcess::Options options;
        options.user = &SandboxProcess::userOfIds(uid, uid);
        options.environment = {{"XDG_RUNTIME_DIR", "/run/user/" + std::to_string(uid)},
                               {"HOME", "/home/" + std::string(uid == 1234 ? "alice" : "bob")}};
        return options;
    }
};

// The post-install's "/bin/launchctl load .../com.zentu.pro.configd.plist" starts the
// configuration daemon as a unit of its own, which a restart of the deployment service does
// not touch; the uninstall's self-removal runs every line, stops the job and lets its unit
// go, and the service ends with status 0.
TEST_F(LaunchJobsBootedTest, ConfigdJobRunsSurvivesTheServiceAndGoesWithTheUninstall) {
    installPackage();
    ASSERT_TRUE(waitFor([] { return active(kService); })) << property(kService, "ActiveState");
    makeBundle();
    const auto install = run({"deployctl", "install", kBundle});
    ASSERT_EQ(install.status, 0) << describe(install);
    ASSERT_TRUE(waitFor([] { return active(kConfigdUnit); }))
        << run({"systemctl", "status", kConfigdUnit}).output << journal({"-b"});
    EXPECT_EQ(property(kConfigdUnit, "SourcePath"), kConfigdJob);
    EXPECT_EQ(property(kConfigdUnit, "MainPID"),
              trimmed(run({"pgrep", "-f", "sleep infinity"}).output));
    EXPECT_THAT(journal({"-t", "launchctl"}),
                HasSubstr("launchctl loaded com.zentu.pro.configd as " + kConfigdUnit +
                          " in the system manager"));

    const std::string configd = property(kConfigdUnit, "MainPID");
    const std::string daemon = property(kService, "MainPID");
    ASSERT_EQ(run({"systemctl", "restart", kService}).status, 0);
    ASSERT_TRUE(
        waitFor([&] { return active(kService) && property(kService, "MainPID") != daemon; }));
    EXPECT_TRUE(active(kConfigdUnit));
    EXPECT_EQ(property(kConfigdUnit, "MainPID"), configd);

    const auto uninstall = run({"deployctl", "uninstall"});
    ASSERT_EQ(uninstall.status, 0) << describe(uninstall);
    ASSERT_TRUE(waitFor([] { return property(kService, "ActiveState") == "inactive"; }));
    EXPECT_EQ(property(kService, "Result"), "success");
    EXPECT_EQ(property(kService, "ExecMainCode"), "1");  // exited
    EXPECT_EQ(property(kService, "ExecMainStatus"), "0");
    EXPECT_EQ(property(kConfigdUnit, "ActiveState"), "inactive");
    EXPECT_EQ(property(kConfigdUnit, "LoadState"), "not-found");
    EXPECT_EQ(run({"pgrep", "-f", "sleep infinity"}).status, 1);

    const auto lines = commandLog();
    const auto first = std::find(lines.begin(), lines.end(), kSelfRemoval.front());
    ASSERT_NE(first, lines.end());
    EXPECT_EQ(std::vector<std::string>(first, lines.end()), kSelfRemoval);
    // Each ended with status 0 (the firewall and kext tools are the sandbox's stubs).
    const std::string ran = journal({"MESSAGE_ID=865eb13392b54c9ea44b3125dc7d8d36"});
    for (const auto& line : kSelfRemoval) {
        EXPECT_THAT(ran, HasSubstr("command line exited with status 0: " + line + "\n"));
    }
    EXPECT_THAT(journal({"-t", "launchctl"}),
                HasSubstr("launchctl remove com.zentu.pro.deploy: the deployment service's unit "
                          "com.zentu.pro.deploy.service is left to its package; the service "
                          "ends itself"));
}

// A KeepAlive job killed with SIGKILL comes back after its ThrottleInterval; launchctl list
// shows it with its new process (whose exit status is not known yet: 0), and once unloaded
// with the signal that ended it.
TEST_F(LaunchJobsBootedTest, KeepAliveJobComesBackAfterSIGKILL) {
    installPackage();
    const std::string path = "/Library/LaunchDaemons/com.example.keepalive.plist";
    const std::string unit = "launchd-com.example.keepalive.service";
    writeJob(path, {{"Label", "com.example.keepalive"},
                    {"ProgramArguments", plist::Array{"/bin/sleep", "1000"}},
                    {"KeepAlive", true},
                    {"ThrottleInterval", 1}});
    const auto load = launchctl({"load", path});
    ASSERT_EQ(load.status, 0) << describe(load);
    ASSERT_TRUE(active(unit));
    const std::string first = property(unit, "MainPID");
    ASSERT_NE(first, "0");
    ASSERT_EQ(::kill(std::stoi(first), SIGKILL), 0);
    ASSERT_TRUE(waitFor([&] {
        const std::string now = property(unit, "MainPID");
        return active(unit) && now != "0" && now != first;
    })) << run({"systemctl", "status", unit}).output;
    EXPECT_EQ(property(unit, "NRestarts"), "1");
    const auto list = launchctl({"list"});
    EXPECT_EQ(list.status, 0) << describe(list);
    EXPECT_THAT(list.output, HasSubstr("PID\tStatus\tLabel\n" + property(unit, "MainPID") +
                                       "\t0\tcom.example.keepalive\n"));
    const auto one = launchctl({"list", "com.example.keepalive"});
    EXPECT_THAT(one.output, HasSubstr("\t\"PID\" = " + property(unit, "MainPID") + ";\n"));
    EXPECT_EQ(launchctl({"list", "com.example.none"}).status, 113);

    // unload stops it for good (KeepAlive does not bring back a job stopped on purpose).
    const auto unload = launchctl({"unload", path});
    ASSERT_EQ(unload.status, 0) << describe(unload);
    EXPECT_EQ(property(unit, "ActiveState"), "inactive");
    // Ended by the stop's SIGTERM: shown as launchd shows a signal.
    EXPECT_THAT(launchctl({"list"}).output, HasSubstr("\n-\t-15\tcom.example.keepalive\n"));
}

// A RunAtLoad job placed while the system runs is started by the next boot: a daemon-reexec
// runs the generators again, then the boot's multi-user.target starts what it wants (every
// other unit it wants masked for this boot, so that only the sandbox's own system is up).
TEST_F(LaunchJobsBootedTest, RunAtLoadJobRunsAfterAReexec) {
    installPackage();
    const std::string unit = "launchd-com.example.atload.service";
    writeJob("/Library/LaunchDaemons/com.example.atload.plist",
             {{"Label", "com.example.atload"},
              {"ProgramArguments",
               plist::Array{"/bin/sh", "-c", "touch /run/atload-ran; exec sleep 1000"}},
              {"RunAtLoad", true}});
    EXPECT_EQ(property(unit, "LoadState"), "not-found");
    ASSERT_EQ(run({"systemctl", "daemon-reexec"}).status, 0);
    ASSERT_TRUE(waitFor([&] { return property(unit, "LoadState") == "loaded"; }));
    EXPECT_THAT(property(unit, "WantedBy"), HasSubstr("multi-user.target"));
    EXPECT_FALSE(fs::exists("/run/atload-ran"));
    std::istringstream wanted(property("multi-user.target", "Wants"));
    for (std::string other; wanted >> other;) {
        if (other != unit && other != kService) {
            run({"systemctl", "mask", "--runtime", other});
        }
    }
    const auto boot = run({"systemctl", "start", "multi-user.target"});
    ASSERT_EQ(boot.status, 0) << describe(boot);
    ASSERT_TRUE(waitFor([&] { return active(unit) && fs::exists("/run/atload-ran"); }))
        << run({"systemctl", "status", unit}).output;
}

// An agent goes into the manager of the user who loads it: the post-install command as the
// logged-in user runs it, as root reaches it with asuser; a job in a folder another user can
// change is refused.
TEST_F(LaunchJobsBootedTest, AgentLoadsIntoTheUsersManager) {
    installPackage();
    const uid_t alice = makeUser("alice", 1234);
    const auto manager = run({"systemctl", "start", "user@1234.service"});
    if (manager.status != 0 ||
        !waitFor([] { return fs::exists("/run/user/1234/systemd/private"); }, 30s)) {
        GTEST_SKIP() << "the sandbox cannot run a user manager here: " << describe(manager);
    }
    const std::string agent = "/Library/LaunchAgents/com.zentu.pro.guiagent.plist";
    const std::string unit = "launchd-com.zentu.pro.guiagent.service";
    writeJob(agent, {{"Label", "com.zentu.pro.guiagent"},
                     {"ProgramArguments", plist::Array{"/bin/sleep", "1000"}},
                     {"RunAtLoad", true}});
    const auto userSystemctl = [&](std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), {"systemctl", "--user"});
        return run(arguments, as(alice));
    };
    const auto load = run({"/bin/sh", "-c", "/bin/launchctl load " + agent}, as(alice));
    ASSERT_EQ(load.status, 0) << describe(load);
    EXPECT_EQ(trimmed(userSystemctl({"is-active", unit}).output), "active");
    EXPECT_EQ(trimmed(userSystemctl({"show", "-p", "User", "--value", unit}).output), "");
    EXPECT_THAT(launchctl({"list"}, as(alice)).output, HasSubstr("\tcom.zentu.pro.guiagent\n"));

    const auto unload = launchctl({"asuser", "1234", "/bin/launchctl", "unload", agent});
    ASSERT_EQ(unload.status, 0) << describe(unload);
    EXPECT_EQ(trimmed(userSystemctl({"is-active", unit}).output), "inactive");

    // The user's own agents load too; one that another user could change does not.
    const std::string own = "/home/alice/Library/LaunchAgents";
    ASSERT_EQ(
        run({"install", "-d", "-o", "alice", "-g", "alice", "/home/alice/Library", own}).status, 0);
    writeJob(own + "/com.example.own.plist",
             {{"Label", "com.example.own"},
              {"ProgramArguments", plist::Array{"/bin/sleep", "1000"}},
              {"RunAtLoad", true}});
    ASSERT_EQ(::chown((own + "/com.example.own.plist").c_str(), alice, alice), 0);
    const auto ownLoad = launchctl({"load", own + "/com.example.own.plist"}, as(alice));
    EXPECT_EQ(ownLoad.status, 0) << describe(ownLoad);
    EXPECT_EQ(trimmed(userSystemctl({"is-active", "launchd-com.example.own.service"}).output),
              "active");
    makeUser("bob", 1235);
    ASSERT_EQ(::chown((own + "/com.example.own.plist").c_str(), 1235, 1235), 0);
    const auto refused = launchctl({"load", own + "/com.example.own.plist"}, as(alice));
    EXPECT_EQ(refused.status, 1);
    EXPECT_THAT(refused.error, HasSubstr("the file belongs to uid 1235"));
}

// The autorun list holds what systemd starts on its own: an enabled unit's program (asked of
// the running manager, which expands its specifiers), an enabled user unit's and an autostart
// entry's; a disabled unit and a hidden entry stay out.
TEST_F(LaunchJobsBootedTest, AutorunListHoldsWhatSystemdStarts) {
    installPackage();
    const auto unit = [](const std::string& path, const std::string& program,
                         const std::string& install) {
        std::ofstream(path) << "[Service]\nExecStart=" << program << " --serve\n\n[Install]\n"
                            << install << "\n";
    };
    unit("/etc/systemd/system/zt-enabled.service", "/usr/local/bin/zt-enabled-program",
         "WantedBy=multi-user.target");
    unit("/etc/systemd/system/zt-disabled.service", "/usr/local/bin/zt-disabled-program",
         "WantedBy=multi-user.target");
    // Only the manager expands a specifier: this one's program shows it was asked.
    unit("/etc/systemd/system/zt-asked.service", "/usr/local/bin/%N-program",
         "WantedBy=multi-user.target");
    ASSERT_EQ(run({"systemctl", "enable", "zt-enabled.service", "zt-asked.service"}).status, 0);
    // A template counts through its instances.
    std::ofstream("/usr/local/bin/zt-instance-program") << "#!/bin/sh\nexec sleep 1000\n";
    ASSERT_EQ(::chmod("/usr/local/bin/zt-instance-program", 0755), 0);
    unit("/etc/systemd/system/zt-instance@.service", "/usr/local/bin/zt-instance-program %i",
         "WantedBy=multi-user.target");
    ASSERT_EQ(run({"systemctl", "enable", "--now", "zt-instance@one.service"}).status, 0);
    makeUser("alice", 1234);
    const std::string user = "/home/alice/.config/systemd/user";
    fs::create_directories(user + "/default.target.wants");
    unit(user + "/zt-user.service", "/home/alice/bin/zt-user-program", "WantedBy=default.target");
    fs::create_symlink(user + "/zt-user.service", user + "/default.target.wants/zt-user.service");
    fs::create_directories("/etc/xdg/autostart");
    std::ofstream("/etc/xdg/autostart/zt-entry.desktop")
        << "[Desktop Entry]\nType=Application\nName=Entry\nExec=/usr/local/bin/zt-entry %U\n";
    fs::create_directories("/home/alice/.config/autostart");
    std::ofstream("/home/alice/.config/autostart/zt-hidden.desktop")
        << "[Desktop Entry]\nType=Application\nExec=/usr/local/bin/zt-hidden\nHidden=true\n";
    ASSERT_EQ(run({"chown", "-R", "alice:alice", "/home/alice"}).status, 0);
    writeJob("/Library/LaunchDaemons/com.example.listed.plist",
             {{"Label", "com.example.listed"}, {"Program", "/usr/local/bin/zt-launchd-program"}});

    const auto list = run({"deployctl", "autorun"});
    ASSERT_EQ(list.status, 0) << describe(list);
    for (const char* program :
         {"/usr/local/bin/zt-enabled-program", "/usr/local/bin/zt-asked-program",
          "/usr/local/bin/zt-instance-program", "/home/alice/bin/zt-user-program",
          "/usr/local/bin/zt-entry", "/usr/local/bin/zt-launchd-program",
          "/Library/PrivilegedHelperTools/com.zentu.pro.deploy"}) {
        EXPECT_THAT(list.output, HasSubstr(std::string(program) + "\n")) << list.output;
    }
    EXPECT_THAT(list.output, Not(HasSubstr("zt-disabled-program")));
    EXPECT_THAT(list.output, Not(HasSubstr("zt-hidden")));
}

// A job file in a folder a user can change, or one a user owns, never becomes a system unit:
// neither at a reload nor through launchctl, which says why.
TEST_F(LaunchJobsBootedTest, JobsOthersCanChangeNeverBecomeSystemUnits) {
    installPackage();
    makeUser("bob", 1235);
    const std::string folder = "/Library/LaunchDaemons";
    writeJob(folder + "/com.example.owned.plist",
             {{"Label", "com.example.owned"}, {"Program", "/bin/sleep"}, {"RunAtLoad", true}});
    ASSERT_EQ(::chown((folder + "/com.example.owned.plist").c_str(), 1235, 1235), 0);
    writeJob(folder + "/com.example.shared.plist",
             {{"Label", "com.example.shared"}, {"Program", "/bin/sleep"}, {"RunAtLoad", true}});
    ASSERT_EQ(run({"systemctl", "daemon-reload"}).status, 0);
    EXPECT_EQ(property("launchd-com.example.owned.service", "LoadState"), "not-found");
    EXPECT_EQ(property("launchd-com.example.shared.service", "LoadState"), "loaded");

    ASSERT_EQ(::chown(folder.c_str(), 0, 1235), 0);
    ASSERT_EQ(::chmod(folder.c_str(), 0775), 0);
    ASSERT_EQ(run({"systemctl", "daemon-reload"}).status, 0);
    EXPECT_EQ(property("launchd-com.example.shared.service", "LoadState"), "not-found");
    const auto load = launchctl({"load", folder + "/com.example.shared.plist"});
    EXPECT_EQ(load.status, 1);
    EXPECT_THAT(load.error,
                HasSubstr("the folder /Library/LaunchDaemons can be written by group 1235"));
    EXPECT_EQ(property("launchd-com.example.shared.service", "ActiveState"), "inactive");
}

// Where another package owns /usr/bin/launchctl, the package leaves it alone and the
// deployment service and its command lines still find this package's at /bin/launchctl.
TEST_F(LaunchJobsBootedTest, AnotherPackagesLaunchctlLeavesTheServiceOurs) {
    const std::string other = "/run/other-launchctl";
    fs::create_directories(other + "/DEBIAN");
    fs::create_directories(other + "/usr/bin");
    std::ofstream(other + "/DEBIAN/control")
        << "Package: other-launchctl\nVersion: 1\nArchitecture: all\nMaintainer: Other "
           "<other@example.invalid>\nDescription: another launchctl\n";
    std::ofstream(other + "/usr/bin/launchctl") << "#!/bin/sh\necho other launchctl\n";
    ASSERT_EQ(::chmod((other + "/usr/bin/launchctl").c_str(), 0755), 0);
    ASSERT_EQ(run({"dpkg-deb", "--root-owner-group", "-b", other, "/run/other.deb"}).status, 0);
    ASSERT_EQ(run({"dpkg", "-i", "/run/other.deb"}).status, 0);
    installPackage();
    EXPECT_EQ(run({"dpkg-query", "-S", "/usr/bin/launchctl"}).output,
              "other-launchctl: /usr/bin/launchctl\n");
    EXPECT_EQ(run({"/usr/bin/launchctl"}).output, "other launchctl\n");
    ASSERT_TRUE(waitFor([] { return active(kService); }));
    EXPECT_THAT(run({"systemctl", "cat", kService}).output,
                HasSubstr("BindReadOnlyPaths=/usr/bin/zentu-launchctl:/bin/launchctl"));
    const std::string pid = property(kService, "MainPID");
    const auto inside =
        run({"nsenter", "-t", pid, "-m", "cmp", "/bin/launchctl", "/usr/bin/zentu-launchctl"});
    EXPECT_EQ(inside.status, 0) << describe(inside);
    // The post-install's line, in the unit it runs in, loads the configuration daemon.
    makeBundle();
    const auto install = run({"deployctl", "install", kBundle});
    ASSERT_EQ(install.status, 0) << describe(install);
    ASSERT_TRUE(waitFor([] { return active(kConfigdUnit); })) << journal({"-b"});
    EXPECT_THAT(journal({"-b", "-t", "systemd"}),
                HasSubstr(".service - com.zentu.pro.deploy: /bin/launchctl load " + kConfigdJob));
    EXPECT_THAT(journal({"-b", "-t", "systemd"}),
                HasSubstr("Started com.zentu.pro.deploy-command-"));
    // What the README tells a user to run instead.
    EXPECT_EQ(run({"zentu-launchctl", "help"}).status, 0);
}

}  // namespace
