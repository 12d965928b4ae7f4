// The Debian package as an administrator meets it, in the sandbox (whose root is a
// throw-away overlay, so dpkg's database and / never reach the host): dpkg -i, the
// installed daemon and deployctl at work, an upgrade, the daemon's removal of itself and
// what dpkg -V says then, a reinstall, dpkg -r and dpkg -P. The hardened unit is rated by
// systemd-analyze, and the daemon does its work under the unit's capability bounding set.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "PackageListing.h"
#include "ProductBundle.h"
#include "sandbox/SandboxLog.h"
#include "sandbox/SandboxProcess.h"

namespace {

using SandboxProcess::runApart;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kDeb = ZT_DEB_FILE;
const std::string kNextDeb = ZT_NEXT_DEB_FILE;
const std::string kPackage = "com.zentu.pro.deploy";
const std::string kDaemon = "/Library/PrivilegedHelperTools/com.zentu.pro.deploy";
const std::string kDeployctl = "/usr/bin/deployctl";
const std::string kUnit = "/lib/systemd/system/com.zentu.pro.deploy.service";
const std::string kBundle = "/Applications/Zentu.app";
const std::string kAppSupport = "/Library/Application Support/Zentu";
const std::string kConfigd = kAppSupport + "/bin/zentu-configd";
const std::string kRecord = kAppSupport + "/install.plist";
const std::string kPolicyRcd = "/usr/sbin/policy-rc.d";
// The exposure systemd-analyze gives the unit, as README states it.
constexpr double kSecurityExposure = 3.8;
// Stand-ins for the systemd tools, first in PATH, logging each call.
const std::string kFakeTools = "/run/fake-systemd";
const std::string kFakeLog = "/run/fake-systemd.log";

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        result.push_back(line);
    }
    return result;
}

bool exists(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

// dpkg's status of the package; "not-installed" once dpkg has forgotten it.
std::string packageStatus() {
    const auto query = runApart({"dpkg-query", "-W", "-f=${Status}", "com.zentu.pro.deploy"});
    return query.status == 0 ? query.output : std::string("not-installed");
}

std::string describe(const SandboxProcess::Output& result) {
    return "status " + std::to_string(result.status) + "\nout: " + result.output +
           "\nerr: " + result.error;
}

class PackageTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!SandboxLog::inSandbox()) {
            GTEST_SKIP() << "needs tools/sandbox";
        }
        ASSERT_TRUE(fs::exists(kDeb)) << kDeb << " was not built";
        // A container's policy-rc.d forbids every start; the tests set their own.
        fs::remove(kPolicyRcd);
        // systemctl and deb-systemd-invoke are never the real ones here: a maintainer script
        // that calls one is seen in the log instead of changing anything.
        fake({"systemctl", "deb-systemd-invoke"});
        dpkgEnvironment_.environment = {
            {"PATH", kFakeTools + ":/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"},
            {"DEBIAN_FRONTEND", "noninteractive"}};
    }

    void TearDown() override {
        if (SandboxLog::inSandbox()) {
            fs::remove(kPolicyRcd);  // the sandbox's; the host's is never touched
        }
    }

    // Stand-ins, first in PATH, that log each call.
    static void fake(std::initializer_list<const char*> tools) {
        fs::create_directories(kFakeTools);
        for (const char* tool : tools) {
            const std::string path = kFakeTools + "/" + tool;
            // Only this package's scripts are logged (not the bus's trigger), and systemctl's
            // offline work on the file tree (deb-systemd-helper's presets) is left to it.
            std::ofstream(path)
                << "#!/bin/sh\n"
                   "case \"$*\" in *--root=*) exec /usr/bin/"
                << tool
                << " \"$@\" ;; esac\n"
                   "[ \"$DPKG_MAINTSCRIPT_PACKAGE\" = com.zentu.pro.deploy ] || exit 0\n"
                   "echo \""
                << tool << " $*\" >> " << kFakeLog << "\n";
            fs::permissions(path, fs::perms(0755));
        }
    }

    // What the system bus's own configuration adds up to once the package is in: the
    // policies of system.d and the activation files of system-services.
    static void useInstalledBusConfiguration() {
        std::ofstream(std::string(std::getenv("SANDBOX_ROOT")) + "/policy.conf")
            << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration "
               "1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig>\n"
               "  <include>/usr/share/dbus-1/system.d/com.zentu.pro.deploy.conf</include>\n"
               "  <servicedir>/usr/share/dbus-1/system-services</servicedir>\n"
               "</busconfig>\n";
        ASSERT_EQ(busCall({"ReloadConfig"}).status, 0);
    }

    static SandboxProcess::Output busCall(std::vector<std::string> rest) {
        std::vector<std::string> arguments = {"/usr/bin/busctl",
                                              "--system",
                                              "call",
                                              "org.freedesktop.DBus",
                                              "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus"};
        arguments.insert(arguments.end(), rest.begin(), rest.end());
        return runApart(arguments);
    }

    // The pid of the process that owns the service's name, or 0.
    static pid_t daemonPid() {
        const auto pid = busCall({"GetConnectionUnixProcessID", "s", kPackage});
        return pid.status == 0 && pid.output.starts_with("u ") ? std::stoi(pid.output.substr(2))
                                                               : 0;
    }

    // Whether pid runs the executable that is now at the daemon's path (not one that an
    // upgrade replaced).
    static bool runsInstalledDaemon(pid_t pid) {
        const std::string exe = "/proc/" + std::to_string(pid) + "/exe";
        struct stat running {};
        struct stat installed {};
        std::error_code error;
        return fs::read_symlink(exe, error) == kDaemon && ::stat(exe.c_str(), &running) == 0 &&
               ::stat(kDaemon.c_str(), &installed) == 0 && running.st_ino == installed.st_ino &&
               running.st_dev == installed.st_dev;
    }

    static bool waitGone(pid_t pid) {
        const std::string process = "/proc/" + std::to_string(pid) + "/exe";
        for (int attempt = 0; attempt < 1000 && fs::exists(process); ++attempt) {
            std::this_thread::sleep_for(20ms);
        }
        return !fs::exists(process);
    }

    void expectNoPackageFileLeft(const std::vector<std::string>& paths,
                                 const std::map<std::string, bool>& existedBefore) {
        for (const auto& path : paths) {
            if (!existedBefore.at(path)) {
                EXPECT_FALSE(exists(path)) << path << " is left behind";
            }
        }
    }

    std::map<std::string, bool> existing(const std::vector<std::string>& paths) {
        std::map<std::string, bool> result;
        for (const auto& path : paths) {
            result[path] = exists(path);
        }
        return result;
    }

    SandboxProcess::Output dpkg(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), "dpkg");
        return runApart(arguments, dpkgEnvironment_);
    }

    // The paths the package holds, as dpkg-deb lists them ("./usr/bin/deployctl" and so on).
    std::vector<std::string> packagePaths() {
        const auto listing = runApart({"dpkg-deb", "--fsys-tarfile", kDeb});
        EXPECT_EQ(listing.status, 0) << describe(listing);
        const std::string archive = "/run/package.tar";
        std::ofstream(archive, std::ios::binary) << listing.output;
        const auto names = runApart({"tar", "-tf", archive});
        return packagePathsOf(names.output);
    }

    std::vector<std::string> fakeCalls() { return lines(readFile(kFakeLog)); }

    SandboxProcess::Options dpkgEnvironment_;
};

// The unit's capability bounding set as setpriv takes it: "-all,+chown,+kill,...".
std::string boundingSetOf(const std::string& unit) {
    std::string set = "-all";
    for (const auto& line : lines(unit)) {
        constexpr std::string_view kKey = "CapabilityBoundingSet=";
        if (!line.starts_with(kKey)) {
            continue;
        }
        std::istringstream words(line.substr(kKey.size()));
        for (std::string word; words >> word;) {
            std::transform(word.begin(), word.end(), word.begin(),
                           [](unsigned char c) { return std::tolower(c); });
            set += ",+" + word.substr(word.starts_with("cap_") ? 4 : 0);
        }
    }
    return set;
}

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The system calls a systemd filter set holds, its nested sets expanded.
std::set<std::string> systemCallSet(const std::string& name) {
    std::set<std::string> calls;
    const auto listing = runApart({"/usr/bin/systemd-analyze", "syscall-filter", name});
    const auto rows = lines(listing.output);
    for (std::size_t i = 1; i < rows.size(); ++i) {
        std::string row = rows[i];
        row.erase(0, row.find_first_not_of(' '));
        if (row.empty() || row.starts_with('#')) {
            continue;
        }
        if (row.starts_with('@')) {
            calls.merge(systemCallSet(row));
        } else {
            calls.insert(row);
        }
    }
    return calls;
}

// The names of the calls in an strace log ("PID name(args) = result" a line). Calls newer
// than strace appear by number.
std::set<std::string> systemCallsIn(const std::string& log) {
    const std::map<std::string, std::string> byNumber = {{"syscall_0x1c4", "fchmodat2"}};
    std::set<std::string> calls;
    for (const auto& line : lines(log)) {
        const auto space = line.find(' ');
        const auto open = line.find('(', space);
        if (space == std::string::npos || open == std::string::npos) {
            continue;
        }
        std::string call = line.substr(space + 1, open - space - 1);
        call.erase(0, call.find_first_not_of(' '));
        if (call.empty() || !std::isalpha(static_cast<unsigned char>(call[0]))) {
            continue;  // "<... read resumed>", "+++ exited", "--- SIGCHLD"
        }
        const auto known = byNumber.find(call);
        calls.insert(known != byNumber.end() ? known->second : call);
    }
    return calls;
}

bool hasDshState() {
    return exists("/etc/systemd/system/multi-user.target.wants/com.zentu.pro.deploy.service") ||
           exists(
               "/var/lib/systemd/deb-systemd-helper-enabled/"
               "com.zentu.pro.deploy.service.dsh-also") ||
           exists("/var/lib/systemd/deb-systemd-helper-masked/com.zentu.pro.deploy.service");
}

bool dpkgKeepsInfo() {
    for (const auto& entry : fs::directory_iterator("/var/lib/dpkg/info")) {
        if (entry.path().filename().string().starts_with(kPackage + ".")) {
            return true;
        }
    }
    return false;
}

// The installed daemon started as the unit starts it, as far as the sandbox can: with the
// unit's capability bounding set and no new privileges. It installs the product, removes it
// and itself; dpkg -V then names its executable as missing, and a reinstall brings it back.
TEST_F(PackageTest, WorksUnderTheUnitsCapabilitiesRemovesItselfAndAReinstallBringsItBack) {
    const auto paths = packagePaths();
    ASSERT_FALSE(paths.empty());
    const auto existedBefore = existing(paths);

    // No systemd runs here: the maintainer scripts leave it alone, but still apply the
    // tmpfiles entry.
    ASSERT_FALSE(fs::exists("/run/systemd/system"));
    const auto install = dpkg({"-i", kDeb});
    ASSERT_EQ(install.status, 0) << describe(install);
    EXPECT_TRUE(fakeCalls().empty()) << readFile(kFakeLog);
    struct stat info {};
    ASSERT_EQ(::stat("/run/com.zentu.authorizations", &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 01733u);

    ASSERT_EQ(::stat(kDaemon.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, 0u);
    EXPECT_EQ(info.st_mode & 07777, 0755u);
    for (const std::string& path :
         {kDeployctl, kUnit, std::string("/lib/systemd/system/run-com.zentu.authorizations.mount"),
          std::string("/usr/share/dbus-1/system.d/com.zentu.pro.deploy.conf"),
          std::string("/usr/share/dbus-1/system-services/com.zentu.pro.deploy.service"),
          std::string("/usr/lib/tmpfiles.d/com.zentu.authorizations.conf"),
          std::string("/usr/share/polkit-1/actions/com.zentu.pro.deploy.policy"),
          std::string("/usr/share/dbus-1/interfaces/com.zentu.pro.deploy.Authority.xml"),
          std::string("/usr/share/man/man1/deployctl.1.gz"),
          std::string("/usr/share/man/man8/com.zentu.pro.deploy.8.gz"),
          std::string("/usr/share/bash-completion/completions/deployctl")}) {
        EXPECT_TRUE(fs::exists(path)) << path;
    }
    // The interface files and the completion are the ones the build made from the tables,
    // and the installed daemon prints the same interface files.
    std::set<std::string> built;
    for (const auto& made : fs::directory_iterator(ZT_INTERFACES_DIR)) {
        const std::string name = made.path().filename();
        built.insert(name);
        const std::string installed = "/usr/share/dbus-1/interfaces/" + name;
        EXPECT_EQ(readFile(installed), readFile(made.path())) << installed;
        const std::string interface = made.path().stem();
        const auto printed = runApart({kDaemon, "--bus-introspect=" + interface});
        EXPECT_EQ(printed.status, 0) << interface;
        EXPECT_EQ(printed.output, readFile(made.path())) << interface;
    }
    std::set<std::string> installed;
    for (const auto& file : fs::directory_iterator("/usr/share/dbus-1/interfaces")) {
        if (file.path().filename().string().starts_with(kPackage + ".")) {
            installed.insert(file.path().filename());
        }
    }
    EXPECT_EQ(installed, built);
    EXPECT_FALSE(built.empty());
    EXPECT_EQ(readFile("/usr/share/bash-completion/completions/deployctl"),
              readFile(ZT_COMPLETION_FILE));
    const auto depends = runApart({"dpkg-query", "-W", "-f=${Depends}", kPackage});
    EXPECT_TRUE(depends.output.starts_with("default-dbus-system-bus | dbus-system-bus, polkitd, "))
        << depends.output;
    // The catalog where journalctl looks, and what it says there.
    const std::string catalog = "/usr/lib/systemd/catalog/zentu-deploy.catalog";
    EXPECT_EQ(readFile(catalog), readFile(ZT_CATALOG_FILE));

    // The bus enforces the installed policy from now on, as the real system bus would once
    // it reloads; nothing activates the daemon yet.
    fs::copy_file("/usr/share/dbus-1/system.d/com.zentu.pro.deploy.conf",
                  std::string(std::getenv("SANDBOX_ROOT")) + "/policy.conf",
                  fs::copy_options::overwrite_existing);
    ASSERT_EQ(busCall({"ReloadConfig"}).status, 0);

    const std::string unit = readFile(kUnit);
    EXPECT_NE(unit.find("\nNoNewPrivileges=yes\n"), std::string::npos);
    const std::string boundingSet = boundingSetOf(unit);
    ASSERT_NE(boundingSet, "-all");
    // Traced, to hold every system call it and its command lines make to the unit's filter.
    const std::string trace = "/run/installed-daemon.trace";
    // The leak checker cannot stop a traced process's threads: it is left to the other tests.
    const char* sanitizer = std::getenv("ASAN_OPTIONS");
    const std::string untracedLeakCheck =
        std::string("ASAN_OPTIONS=") + (sanitizer != nullptr ? sanitizer : "") + ":detect_leaks=0";
    SandboxProcess::Options background;
    background.log = "/run/installed-daemon.log";
    SandboxProcess::Child daemon =
        SandboxProcess::spawn({"setpriv", "--no-new-privs", "--bounding-set", boundingSet, "env",
                               untracedLeakCheck, "strace", "-f", "-qq", "-o", trace, kDaemon},
                              background);
    SandboxProcess::Output status;
    for (int attempt = 0; attempt < 500 && daemon.running(); ++attempt) {
        status = runApart({kDeployctl, "status"});
        if (status.status == 0) {
            break;
        }
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(status.status, 0) << describe(status) << readFile("/run/installed-daemon.log");
    EXPECT_NE(status.output.find("busy: no\n"), std::string::npos) << status.output;
    // The bounding set is in force: no CAP_SYS_ADMIN (bit 21).
    const std::string procStatus = readFile("/proc/" + std::to_string(daemonPid()) + "/status");
    const auto bounding = procStatus.find("CapBnd:\t");
    ASSERT_NE(bounding, std::string::npos);
    EXPECT_EQ(std::stoull(procStatus.substr(bounding + 8, 16), nullptr, 16) & (1ull << 21), 0u);

    productbundle::make(kBundle, 100);
    const auto installRun = runApart({kDeployctl, "install", kBundle});
    ASSERT_EQ(installRun.status, 0) << describe(installRun);
    EXPECT_NE(installRun.output.find("100% done in "), std::string::npos) << installRun.output;
    EXPECT_TRUE(fs::exists(kConfigd));

    const auto uninstallRun = runApart({kDeployctl, "uninstall"});
    ASSERT_EQ(uninstallRun.status, 0) << describe(uninstallRun);
    EXPECT_EQ(daemon.wait(60s), 0);
    const auto allowed = systemCallSet("@system-service");
    ASSERT_NE(unit.find("\nSystemCallFilter=@system-service\n"), std::string::npos);
    ASSERT_GT(allowed.size(), 100u);
    const auto calls = systemCallsIn(readFile(trace));
    EXPECT_TRUE(calls.contains("openat") && calls.contains("execve")) << calls.size();
    for (const auto& call : calls) {
        EXPECT_TRUE(allowed.contains(call)) << call << " is outside the unit's filter";
    }
    // The daemon deleted the executable dpkg installed, which dpkg -V reports.
    EXPECT_FALSE(exists(kDaemon));
    EXPECT_FALSE(fs::exists(kAppSupport + "/bin"));
    const auto missing = runApart({"dpkg", "-V", kPackage});
    EXPECT_EQ(missing.output, "missing     " + kDaemon + "\n") << describe(missing);

    // A reinstall, as apt does it, brings it back whole; the bus starts it again.
    const auto reinstall =
        runApart({"apt-get", "install", "--reinstall", "-y", "-q", kDeb}, dpkgEnvironment_);
    ASSERT_EQ(reinstall.status, 0) << describe(reinstall);
    const auto verified = runApart({"dpkg", "-V", kPackage});
    EXPECT_EQ(verified.status, 0) << describe(verified);
    EXPECT_EQ(verified.output, "");
    useInstalledBusConfiguration();
    const auto again = runApart({kDeployctl, "status"});
    EXPECT_EQ(again.status, 0) << describe(again);
    const pid_t activated = daemonPid();
    EXPECT_TRUE(runsInstalledDaemon(activated));

    // With no product left, a purge removes no product, only the package, the daemon it
    // stopped, and what the uninstall kept.
    const auto purge = dpkg({"-P", kPackage});
    ASSERT_EQ(purge.status, 0) << describe(purge);
    EXPECT_EQ(purge.output.find("removing the Zentu product (deployctl uninstall)"),
              std::string::npos)
        << purge.output;
    EXPECT_NE(purge.output.find("removing the Zentu product's configuration and keys"),
              std::string::npos)
        << purge.output;
    EXPECT_FALSE(exists(kAppSupport));
    EXPECT_TRUE(waitGone(activated));
    EXPECT_TRUE(fakeCalls().empty()) << readFile(kFakeLog);
    EXPECT_NE(packageStatus().find("not-installed"), std::string::npos) << packageStatus();
    expectNoPackageFileLeft(paths, existedBefore);
    for (const char* path : {"/run/com.zentu.pro.deploy", "/run/com.zentu.authorizations",
                             "/run/com.zentu.authorizations.granted"}) {
        EXPECT_FALSE(exists(path)) << path << " is left behind";
    }
    EXPECT_FALSE(dpkgKeepsInfo());
    EXPECT_FALSE(hasDshState());
}

// An upgrade ends the daemon the bus started and the bus starts the new binary; a
// policy-rc.d that forbids it keeps the daemon as it is. A plain removal keeps the product
// and says so; a later purge can no longer remove it and says that.
TEST_F(PackageTest, UpgradeRunsTheNewBinaryAndRemovalKeepsTheProduct) {
    ASSERT_EQ(dpkg({"-i", kDeb}).status, 0);
    useInstalledBusConfiguration();
    ASSERT_EQ(daemonPid(), 0) << "running before any call";
    productbundle::make(kBundle, 100);
    // The first call starts the daemon, as root, from the installed executable.
    const auto installRun = runApart({kDeployctl, "--no-progress", "install", kBundle});
    ASSERT_EQ(installRun.status, 0) << describe(installRun);
    const pid_t first = daemonPid();
    ASSERT_GT(first, 0);
    EXPECT_TRUE(runsInstalledDaemon(first));
    struct stat process {};
    ASSERT_EQ(::stat(("/proc/" + std::to_string(first)).c_str(), &process), 0);
    EXPECT_EQ(process.st_uid, 0u);

    const auto upgrade = dpkg({"-i", kNextDeb});
    ASSERT_EQ(upgrade.status, 0) << describe(upgrade);
    EXPECT_TRUE(waitGone(first));
    const pid_t second = daemonPid();
    ASSERT_GT(second, 0) << "not started again after the upgrade";
    EXPECT_NE(second, first);
    EXPECT_TRUE(runsInstalledDaemon(second));
    EXPECT_EQ(runApart({"dpkg-query", "-W", "-f=${Version}", kPackage}).output,
              std::string(ZT_NEXT_PACKAGE_VERSION));

    std::ofstream(kPolicyRcd) << "#!/bin/sh\nexit 101\n";
    fs::permissions(kPolicyRcd, fs::perms(0755));
    ASSERT_EQ(dpkg({"-i", kNextDeb}).status, 0);
    EXPECT_EQ(daemonPid(), second) << "restarted although policy-rc.d forbids it";
    fs::remove(kPolicyRcd);

    const auto remove = dpkg({"-r", kPackage});
    ASSERT_EQ(remove.status, 0) << describe(remove);
    EXPECT_NE(remove.output.find("com.zentu.pro.deploy: the Zentu product stays installed; to "
                                 "remove it too, purge the package instead (\"apt purge "
                                 "com.zentu.pro.deploy\") or run \"deployctl uninstall\" first\n"),
              std::string::npos)
        << remove.output;
    EXPECT_TRUE(waitGone(second));
    EXPECT_FALSE(exists(kDaemon));
    EXPECT_TRUE(fs::exists(kConfigd));
    EXPECT_TRUE(fs::exists(kRecord));
    EXPECT_TRUE(fs::exists(kAppSupport + "/zentu.ini"));
    EXPECT_NE(packageStatus().find("config-files"), std::string::npos) << packageStatus();

    const auto purge = dpkg({"-P", kPackage});
    ASSERT_EQ(purge.status, 0) << describe(purge);
    EXPECT_NE(purge.error.find("com.zentu.pro.deploy: the Zentu product is still installed; "
                               "install the package again and purge it to remove the product\n"),
              std::string::npos)
        << describe(purge);
    EXPECT_TRUE(fs::exists(kConfigd));
    EXPECT_TRUE(fs::exists(kAppSupport + "/zentu.ini"));  // an installed product keeps it
}

// A purge first removes the product through the daemon's own uninstall, while the daemon,
// its policy and deployctl are all still there; then the package goes, leaving nothing.
TEST_F(PackageTest, PurgeRemovesTheProductThroughTheDaemonFirst) {
    const auto paths = packagePaths();
    const auto existedBefore = existing(paths);
    ASSERT_EQ(dpkg({"-i", kDeb}).status, 0);
    useInstalledBusConfiguration();
    productbundle::make(kBundle, 100);
    ASSERT_EQ(runApart({kDeployctl, "install", kBundle}).status, 0);
    const pid_t daemon = daemonPid();
    ASSERT_GT(daemon, 0);
    ASSERT_TRUE(fs::exists(kConfigd));
    // What the uninstall keeps: the configuration the install copied, the product's keys.
    ASSERT_TRUE(fs::exists(kAppSupport + "/zentu.ini"));
    productbundle::writeFile(kAppSupport + "/keys/license.key", "key", 0600);

    const auto purge = dpkg({"-P", kPackage});
    ASSERT_EQ(purge.status, 0) << describe(purge);
    EXPECT_NE(purge.output.find("com.zentu.pro.deploy: removing the Zentu product (deployctl "
                                "uninstall)\n"),
              std::string::npos)
        << purge.output;
    EXPECT_NE(purge.output.find("100% done in "), std::string::npos) << purge.output;
    EXPECT_TRUE(waitGone(daemon));
    EXPECT_NE(purge.output.find("com.zentu.pro.deploy: removing the Zentu product's "
                                "configuration and keys (" +
                                kAppSupport + ")\n"),
              std::string::npos)
        << purge.output;
    EXPECT_FALSE(exists(kAppSupport)) << "the product's folder is left behind";
    // Nothing of the product anywhere it wrote.
    for (const char* root : {"/Library", "/run", "/var/lib", "/etc"}) {
        if (!fs::exists(root)) {
            continue;  // the package's own folders, gone with it when they were empty
        }
        for (auto it = fs::recursive_directory_iterator(
                 root, fs::directory_options::skip_permission_denied);
             it != fs::recursive_directory_iterator(); ++it) {
            const std::string name = it->path().filename().string();
            if (it->is_directory() && it->path() == "/var/lib/dpkg") {
                it.disable_recursion_pending();  // dpkg's records of what it did
                continue;
            }
            EXPECT_EQ(name.find("zentu"), std::string::npos) << it->path() << " is left behind";
            EXPECT_EQ(name.find("Zentu"), std::string::npos) << it->path() << " is left behind";
        }
    }
    EXPECT_NE(packageStatus().find("not-installed"), std::string::npos) << packageStatus();
    expectNoPackageFileLeft(paths, existedBefore);
    EXPECT_FALSE(dpkgKeepsInfo());
    EXPECT_FALSE(hasDshState());
}

// A purge whose uninstall of the product fails (its folder read-only) stops there and says
// so: the package stays installed, the daemon with it, and a purge once the cause is gone
// removes both.
TEST_F(PackageTest, APurgeWhoseUninstallFailsKeepsThePackage) {
    ASSERT_EQ(dpkg({"-i", kDeb}).status, 0);
    useInstalledBusConfiguration();
    productbundle::make(kBundle, 20);
    ASSERT_EQ(runApart({kDeployctl, "--no-progress", "install", kBundle}).status, 0);
    ASSERT_EQ(runApart({"mount", "--bind", kAppSupport, kAppSupport}).status, 0);
    ASSERT_EQ(runApart({"mount", "-o", "remount,bind,ro", kAppSupport}).status, 0);
    const auto purge = dpkg({"-P", kPackage});
    ASSERT_EQ(runApart({"umount", kAppSupport}).status, 0);
    EXPECT_NE(purge.status, 0) << describe(purge);
    EXPECT_NE(purge.error.find("com.zentu.pro.deploy: the product's uninstall failed, so the "
                               "package stays; purge again once the cause above is fixed, or "
                               "remove the package alone with \"dpkg -r com.zentu.pro.deploy\"\n"),
              std::string::npos)
        << describe(purge);
    EXPECT_TRUE(packageStatus().ends_with(" ok installed")) << packageStatus();  // purge wanted
    EXPECT_TRUE(exists(kDaemon));
    EXPECT_TRUE(fs::exists(kRecord));

    const auto again = dpkg({"-P", kPackage});
    ASSERT_EQ(again.status, 0) << describe(again);
    EXPECT_FALSE(exists(kAppSupport));
    EXPECT_EQ(packageStatus(), "not-installed");
}

// A system bus of dbus-broker comes without dbus's tools: the scripts' calls to the bus go
// through systemd's busctl then, with the arguments' types as busctl wants them; the real bus
// in the sandbox takes the reload, and refuses to start a name nothing provides.
TEST_F(PackageTest, BusCallsWithoutDbusToolsGoThroughBusctl) {
    const std::string tools = "/run/without-dbus-send";
    fs::create_directories(tools);
    for (const char* tool : {"busctl", "sh"}) {
        const auto found = runApart({"sh", "-c", std::string("command -v ") + tool});
        ASSERT_EQ(found.status, 0) << tool;
        fs::create_symlink(lines(found.output).front(), tools + "/" + tool);
    }
    const std::string functions = ". '" + std::string(ZT_PACKAGE_FUNCTIONS) + "'; ";
    SandboxProcess::Options options;
    options.environment = {{"PATH", tools}};
    const auto real = runApart({tools + "/sh", "-c",
                                functions + "command -v dbus-send && exit 9; "
                                            "bus_call ReloadConfig || exit 1; "
                                            "bus_call StartServiceByName string:com.example.Nobody "
                                            "uint32:0 && exit 2; exit 0"},
                               options);
    EXPECT_EQ(real.status, 0) << describe(real);

    // What busctl is given, as a stand-in in its place records it.
    fs::remove(tools + "/busctl");
    std::ofstream(tools + "/busctl") << "#!" << fs::read_symlink(tools + "/sh").string()
                                     << "\necho \"$@\" > " << tools << "/called\n";
    fs::permissions(tools + "/busctl", fs::perms(0755));
    const auto started =
        runApart({tools + "/sh", "-c",
                  functions + "bus_call StartServiceByName string:" + kPackage + " uint32:0"},
                 options);
    EXPECT_EQ(started.status, 0) << describe(started);
    EXPECT_EQ(readFile(tools + "/called"),
              "--system call org.freedesktop.DBus /org/freedesktop/DBus org.freedesktop.DBus "
              "StartServiceByName su " +
                  kPackage + " 0\n");
    fs::remove_all(tools);
}

// Where systemd runs, the scripts do what debhelper's snippets do; the calls are made to
// stand-ins.
TEST_F(PackageTest, MaintainerScriptsTellSystemdWhereItRuns) {
    fake({"deb-systemd-helper", "systemd-tmpfiles", "dbus-send"});
    fs::create_directories("/run/systemd/system");  // the sandbox's own /run
    const std::string unit = "com.zentu.pro.deploy.service";
    const std::string reloadBus =
        "dbus-send --system --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
        "org.freedesktop.DBus.ReloadConfig";
    const std::vector<std::string> configure = {
        "systemd-tmpfiles --create /usr/lib/tmpfiles.d/com.zentu.authorizations.conf",
        "deb-systemd-helper unmask " + unit,
        // The stand-in answers yes.
        "deb-systemd-helper --quiet was-enabled " + unit,
        "deb-systemd-helper enable " + unit,
        reloadBus,
        "systemctl --system daemon-reload",
    };
    const auto with = [](std::vector<std::string> calls, const std::string& last) {
        calls.push_back(last);
        return calls;
    };
    const struct {
        const char* step;
        std::vector<std::string> dpkgArguments;
        std::vector<std::string> calls;
    } steps[] = {
        {"first install", {"-i", kDeb}, with(configure, "deb-systemd-invoke start " + unit)},
        // The old version's postrm reloads systemd first, as after any change of its files.
        {"upgrade",
         {"-i", kNextDeb},
         with(concat({"systemctl --system daemon-reload"}, configure),
              "deb-systemd-invoke try-restart " + unit)},
        {"removal",
         {"-r", kPackage},
         {"deb-systemd-invoke stop " + unit,
          "deb-systemd-invoke stop run-com.zentu.authorizations.mount",
          "systemctl --system daemon-reload", "deb-systemd-helper mask " + unit}},
        {"purge",
         {"-P", kPackage},
         {"systemctl --system daemon-reload", "deb-systemd-helper purge " + unit,
          "deb-systemd-helper unmask " + unit}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.step);
        fs::remove(kFakeLog);
        const auto result = dpkg(step.dpkgArguments);
        ASSERT_EQ(result.status, 0) << describe(result);
        EXPECT_EQ(fakeCalls(), step.calls);
    }
}

TEST_F(PackageTest, InstalledUnitPassesSystemdAnalyzeAndKeepsItsExposure) {
    if (!fs::exists("/usr/bin/systemd-analyze")) {
        GTEST_SKIP() << "systemd-analyze is not installed (Debian package systemd)";
    }
    const auto install = dpkg({"-i", kDeb});
    ASSERT_EQ(install.status, 0) << describe(install);
    // The real tool; it checks that ExecStart names an executable, hence after dpkg -i.
    const auto verify = runApart({"/usr/bin/systemd-analyze", "verify", kUnit});
    EXPECT_EQ(verify.status, 0) << describe(verify);
    EXPECT_EQ(verify.output + verify.error, "") << "warnings about the unit";
    const std::string unit = readFile(kUnit);
    EXPECT_NE(unit.find("\nRestart=on-failure\n"), std::string::npos);
    EXPECT_NE(unit.find("\nType=notify\nNotifyAccess=main\nBusName=com.zentu.pro.deploy\n"),
              std::string::npos);
    // The daemon acts on its clients' paths, /tmp among them.
    EXPECT_EQ(unit.find("PrivateTmp="), std::string::npos);

    const auto security =
        runApart({"/usr/bin/systemd-analyze", "security", "--offline=yes", "--no-pager", kUnit});
    const std::string marker = "Overall exposure level for com.zentu.pro.deploy.service: ";
    const auto at = security.output.find(marker);
    ASSERT_NE(at, std::string::npos) << describe(security);
    const double exposure = std::stod(security.output.substr(at + marker.size()));
    EXPECT_LE(exposure, kSecurityExposure) << security.output;
}

}  // namespace
