// The Ansible collection (contrib/ansible) as a fleet's administrator runs it: Debian's
// ansible-playbook against localhost (connection: local) inside the sandbox, its modules
// calling deployctl, deployctl calling the real daemon. The playbooks in ansible/ assert on
// what the modules return; this file sets the machine up and looks at the files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "ProductBundle.h"
#include "SandboxDaemon.h"
#include "sandbox/SandboxLog.h"
#include "sandbox/SandboxProcess.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kDaemon = ZT_DAEMON_PATH;
const std::string kDeployctl = ZT_DEPLOYCTL_PATH;
const std::string kCollections = ZT_ANSIBLE_COLLECTIONS;
const std::string kPlaybooks = ZT_ANSIBLE_PLAYBOOKS;
const std::string kCheckCollection = ZT_ANSIBLE_CHECK;
using productbundle::kAppSupport;
using productbundle::kBundle;
using SandboxProcess::kNobody;

const std::string kVersion1 = "11.1.4.201903120";
const std::string kVersion2 = "11.1.5.201904021";
const std::string kInstalledMark = kAppSupport + "/version/update.zvl";

// The product's bundle at path whose Info.plist carries version (short "." build) and whose
// version file the install copies says it too, owned by owner.
void makeBundle(const std::string& path, const std::string& version, uid_t owner = 0) {
    const auto dot = version.rfind('.');
    productbundle::Options options;
    options.bulkFiles = 20;
    options.owner = owner;
    options.group = owner;
    options.extra = [&](const std::string& resources) {
        productbundle::writeFile(resources + "/version.zvl", version, 0600);
    };
    productbundle::make(path, options);
    const std::string info = path + "/Contents/Info.plist";
    productbundle::writeFile(info,
                             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                             "<plist version=\"1.0\"><dict>"
                             "<key>CFBundleIdentifier</key><string>com.zentu.Zentu4Mac</string>"
                             "<key>CFBundleShortVersionString</key><string>" +
                                 version.substr(0, dot) +
                                 "</string>"
                                 "<key>CFBundleVersion</key><string>" +
                                 version.substr(dot + 1) + "</string></dict></plist>\n",
                             0644);
    ::lchown(info.c_str(), owner, owner);
}

std::string systemPath() {
    const char* path = std::getenv("PATH");
    return path != nullptr ? path : "/usr/sbin:/usr/bin:/sbin:/bin";
}

class AnsibleTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!SandboxLog::inSandbox()) {
            GTEST_SKIP() << "needs tools/sandbox";
        }
        ASSERT_EQ(SandboxProcess::run({"ansible-playbook", "--version"}).status, 0)
            << "ansible-playbook (Debian's ansible-core, from scripts/setup) is missing";
    }

    // Starts the daemon and waits until deployctl reaches it.
    void startDaemon() {
        daemon_ = std::make_unique<sandboxdaemon::Daemon>(kDaemon, "/run/daemon.log");
        daemon_->start();
        for (int attempt = 0; attempt < 1000; ++attempt) {
            if (SandboxProcess::runApart({kDeployctl, "status"}).status == 0) {
                return;
            }
            std::this_thread::sleep_for(20ms);
        }
        FAIL() << "the daemon did not come up: " << daemon_->log();
    }

    // Runs the playbook with vars; true when every task passed (its output otherwise said).
    bool playbook(const std::string& name, const std::map<std::string, std::string>& vars) {
        std::vector<std::string> argv{kPlaybooks + "/" + name};
        for (const auto& [key, value] : vars) {
            argv.insert(argv.end(), {"-e", key + "=" + value});
        }
        const auto result = ansiblePlaybook(argv);
        EXPECT_EQ(result.status, 0) << name << ":\n" << result.output;
        return result.status == 0;
    }

    // ansible-playbook with arguments, as an administrator's controller runs it here.
    static SandboxProcess::Output ansiblePlaybook(std::vector<std::string> arguments) {
        std::vector<std::string> argv{"ansible-playbook"};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        SandboxProcess::Options options;
        options.environment = {
            {"PATH", fs::path(kDeployctl).parent_path().string() + ":" + systemPath()},
            {"ANSIBLE_COLLECTIONS_PATH", kCollections},
            {"ANSIBLE_NOCOLOR", "1"},
            {"ANSIBLE_PYTHON_INTERPRETER", "/usr/bin/python3"},
            {"ANSIBLE_LOCALHOST_WARNING", "false"},
            {"ANSIBLE_INVENTORY_UNPARSED_WARNING", "false"},
            {"ANSIBLE_RETRY_FILES_ENABLED", "false"},
            {"ANSIBLE_LOCAL_TEMP", "/run/ansible/local"},
            {"ANSIBLE_REMOTE_TEMP", "/run/ansible/remote"},
            {"HOME", "/run/ansible"},
        };
        options.timeLimit = 5min;
        return SandboxProcess::run(argv, options);
    }

    std::unique_ptr<sandboxdaemon::Daemon> daemon_;
};

TEST_F(AnsibleTest, CheckModeOnAMachineWithoutTheProductInstallsNothing) {
    makeBundle(kBundle, kVersion1);
    startDaemon();
    ASSERT_TRUE(playbook("check.yml", {{"bundle", kBundle}, {"version", kVersion1}}));
    EXPECT_FALSE(fs::exists(kAppSupport + "/install.plist"));
    EXPECT_FALSE(fs::exists(kAppSupport + "/bin"));
    // Ansible's own lines go through /bin/sh too; none of the post-install's ran.
    for (const auto& line : SandboxLog::readCommandLog()) {
        EXPECT_EQ(line.find("socketfilterfw"), std::string::npos) << line;
        EXPECT_EQ(line.find("launchctl"), std::string::npos) << line;
    }
}

// The second present of a version is ok; a newer bundle put in the place of the old one is
// installed over it (the version the record names is the installed one, not the bundle's).
TEST_F(AnsibleTest, PresentInstallsOnceAndUpgradesInPlace) {
    makeBundle(kBundle, kVersion1);
    startDaemon();
    ASSERT_TRUE(
        playbook("present.yml", {{"bundle", kBundle}, {"version", kVersion1}, {"previous", ""}}));
    EXPECT_EQ(sandboxdaemon::readFile(kInstalledMark), kVersion1);

    makeBundle(kBundle, kVersion2);
    ASSERT_TRUE(playbook("present.yml",
                         {{"bundle", kBundle}, {"version", kVersion2}, {"previous", kVersion1}}));
    EXPECT_EQ(sandboxdaemon::readFile(kInstalledMark), kVersion2);

    // The README's fleet playbook reports the versions gathered (this machine the fleet).
    const auto upgraded = fs::last_write_time(kInstalledMark);
    ASSERT_EQ(
        SandboxProcess::run({kCheckCollection, "extract", kCollections, "/run/fleet.yml"}).status,
        0);
    std::ofstream("/run/inventory") << "[desktops]\nlocalhost ansible_connection=local\n";
    const auto report = ansiblePlaybook({"-i", "/run/inventory", "/run/fleet.yml", "--tags",
                                         "report", "-e", "ansible_become=false"});
    EXPECT_EQ(report.status, 0) << report.output;
    EXPECT_NE(report.output.find("\"localhost\": \"" + kVersion2 + "\""), std::string::npos)
        << report.output;
    EXPECT_EQ(fs::last_write_time(kInstalledMark), upgraded) << "the report installed again";
}

TEST_F(AnsibleTest, ABundleTheCheckRefusesFailsWithTheServicesMessageAndChangesNothing) {
    makeBundle(kBundle, kVersion1);
    const std::string other = "/Applications/Other.app";
    makeBundle(other, kVersion2, kNobody);
    startDaemon();
    ASSERT_TRUE(
        playbook("present.yml", {{"bundle", kBundle}, {"version", kVersion1}, {"previous", ""}}));
    const auto installed = fs::last_write_time(kInstalledMark);

    ASSERT_TRUE(playbook("refused.yml", {{"bundle", other},
                                         {"installed_bundle", kBundle},
                                         {"version", kVersion1},
                                         {"message", "^install failed: someone other than root"}}));
    EXPECT_EQ(sandboxdaemon::readFile(kInstalledMark), kVersion1);
    EXPECT_EQ(fs::last_write_time(kInstalledMark), installed);
}

// After the uninstall the service removes itself: the next absent finds no service and no
// installation record, and is ok; so is absent once a service runs again.
TEST_F(AnsibleTest, AbsentUninstallsOnceThenIsOk) {
    makeBundle(kBundle, kVersion1);
    startDaemon();
    ASSERT_TRUE(
        playbook("present.yml", {{"bundle", kBundle}, {"version", kVersion1}, {"previous", ""}}));
    ASSERT_TRUE(playbook("absent.yml", {{"version", kVersion1}}));
    EXPECT_EQ(daemon_->waitExit(), 0) << daemon_->log();
    EXPECT_FALSE(fs::exists(kAppSupport + "/bin"));
    EXPECT_FALSE(fs::exists(kAppSupport + "/install.plist"));

    startDaemon();
    EXPECT_TRUE(playbook("absent_nothing.yml", {}));
}

}  // namespace
