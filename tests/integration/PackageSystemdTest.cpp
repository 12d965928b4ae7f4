// The Debian package in a booted system (tools/sandbox --systemd --bare): the distribution's
// systemd with its journal, system bus and polkit, on a root that holds only what Debian put
// there. apt installs the built package, systemd runs the daemon under the unit exactly as
// it ships, and apt removes and purges it again. One boot serves every test; each starts and
// ends with the package and the product gone.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>

#include "BootedSystem.h"
#include "PackageListing.h"
#include "ProductBundle.h"
#include "platform/base/AuditTrail.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using booted::ChildResult;
using booted::describe;
using booted::Entry;
using booted::property;
using booted::run;
using booted::sh;
using booted::waitFor;

const std::string kDeb = ZT_DEB_FILE;
const std::string kNextDeb = ZT_NEXT_DEB_FILE;
const std::string kPackage = "com.zentu.pro.deploy";
const std::string kUnit = "com.zentu.pro.deploy.service";
const std::string kDaemon = "/Library/PrivilegedHelperTools/com.zentu.pro.deploy";
const std::string kBundle = "/Applications/Zentu.app";
const std::string kAppSupport = "/Library/Application Support/Zentu";
const std::string kGatedPidFile = "/run/zentu-gated.pid";
const std::string kDropIn = "/run/systemd/system/com.zentu.pro.deploy.service.d";
// The folders the package owns so that a first install works on a stock root.
const std::vector<std::string> kOwnedFolders = {"/Library/Application Support",
                                                "/Library/LaunchDaemons", "/Library/LaunchAgents"};

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool exists(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

std::string packageStatus() {
    const auto query = run({"dpkg-query", "-W", "-f=${Status}", kPackage});
    return query.status == 0 ? query.output : std::string("not-installed");
}

pid_t mainPid() {
    const std::string pid = property(kUnit, "MainPID");
    return pid.empty() ? 0 : std::stoi(pid);
}

std::string activeState() {
    return property(kUnit, "ActiveState");
}

// The pid of the process that owns the service's bus name, or 0.
pid_t nameOwner() {
    const auto pid =
        run({"busctl", "--system", "call", "org.freedesktop.DBus", "/org/freedesktop/DBus",
             "org.freedesktop.DBus", "GetConnectionUnixProcessID", "s", kPackage});
    return pid.status == 0 && pid.output.starts_with("u ") ? std::stoi(pid.output.substr(2)) : 0;
}

// Whether pid runs the executable now at the daemon's path (not one an upgrade replaced).
bool runsInstalledDaemon(pid_t pid) {
    const std::string exe = "/proc/" + std::to_string(pid) + "/exe";
    struct stat running {};
    struct stat installedFile {};
    return ::stat(exe.c_str(), &running) == 0 && ::stat(kDaemon.c_str(), &installedFile) == 0 &&
           running.st_ino == installedFile.st_ino && running.st_dev == installedFile.st_dev;
}

std::string unifiedCgroup(pid_t pid) {
    const std::string all = readFile("/proc/" + std::to_string(pid) + "/cgroup");
    const std::size_t at = all.find("0::");
    return at == std::string::npos ? std::string()
                                   : all.substr(at + 3, all.find('\n', at) - at - 3);
}

// The paths the package holds, as dpkg-deb lists them, without "./" and trailing "/".
std::vector<std::string> packagePaths() {
    return packagePathsOf(sh("dpkg-deb --fsys-tarfile '" + kDeb + "' | tar -t").output);
}

// A listening socket at path, for the broker to connect to; closed when it goes.
class ListeningSocket {
  public:
    explicit ListeningSocket(const std::string& path)
        : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        ::unlink(path.c_str());
        listening_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                     ::listen(fd_, 8) == 0;
    }
    ~ListeningSocket() { ::close(fd_); }
    ListeningSocket(const ListeningSocket&) = delete;
    ListeningSocket& operator=(const ListeningSocket&) = delete;
    bool listening() const { return listening_; }

  private:
    int fd_;
    bool listening_ = false;
};

class BootedPackageTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (const std::string why = booted::unavailable(true); !why.empty()) {
            GTEST_SKIP() << why;
        }
        ASSERT_TRUE(fs::exists(kDeb)) << kDeb << " was not built";
        // A container's policy-rc.d forbids every start (the sandbox's copy; the host keeps
        // its own). man-db's trigger is left out: it takes seconds and tells nothing here.
        fs::remove("/usr/sbin/policy-rc.d");
        fs::remove("/var/lib/man-db/auto-update");
        clean();
    }

    void TearDown() override {
        if (booted::unavailable(true).empty()) {
            clean();
        }
    }

    // No package, no product, no drop-in, no leftover of the gate daemon's stand-in.
    static void clean() {
        if (fs::exists(kDropIn)) {
            fs::remove_all(kDropIn);
            run({"systemctl", "daemon-reload"});
        }
        if (packageStatus() != "not-installed") {
            run({"dpkg", "--purge", "--force-all", kPackage});
        }
        if (const std::string pid = readFile(kGatedPidFile); !pid.empty()) {
            ::kill(std::stoi(pid), SIGKILL);
            fs::remove(kGatedPidFile);
        }
        for (const std::string& path :
             {kAppSupport, std::string("/Library"), kBundle, std::string("/Volumes"),
              std::string("/Users"), std::string("/Applications")}) {
            fs::remove_all(path);
        }
        run({"systemctl", "reset-failed"});
    }

    static ChildResult apt(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), {"apt-get", "-y", "-q"});
        return run(arguments);
    }

    // Installs the package with apt and waits for the service that postinst started.
    static void install(const std::string& deb = kDeb) {
        const auto result = apt({"install", deb});
        ASSERT_EQ(result.status, 0) << describe(result);
        ASSERT_TRUE(waitFor([] { return activeState() == "active"; })) << activeState();
    }

    // The fixture bundle, its gate daemon leaving a process running, installed through the
    // daemon; the pid deployctl ran under.
    static pid_t installProduct() {
        productbundle::Options bundle;
        bundle.bulkFiles = 100;
        // The gate daemon leaves a process running, as the real one does, and says its pid.
        bundle.extra = [](const std::string& resources) {
            productbundle::writeFile(resources + "/bin/zentu-gated",
                                     "#!/bin/sh\nsh -c 'echo $$ > \"" + kGatedPidFile +
                                         "\"; exec sleep 100000' </dev/null >/dev/null 2>&1 &\n"
                                         "exit 0\n",
                                     0700);
        };
        productbundle::make(kBundle, bundle);
        const auto result = sh("echo $$; exec deployctl --no-progress install " + kBundle);
        EXPECT_EQ(result.status, 0) << describe(result);
        EXPECT_NE(result.output.find("100% done in "), std::string::npos) << result.output;
        // The post-install's command lines follow the run's end on the daemon's main loop:
        // this call is answered once they have all run.
        EXPECT_EQ(run({"deployctl", "status"}).status, 0);
        return result.output.empty() ? 0 : std::stoi(result.output);
    }

    // Drops settings into the unit beside the packaged file (the test's own, in /run). Under
    // the sanitizers the daemon runs without the leak checker: it stops the process's threads
    // with ptrace, which the unit's system-call filter refuses.
    static void dropIn(const std::string& settings) {
        const char* sanitizer = std::getenv("ASAN_OPTIONS");
        if (settings.empty() && sanitizer == nullptr) {
            return;
        }
        fs::create_directories(kDropIn);
        std::ofstream file(kDropIn + "/zt-test.conf");
        file << "[Service]\n" << settings;
        if (sanitizer != nullptr) {
            file << "Environment=ASAN_OPTIONS=" << sanitizer << ":detect_leaks=0\n";
        }
        file.close();
        ASSERT_EQ(run({"systemctl", "daemon-reload"}).status, 0);
    }

    // The unit as it ships (but for the sanitizers' settings).
    static void allowSanitizers() { dropIn(""); }
};

// The first install on a stock root, the unit's start, stop, restart, activation by the
// first call, readiness and status, and what systemd does when the daemon dies or stalls.
TEST_F(BootedPackageTest, TheUnitStartsStopsActivatesAndRecovers) {
    for (const auto& folder : kOwnedFolders) {
        ASSERT_FALSE(exists(folder)) << "the root is not a stock one";
    }
    allowSanitizers();
    install();
    for (const auto& folder : kOwnedFolders) {
        const auto owner = run({"dpkg", "-S", folder});
        EXPECT_EQ(owner.output, kPackage + ": " + folder + "\n") << describe(owner);
    }
    EXPECT_EQ(property(kUnit, "Type"), "notify");
    EXPECT_EQ(property(kUnit, "StatusText"), "Waiting for requests");
    EXPECT_EQ(property(kUnit, "WatchdogUSec"), "3min");
    // Ready only once the name is owned: the main pid owns it.
    EXPECT_EQ(nameOwner(), mainPid());

    // Stop, then the first call starts it through bus activation.
    ASSERT_EQ(run({"systemctl", "stop", kUnit}).status, 0);
    EXPECT_EQ(activeState(), "inactive");
    EXPECT_EQ(nameOwner(), 0);
    const auto status = run({"deployctl", "status"});
    EXPECT_EQ(status.status, 0) << describe(status);
    EXPECT_EQ(activeState(), "active");
    EXPECT_EQ(nameOwner(), mainPid());
    EXPECT_TRUE(runsInstalledDaemon(mainPid()));

    const pid_t before = mainPid();
    ASSERT_EQ(run({"systemctl", "restart", kUnit}).status, 0);
    EXPECT_EQ(activeState(), "active");
    EXPECT_NE(mainPid(), before);
    ASSERT_EQ(run({"systemctl", "stop", kUnit}).status, 0);
    ASSERT_EQ(run({"systemctl", "start", kUnit}).status, 0);
    EXPECT_EQ(activeState(), "active");

    // Killed: Restart= brings it back. Terminated: it ends with 0 and stays stopped.
    const pid_t killed = mainPid();
    ASSERT_EQ(run({"systemctl", "kill", "-s", "KILL", kUnit}).status, 0);
    EXPECT_TRUE(waitFor([&] {
        return activeState() == "active" && mainPid() != killed && mainPid() != 0;
    })) << activeState();
    EXPECT_EQ(property(kUnit, "NRestarts"), "1");
    ASSERT_EQ(run({"systemctl", "kill", "-s", "TERM", kUnit}).status, 0);
    ASSERT_TRUE(
        waitFor([] { return activeState() != "active" && activeState() != "deactivating"; }));
    EXPECT_EQ(activeState(), "inactive");
    EXPECT_EQ(property(kUnit, "SubState"), "dead");  // not "auto-restart"
    EXPECT_EQ(property(kUnit, "Result"), "success");

    // A main loop that stops turning: the watchdog ends the daemon, and it is started again.
    dropIn("WatchdogSec=2s\nEnvironment=ZT_TEST_STALL_MAIN_LOOP_MS=300\n");
    ASSERT_EQ(run({"systemctl", "start", kUnit}).status, 0);
    const pid_t stalled = mainPid();
    EXPECT_TRUE(waitFor([&] {
        const auto log = run({"journalctl", "-b", "-u", kUnit, "-o", "cat", "--no-pager"});
        return log.output.find(kUnit + ": Failed with result 'watchdog'.") != std::string::npos;
    }));
    EXPECT_TRUE(waitFor([&] { return mainPid() != stalled && mainPid() != 0; }));
    EXPECT_EQ(property(kUnit, "NRestarts"), "1");  // counted afresh since the start above
}

// The daemon's work under the hardened unit as it ships: an install, its command lines in
// units of their own, the audit trail in the journal, kext status, the autorun list, the
// broker, placement, the Trash observer on a loop volume, and the uninstall that removes the
// daemon itself; a reinstall brings it back.
TEST_F(BootedPackageTest, TheDaemonDoesItsWorkUnderTheUnit) {
    allowSanitizers();
    install();
    fs::create_directories("/Applications");
    const pid_t caller = installProduct();
    const pid_t daemon = mainPid();
    EXPECT_TRUE(fs::exists(kAppSupport + "/bin/zentu-configd"));
    EXPECT_EQ(property(kUnit, "StatusText"), "Waiting for requests");

    // The audit trail: the install with the caller's fields, each command line with its end.
    const std::string byDaemon = "_PID=" + std::to_string(daemon);
    auto installs = booted::journal({"MESSAGE_ID=" + std::string(audit::kInstall), byDaemon});
    ASSERT_EQ(installs.size(), 1u);
    EXPECT_EQ(installs[0]["PRIORITY"], "5");
    EXPECT_EQ(installs[0]["OPERATION"], "install");
    EXPECT_EQ(installs[0]["TARGET"], kBundle);
    EXPECT_EQ(installs[0]["OUTCOME"], "started");
    EXPECT_EQ(installs[0]["CALLER_UID"], "0");
    EXPECT_EQ(installs[0]["CALLER_PID"], std::to_string(caller));
    EXPECT_TRUE(installs[0]["CALLER_BUS_NAME"].starts_with(":1."))
        << installs[0]["CALLER_BUS_NAME"];
    EXPECT_EQ(installs[0]["_SYSTEMD_UNIT"], kUnit);
    const auto lines =
        booted::journal({"MESSAGE_ID=" + std::string(audit::kCommandLine), byDaemon});
    std::map<std::string, std::string> exits;
    for (auto entry : lines) {
        exits[entry["TARGET"]] = entry["EXIT_STATUS"];
    }
    const std::string gated = "\"/Library/Application Support/Zentu/bin/zentu-gated\" >> /dev/zero";
    EXPECT_EQ(exits[gated], "0");
    // A stock Debian has none of the product's macOS tools but the package's launchctl, which
    // refuses the fixture's job file: it is no property list.
    EXPECT_EQ(exits["/usr/libexec/ApplicationFirewall/socketfilterfw --add \"/Library/"
                    "Application Support/Zentu/bin/zentu-firewall\""],
              "127");
    EXPECT_EQ(exits["/bin/launchctl load /Library/LaunchDaemons/com.zentu.pro.configd.plist"], "1");
    for (const auto& entry : lines) {
        EXPECT_EQ(entry.at("PRIORITY"), entry.at("EXIT_STATUS") == "0" ? "6" : "4");
        EXPECT_EQ(entry.at("OPERATION"), "command line");
    }
    // Every line the daemon logged (besides its audit entries) is in the journal once: not
    // once from the system log and again from standard error.
    std::map<std::string, int> said;
    for (auto entry : booted::journal({byDaemon})) {
        if (!entry.contains("MESSAGE_ID")) {
            ++said[entry["MESSAGE"]];
        }
    }
    EXPECT_EQ(said["Execution path: " + kDaemon], 1);
    for (const auto& [message, count] : said) {
        EXPECT_EQ(count, 1) << message;
    }

    // What the gate daemon left running is in a unit of its own, unconfined, and outlives
    // the service's restart.
    ASSERT_TRUE(waitFor([] { return !readFile(kGatedPidFile).empty(); }));
    const pid_t gatePid = std::stoi(readFile(kGatedPidFile));
    const std::string gateGroup = unifiedCgroup(gatePid);
    EXPECT_TRUE(gateGroup.starts_with("/system.slice/com.zentu.pro.deploy-command-")) << gateGroup;
    EXPECT_NE(gateGroup, unifiedCgroup(daemon));
    const std::string gateStatus = readFile("/proc/" + std::to_string(gatePid) + "/status");
    EXPECT_NE(gateStatus.find("NoNewPrivs:\t0\n"), std::string::npos) << gateStatus;
    EXPECT_EQ(readFile("/proc/" + std::to_string(gatePid) + "/environ").find("NOTIFY_SOCKET"),
              std::string::npos);
    ASSERT_EQ(run({"systemctl", "restart", kUnit}).status, 0);
    EXPECT_EQ(::kill(gatePid, 0), 0) << "the gate daemon went with the service";
    const std::string gateUnit = gateGroup.substr(std::string("/system.slice/").size());
    EXPECT_NE(run({"systemctl", "status", "--no-pager", gateUnit}).output.find("sleep 100000"),
              std::string::npos);

    // Kext status, the autorun list, the broker.
    EXPECT_EQ(run({"deployctl", "kext-allowed", "com.zentu.kext.ZentuMonitor"}).output, "yes\n");
    EXPECT_EQ(run({"deployctl", "kext-registered", "com.zentu.kext.Other"}).output, "no\n");
    std::ofstream("/Library/LaunchDaemons/com.example.tool.plist")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
           "<key>Label</key><string>com.example.tool</string>"
           "<key>Program</key><string>/usr/local/bin/example-tool</string></dict></plist>\n";
    const auto autorun = run({"deployctl", "autorun"});
    EXPECT_NE(autorun.output.find("/usr/local/bin/example-tool\n"), std::string::npos)
        << describe(autorun);
    ListeningSocket target("/run/zt-broker-target");
    ASSERT_TRUE(target.listening());
    const auto brokered = run({"deployctl", "socket", "/run/zt-broker-target"});
    EXPECT_EQ(brokered.status, 0) << describe(brokered);
    EXPECT_TRUE(brokered.output.starts_with("connected to /run/zt-broker-target"))
        << brokered.output;
    EXPECT_EQ(booted::journal({"MESSAGE_ID=" + std::string(audit::kBrokerConnection),
                               "OUTCOME=handed-out", "_PID=" + std::to_string(mainPid())})
                  .size(),
              1u);

    // A volume on a loop device: the Trash observer sees the application in its Trash, and
    // placement copies it from there as from a disk image and moves it out of the Trash.
    const auto image =
        sh("truncate -s 16M /run/zt-volume.img && mkfs.ext4 -q /run/zt-volume.img && "
           "losetup -f --show /run/zt-volume.img");
    if (image.status != 0) {
        ADD_FAILURE() << "no loop device: " << describe(image);
    } else {
        const std::string device = booted::trimmed(image.output);
        fs::create_directories("/Volumes/Disk");
        ASSERT_EQ(run({"mount", device, "/Volumes/Disk"}).status, 0);
        const std::string trashed = "/Volumes/Disk/.Trashes/0/Zentu.app";
        fs::create_directories(trashed + "/Contents");
        std::ofstream(trashed + "/Contents/Info.plist")
            << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
               "<key>CFBundleIdentifier</key><string>com.zentu.Zentu4Mac</string></dict></plist>\n";
        EXPECT_TRUE(waitFor([&] {
            return run({"deployctl", "trash"}).output.find(trashed + "\n") != std::string::npos;
        }));
        fs::create_directories("/Applications/Copied");
        EXPECT_EQ(run({"deployctl", "copy-from-dmg", trashed, "/Applications/Copied"}).status, 0);
        EXPECT_TRUE(fs::exists("/Applications/Copied/Zentu.app/Contents/Info.plist"));
        fs::create_directories("/Applications/Restored");
        EXPECT_EQ(run({"deployctl", "move-from-trash", trashed, "/Applications/Restored"}).status,
                  0);
        EXPECT_FALSE(exists(trashed));
        EXPECT_EQ(run({"deployctl", "remove", "/Applications/Restored/Zentu.app"}).status, 0);
        EXPECT_FALSE(exists("/Applications/Restored/Zentu.app"));
        run({"umount", "/Volumes/Disk"});
        run({"losetup", "-d", device});
    }

    // The uninstall removes the product, then the daemon itself; the unit stays stopped.
    const auto uninstall = run({"deployctl", "--no-progress", "uninstall"});
    ASSERT_EQ(uninstall.status, 0) << describe(uninstall);
    ASSERT_TRUE(waitFor([] { return activeState() == "inactive"; })) << activeState();
    EXPECT_EQ(property(kUnit, "SubState"), "dead");
    EXPECT_FALSE(exists(kDaemon));
    EXPECT_FALSE(exists(kAppSupport + "/bin"));
    EXPECT_EQ(run({"dpkg", "-V", kPackage}).output, "missing     " + kDaemon + "\n");
    // A reinstall brings it back whole, and the bus starts it again.
    const auto reinstall = apt({"install", "--reinstall", kDeb});
    ASSERT_EQ(reinstall.status, 0) << describe(reinstall);
    EXPECT_EQ(run({"dpkg", "-V", kPackage}).output, "");
    EXPECT_EQ(run({"deployctl", "status"}).status, 0);
    EXPECT_EQ(activeState(), "active");
}

// An upgrade with the service running leaves the new binary running.
TEST_F(BootedPackageTest, AnUpgradeLeavesTheNewBinaryRunning) {
    allowSanitizers();
    install();
    const pid_t first = mainPid();
    ASSERT_TRUE(runsInstalledDaemon(first));
    const auto upgrade = apt({"install", kNextDeb});
    ASSERT_EQ(upgrade.status, 0) << describe(upgrade);
    EXPECT_EQ(run({"dpkg-query", "-W", "-f=${Version}", kPackage}).output,
              std::string(ZT_NEXT_PACKAGE_VERSION));
    EXPECT_EQ(activeState(), "active");
    const pid_t second = mainPid();
    EXPECT_NE(second, first);
    EXPECT_TRUE(runsInstalledDaemon(second));
    EXPECT_EQ(nameOwner(), second);
}

// A removal keeps the product and says so; a purge, by dpkg or apt, removes the product
// through the daemon first and leaves no file of either. Purging a package removed earlier
// cannot remove the product and says so; installing it again and purging does.
TEST_F(BootedPackageTest, RemovalKeepsTheProductAndAPurgeRemovesEverything) {
    // The package's own paths: what it holds and the root did not have before.
    std::vector<std::string> paths;
    for (const auto& path : packagePaths()) {
        if (!exists(path)) {
            paths.push_back(path);
        }
    }
    ASSERT_FALSE(paths.empty());
    const std::vector<std::string> productFiles = {
        kAppSupport + "/bin/zentu-configd", kAppSupport + "/install.plist",
        "/Library/LaunchDaemons/com.zentu.pro.configd.plist"};
    // A purge leaves nothing: the product's uninstall keeps its own configuration (zentu.ini,
    // keys) and the purge removes that too, and the package's folders go with it when empty.
    const auto nothingLeft = [&](const std::string& how) {
        SCOPED_TRACE(how);
        EXPECT_EQ(packageStatus(), "not-installed");
        for (const auto& path : paths) {
            EXPECT_FALSE(exists(path)) << path << " is left behind";
        }
        std::set<std::string> left;
        if (exists("/Library")) {
            for (const auto& entry : fs::recursive_directory_iterator("/Library")) {
                left.insert(entry.path().string());
            }
        }
        EXPECT_EQ(left, std::set<std::string>{});
        for (const auto& path : productFiles) {
            EXPECT_FALSE(exists(path)) << path << " is left behind";
        }
        EXPECT_EQ(property(kUnit, "LoadState"), "not-found");
        EXPECT_FALSE(exists("/etc/systemd/system/multi-user.target.wants/" + kUnit));
        EXPECT_FALSE(exists("/var/lib/systemd/deb-systemd-helper-enabled/" + kUnit + ".dsh-also"));
    };
    const std::string removing = kPackage + ": removing the Zentu product (deployctl uninstall)\n";

    for (const std::vector<std::string>& purge :
         {std::vector<std::string>{"dpkg", "--purge", kPackage},
          std::vector<std::string>{"apt-get", "-y", "-q", "purge", kPackage},
          std::vector<std::string>{"apt-get", "-y", "-q", "remove", "--purge", kPackage}}) {
        const std::string how = purge[0] + " " + purge[purge.size() - 2];
        SCOPED_TRACE(how);
        allowSanitizers();
        install();
        installProduct();
        const auto result = run(purge);
        ASSERT_EQ(result.status, 0) << describe(result);
        EXPECT_NE(result.output.find(removing), std::string::npos) << result.output;
        nothingLeft(how);
        clean();
    }

    allowSanitizers();
    install();
    installProduct();
    const auto remove = apt({"remove", kPackage});
    ASSERT_EQ(remove.status, 0) << describe(remove);
    EXPECT_NE(remove.output.find(kPackage +
                                 ": the Zentu product stays installed; to remove it too, "
                                 "purge the package instead (\"apt purge " +
                                 kPackage + "\") or run \"deployctl uninstall\" first\n"),
              std::string::npos)
        << remove.output;
    EXPECT_EQ(activeState(), "inactive");
    EXPECT_FALSE(exists(kDaemon));
    for (const auto& path : productFiles) {
        EXPECT_TRUE(exists(path)) << path;
    }
    EXPECT_EQ(packageStatus(), "deinstall ok config-files");
    const auto late = apt({"purge", kPackage});
    ASSERT_EQ(late.status, 0) << describe(late);
    EXPECT_NE((late.output + late.error)
                  .find(kPackage + ": the Zentu product is still installed; install the package "
                                   "again and purge it to remove the product\n"),
              std::string::npos)
        << describe(late);
    EXPECT_TRUE(exists(productFiles[0]));

    allowSanitizers();
    install();
    const auto again = apt({"purge", kPackage});
    ASSERT_EQ(again.status, 0) << describe(again);
    EXPECT_NE(again.output.find(removing), std::string::npos) << again.output;
    nothingLeft("installed again and purged");
}

// Without journald the audit trail goes to the system log, one line an entry with its
// MESSAGE_ID. The journal comes back afterwards, for the other tests.
TEST_F(BootedPackageTest, WithoutJournaldTheAuditTrailGoesToTheSystemLog) {
    allowSanitizers();
    install();
    const std::vector<std::string> journald = {
        "systemd-journald.socket", "systemd-journald-dev-log.socket",
        "systemd-journald-audit.socket", "systemd-journald.service"};
    std::vector<std::string> stop = {"systemctl", "stop"};
    stop.insert(stop.end(), journald.begin(), journald.end());
    ASSERT_EQ(run(stop).status, 0);
    // A listener of our own at /dev/log, recording each entry on a line.
    const std::string recorded = "/run/zt-syslog";
    fs::remove("/dev/log");
    const auto listener =
        sh("python3 -c 'import socket\n"
           "s=socket.socket(socket.AF_UNIX,socket.SOCK_DGRAM); s.bind(\"/dev/log\")\n"
           "print(\"ready\",flush=True)\n"
           "out=open(\"" +
           recorded +
           "\",\"ab\",0)\n"
           "while True: out.write(s.recv(65536)+b\"\\n\")' >/run/zt-syslog.ready 2>&1 & echo $!");
    ASSERT_EQ(listener.status, 0) << describe(listener);
    const pid_t listenerPid = std::stoi(listener.output);
    ASSERT_TRUE(waitFor([] { return readFile("/run/zt-syslog.ready") == "ready\n"; }));
    // A refused install: the service answers, its audit entry has no journal to go to.
    ASSERT_EQ(run({"systemctl", "restart", kUnit}).status, 0);
    const auto refused =
        run({"gdbus", "call", "--system", "--dest", kPackage, "--object-path",
             "/com/zentu/pro/deploy", "--method", "com.zentu.pro.deploy.IDeployTool.install",
             "[byte 1, 2]", "false", kBundle, "1"});
    EXPECT_EQ(refused.output, "(false,)\n") << describe(refused);
    EXPECT_TRUE(waitFor([&] {
        return readFile(recorded).find("[MESSAGE_ID=" + std::string(audit::kInstall) + " ") !=
               std::string::npos;
    })) << readFile(recorded);
    const std::string line = readFile(recorded);
    EXPECT_NE(line.find(" com.zentu.pro.deploy: install of " + std::string(kBundle) +
                        " refused for uid 0: "),
              std::string::npos)
        << line;
    EXPECT_NE(line.find("OUTCOME=\"refused\" REASON="), std::string::npos) << line;

    ::kill(listenerPid, SIGTERM);
    fs::remove("/dev/log");
    std::vector<std::string> start = {"systemctl", "start"};
    start.insert(start.end(), journald.begin(), journald.end());
    EXPECT_EQ(run(start).status, 0);
    EXPECT_TRUE(waitFor([] { return exists("/dev/log"); }));
}

}  // namespace
