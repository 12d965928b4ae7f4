// The Debian package as an administrator meets it, in the sandbox (whose root is a
// throw-away overlay, so dpkg's database and / never reach the host): dpkg -i, the
// installed daemon and deployctl at work, the daemon's removal of itself, dpkg -r.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "client/deployctl/ChildProcess.h"
#include "sandbox/SandboxLog.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kDeb = ZT_DEB_FILE;
const std::string kPackage = "com.zentu.pro.deploy";
const std::string kDaemon = "/Library/PrivilegedHelperTools/com.zentu.pro.deploy";
const std::string kDeployctl = "/usr/bin/deployctl";
const std::string kUnit = "/lib/systemd/system/com.zentu.pro.deploy.service";
const std::string kBundle = "/Applications/Zentu.app";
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

std::string describe(const ChildResult& result) {
    return "status " + std::to_string(result.status) + "\nout: " + result.out +
           "\nerr: " + result.err;
}

class PackageTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!SandboxLog::inSandbox()) {
            GTEST_SKIP() << "needs tools/sandbox";
        }
        ASSERT_TRUE(fs::exists(kDeb)) << kDeb << " was not built";
        // systemctl, busctl and systemd-tmpfiles are never the real ones here: a maintainer
        // script that calls one is seen in the log instead of changing anything.
        fs::create_directories(kFakeTools);
        for (const char* tool : {"systemctl", "busctl", "systemd-tmpfiles"}) {
            const std::string path = kFakeTools + "/" + tool;
            std::ofstream(path) << "#!/bin/sh\necho \"" << tool << " $*\" >> " << kFakeLog << "\n";
            fs::permissions(path, fs::perms(0755));
        }
        dpkgEnvironment_.environment = {
            {"PATH", kFakeTools + ":/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"},
            {"DEBIAN_FRONTEND", "noninteractive"}};
    }

    ChildResult dpkg(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), "dpkg");
        return runChild(arguments, dpkgEnvironment_);
    }

    // The paths the package holds, as dpkg-deb lists them ("./usr/bin/deployctl" and so on).
    std::vector<std::string> packagePaths() {
        const auto listing = runChild({"dpkg-deb", "--fsys-tarfile", kDeb});
        EXPECT_EQ(listing.status, 0) << describe(listing);
        const std::string archive = "/run/package.tar";
        std::ofstream(archive, std::ios::binary) << listing.out;
        const auto names = runChild({"tar", "-tf", archive});
        std::vector<std::string> paths;
        for (auto name : lines(names.out)) {
            if (name.starts_with(".")) {
                name.erase(0, 1);
            }
            while (name.size() > 1 && name.back() == '/') {
                name.pop_back();
            }
            if (!name.empty() && name != "/") {
                paths.push_back(name);
            }
        }
        return paths;
    }

    std::vector<std::string> fakeCalls() { return lines(readFile(kFakeLog)); }

    ChildOptions dpkgEnvironment_;
};

TEST_F(PackageTest, InstallsServesRemovesItselfAndLeavesNothingOnRemoval) {
    const auto paths = packagePaths();
    ASSERT_FALSE(paths.empty());
    std::map<std::string, bool> existedBefore;
    for (const auto& path : paths) {
        existedBefore[path] = exists(path);
    }

    // No systemd runs here: the maintainer scripts must leave it alone.
    ASSERT_FALSE(fs::exists("/run/systemd/system"));
    const auto install = dpkg({"-i", kDeb});
    ASSERT_EQ(install.status, 0) << describe(install);
    EXPECT_TRUE(fakeCalls().empty()) << readFile(kFakeLog);

    struct stat info {};
    ASSERT_EQ(::stat(kDaemon.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, 0u);
    EXPECT_EQ(info.st_mode & 07777, 0755u);
    for (const std::string& path :
         {kDeployctl, kUnit, std::string("/usr/share/dbus-1/system.d/com.zentu.pro.deploy.conf"),
          std::string("/usr/share/dbus-1/system-services/com.zentu.pro.deploy.service"),
          std::string("/usr/lib/tmpfiles.d/com.zentu.authorizations.conf"),
          std::string("/usr/share/polkit-1/actions/com.zentu.pro.deploy.policy"),
          std::string("/usr/share/dbus-1/interfaces/com.zentu.pro.deploy.Authority.xml"),
          std::string("/usr/share/man/man1/deployctl.1.gz"),
          std::string("/usr/share/man/man8/com.zentu.pro.deploy.8.gz"),
          std::string("/usr/share/bash-completion/completions/deployctl")}) {
        EXPECT_TRUE(fs::exists(path)) << path;
    }
    const std::string activation =
        readFile("/usr/share/dbus-1/system-services/com.zentu.pro.deploy.service");
    EXPECT_NE(activation.find("\nName=com.zentu.pro.deploy\n"), std::string::npos) << activation;
    EXPECT_NE(activation.find("\nSystemdService=com.zentu.pro.deploy.service\n"), std::string::npos)
        << activation;

    // The bus enforces the installed policy from now on, as the real system bus would once
    // it reloads.
    fs::copy_file("/usr/share/dbus-1/system.d/com.zentu.pro.deploy.conf",
                  std::string(std::getenv("SANDBOX_ROOT")) + "/policy.conf",
                  fs::copy_options::overwrite_existing);
    const auto reload = runChild({"/usr/bin/busctl", "--system", "call", "org.freedesktop.DBus",
                                  "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReloadConfig"});
    ASSERT_EQ(reload.status, 0) << describe(reload);

    BackgroundChild daemon({kDaemon}, "/run/installed-daemon.log");
    ChildResult status;
    for (int attempt = 0; attempt < 500 && daemon.running(); ++attempt) {
        status = runChild({kDeployctl, "status"});
        if (status.status == 0) {
            break;
        }
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(status.status, 0) << describe(status) << readFile("/run/installed-daemon.log");
    EXPECT_NE(status.out.find("busy: no\n"), std::string::npos) << status.out;

    ASSERT_EQ(runChild({"/bin/bash", ZT_FIXTURE_SCRIPT, kBundle, "100"}).status, 0);
    const auto installRun = runChild({kDeployctl, "install", kBundle});
    ASSERT_EQ(installRun.status, 0) << describe(installRun);
    EXPECT_NE(installRun.out.find("100% done in "), std::string::npos) << installRun.out;
    EXPECT_TRUE(fs::exists("/Library/Application Support/Zentu/bin/zentu-configd"));

    const auto uninstallRun = runChild({kDeployctl, "uninstall"});
    ASSERT_EQ(uninstallRun.status, 0) << describe(uninstallRun);
    EXPECT_EQ(daemon.waitExit(60s), 0);
    // The daemon deleted the executable dpkg installed.
    EXPECT_FALSE(exists(kDaemon));
    EXPECT_FALSE(fs::exists("/Library/Application Support/Zentu/bin"));

    const auto remove = dpkg({"-r", kPackage});
    ASSERT_EQ(remove.status, 0) << describe(remove);
    EXPECT_TRUE(fakeCalls().empty()) << readFile(kFakeLog);
    const auto query = runChild({"dpkg-query", "-W", "-f=${Status}", kPackage});
    EXPECT_TRUE(query.status != 0 || query.out.find("not-installed") != std::string::npos)
        << describe(query);
    for (const auto& path : paths) {
        if (!existedBefore[path]) {
            EXPECT_FALSE(exists(path)) << path << " is left behind";
        }
    }
    for (const char* path : {"/run/com.zentu.pro.deploy", "/run/com.zentu.authorizations"}) {
        EXPECT_FALSE(exists(path)) << path << " is left behind";
    }
    for (const auto& entry : fs::directory_iterator("/var/lib/dpkg/info")) {
        EXPECT_FALSE(entry.path().filename().string().starts_with(kPackage + ".")) << entry.path();
    }
}

// Where systemd runs, the scripts tell it and the bus; the calls are made to stand-ins.
TEST_F(PackageTest, MaintainerScriptsTellSystemdWhereItRuns) {
    fs::create_directories("/run/systemd/system");  // the sandbox's own /run
    const std::string unit = "com.zentu.pro.deploy.service";
    const std::string reloadBus =
        "busctl call org.freedesktop.DBus /org/freedesktop/DBus org.freedesktop.DBus "
        "ReloadConfig";
    const std::string tmpfiles =
        "systemd-tmpfiles --create /usr/lib/tmpfiles.d/com.zentu.authorizations.conf";
    const struct {
        const char* step;
        std::vector<std::string> dpkgArguments;
        std::vector<std::string> calls;
    } steps[] = {
        {"first install",
         {"-i", kDeb},
         {"systemctl daemon-reload", tmpfiles, reloadBus, "systemctl enable " + unit,
          "systemctl start " + unit}},
        // The stand-in's is-enabled answers yes.
        {"reinstall over itself",
         {"-i", kDeb},
         {"systemctl daemon-reload", tmpfiles, reloadBus, "systemctl is-enabled --quiet " + unit,
          "systemctl restart " + unit}},
        {"removal", {"-r", kPackage}, {"systemctl disable --now " + unit}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.step);
        fs::remove(kFakeLog);
        const auto result = dpkg(step.dpkgArguments);
        ASSERT_EQ(result.status, 0) << describe(result);
        EXPECT_EQ(fakeCalls(), step.calls);
    }
}

// Without systemd the bus itself starts the daemon from the activation file the package
// installed, on the first call to its name.
TEST_F(PackageTest, TheBusStartsTheInstalledDaemonOnTheFirstCall) {
    const auto install = dpkg({"-i", kDeb});
    ASSERT_EQ(install.status, 0) << describe(install);
    // What the system bus's own configuration adds up to: the policies of system.d and the
    // activation files of system-services.
    std::ofstream(std::string(std::getenv("SANDBOX_ROOT")) + "/policy.conf")
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig>\n"
           "  <include>/usr/share/dbus-1/system.d/com.zentu.pro.deploy.conf</include>\n"
           "  <servicedir>/usr/share/dbus-1/system-services</servicedir>\n"
           "</busconfig>\n";
    const std::vector<std::string> busctl = {
        "/usr/bin/busctl",     "--system", "call", "org.freedesktop.DBus", "/org/freedesktop/DBus",
        "org.freedesktop.DBus"};
    const auto call = [&](std::vector<std::string> rest) {
        std::vector<std::string> arguments = busctl;
        arguments.insert(arguments.end(), rest.begin(), rest.end());
        return runChild(arguments);
    };
    ASSERT_EQ(call({"ReloadConfig"}).status, 0);
    ASSERT_NE(call({"GetNameOwner", "s", kPackage}).status, 0) << "running before any call";

    const auto status = runChild({kDeployctl, "status"});
    ASSERT_EQ(status.status, 0) << describe(status);
    EXPECT_NE(status.out.find("busy: no\n"), std::string::npos) << status.out;

    const auto pid = call({"GetConnectionUnixProcessID", "s", kPackage});
    ASSERT_EQ(pid.status, 0) << describe(pid);
    ASSERT_TRUE(pid.out.starts_with("u ")) << pid.out;
    const pid_t daemon = std::stoi(pid.out.substr(2));
    const std::string process = "/proc/" + std::to_string(daemon);
    EXPECT_EQ(fs::read_symlink(process + "/exe"), kDaemon);
    // The bus started it as root, in the background; it stops on SIGTERM like under systemd.
    ASSERT_EQ(::kill(daemon, SIGTERM), 0);
    for (int attempt = 0; attempt < 500 && fs::exists(process + "/exe"); ++attempt) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_FALSE(fs::exists(process + "/exe")) << "still running after SIGTERM";
    EXPECT_EQ(dpkg({"-r", kPackage}).status, 0);
}

TEST_F(PackageTest, InstalledUnitPassesSystemdAnalyzeVerify) {
    if (!fs::exists("/usr/bin/systemd-analyze")) {
        GTEST_SKIP() << "systemd-analyze is not installed (Debian package systemd)";
    }
    const auto install = dpkg({"-i", kDeb});
    ASSERT_EQ(install.status, 0) << describe(install);
    // The real tool; it checks that ExecStart names an executable, hence after dpkg -i.
    const auto verify = runChild({"/usr/bin/systemd-analyze", "verify", kUnit});
    EXPECT_EQ(verify.status, 0) << describe(verify);
    EXPECT_EQ(verify.out + verify.err, "") << "warnings about the unit";
    const std::string unit = readFile(kUnit);
    EXPECT_NE(unit.find("\nRestart=on-failure\n"), std::string::npos);
    EXPECT_NE(unit.find("\nType=dbus\nBusName=com.zentu.pro.deploy\n"), std::string::npos);
}

}  // namespace
