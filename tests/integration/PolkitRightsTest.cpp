// Administrator rights decided by the sandbox's real polkitd, with the package's actions:
// the real daemon, and deployctl, gdbus and python3-dbus run as a member of sudo ("alice")
// and as a plain user ("bob"). Without logind no subject is local or active, so the
// actions' allow_any default (auth_admin) applies where no rule decides.
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ProductBundle.h"
#include "broker/LocalDomainSocket.h"
#include "integration/SandboxDaemon.h"
#include "platform/base/AuditTrail.h"
#include "platform/bus/DeployToolBusInterface.h"
#include "sandbox/PtyProcess.h"
#include "sandbox/SandboxLog.h"
#include "sandbox/SandboxPolkit.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using sandboxdaemon::Daemon;
using SandboxPolkit::Result;

const std::string kDaemon = ZT_DAEMON_PATH;
const std::string kDeployctl = ZT_DEPLOYCTL_PATH;
const std::string kClients = ZT_RIGHTS_CLIENTS_SCRIPT;
const std::string kPolicy = ZT_POLICY_FILE;
constexpr char kAdmin[] = "alice";
constexpr char kAdminPassword[] = "alice's secret";
constexpr char kUser[] = "bob";
constexpr char kRight[] = "com.zentu.adminRights";
constexpr char kInstallAction[] = "com.zentu.pro.deploy.install";
const std::string kVictim = "/run/polkit-rights-victim";  // the sandbox's own, not the host's /tmp
const std::string kTarget = "/run/zt-target";

SandboxProcess::Output gdbusRemove(const std::string& user, bool interactive = false) {
    std::vector<std::string> argv = sandboxdaemon::gdbusCall("removePath");
    if (interactive) {
        argv.emplace_back("--interactive");
    }
    argv.push_back(kVictim);
    return SandboxPolkit::runAs(user, argv);
}

SandboxProcess::Output deployctl(const std::string& user, std::vector<std::string> words) {
    words.insert(words.begin(), kDeployctl);
    words.emplace_back("--no-ask-password");
    return SandboxPolkit::runAs(user, words);
}

class PolkitRightsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!SandboxLog::inSandbox() || !SandboxPolkit::available()) {
            GTEST_SKIP() << SandboxPolkit::unavailableReason();
        }
        ASSERT_EQ(SandboxPolkit::installActions(kPolicy), "");
        ASSERT_EQ(SandboxPolkit::createUser(kAdmin, 1500, {"sudo"}, kAdminPassword), "");
        ASSERT_EQ(SandboxPolkit::createUser(kUser, 1501, {}, "bob's secret"), "");
        RunLoop::markMainThread();
        daemon_.start();
        Error error;
        client_ = DeployToolClient::connect(&error);
        ASSERT_TRUE(client_) << error.describe();
        ASSERT_TRUE(daemon_.waitServing(*client_)) << daemon_.log();
        listening_ = LocalDomainSocket::fileHandleWithServerSocketAtPath(kTarget);
        ASSERT_NE(listening_, nullptr);
        SandboxLog::clearLogs();
    }

    // What alice may do now: remove a path as root, list the autorun programs and be
    // handed a socket with a form, start an install (of a bundle that is not there: the
    // run fails, but it was let through).
    struct Allowed {
        bool removePath, autorun, socket, install;
        bool operator==(const Allowed&) const = default;
    };
    Allowed whatAliceMay() {
        std::ofstream(kVictim) << "root's";
        Allowed allowed{};
        const auto removed = gdbusRemove(kAdmin);
        allowed.removePath = removed.status == 0 && !fs::exists(kVictim);
        EXPECT_EQ(removed.status == 0, !fs::exists(kVictim)) << removed.output;
        allowed.autorun = deployctl(kAdmin, {"autorun"}).status == 0;
        const auto socket = deployctl(kAdmin, {"socket", kTarget});
        allowed.socket = socket.status == 0;
        // Take the connection handed out, so that the next one finds room in the backlog.
        pollfd pending{listening_->fileDescriptor(), POLLIN, 0};
        if (::poll(&pending, 1, 0) == 1) {
            ::close(::accept4(listening_->fileDescriptor(), nullptr, nullptr, SOCK_CLOEXEC));
        }
        const auto install = deployctl(kAdmin, {"install", "/Applications/Missing.app"});
        EXPECT_TRUE(install.status == 1 || install.status == 4) << install.output;
        allowed.install = install.status == 1;
        if (!allowed.install) {
            EXPECT_NE(install.output.find(kInstallAction), std::string::npos) << install.output;
        }
        fs::remove(kVictim);
        return allowed;
    }

    Daemon daemon_{kDaemon, "/run/daemon.log"};
    std::unique_ptr<DeployToolClient> client_;
    std::unique_ptr<FileHandle> listening_;
};

TEST_F(PolkitRightsTest, RulesDecideForAMemberOfSudo) {
    const Allowed none{false, false, false, false};
    const Allowed all{true, true, true, true};
    const struct {
        const char* what;
        std::string rule;  // empty: none
        Allowed expected;
    } rows[] = {
        {"no rule: a password would be needed, and none may be asked", "", none},
        {"a YES rule for alice", SandboxPolkit::ruleForUser(kRight, kAdmin, Result::Yes), all},
        {"a NO rule for alice", SandboxPolkit::ruleForUser(kRight, kAdmin, Result::No), none},
        {"the README's rule for group sudo",
         "polkit.addRule(function(action, subject) { if (action.id.indexOf(\"com.zentu.\") == 0 "
         "&& subject.isInGroup(\"sudo\")) return polkit.Result.YES; });",
         all},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        if (!row.rule.empty()) {
            ASSERT_EQ(SandboxPolkit::placeRule("10-zentu", row.rule), "");
        }
        EXPECT_EQ(whatAliceMay(), row.expected);
        ASSERT_EQ(SandboxPolkit::removeRule("10-zentu"), "");
    }
    // Root needs no rule, and the plain user gets nothing from alice's.
    ASSERT_EQ(SandboxPolkit::placeRule("10-zentu",
                                       SandboxPolkit::ruleForUser(kRight, kAdmin, Result::Yes)),
              "");
    std::ofstream(kVictim) << "root's";
    EXPECT_NE(gdbusRemove(kUser).status, 0);
    EXPECT_EQ(deployctl(kUser, {"autorun"}).status, 4);
    EXPECT_TRUE(fs::exists(kVictim));
    EXPECT_EQ(gdbusRemove("root").status, 0);
    EXPECT_FALSE(fs::exists(kVictim));

    // Each answer left its entry: refusals and grants of the operations' actions (which the
    // rule's right implies), with alice's uid.
    std::map<std::string, std::size_t> granted;
    for (auto& entry : SandboxLog::readJournal(audit::kRightGranted)) {
        EXPECT_EQ(entry["CALLER_UID"], "1500");
        ++granted[entry["TARGET"]];
    }
    // autorun, socket and install, for each of the two rules that allow them
    EXPECT_EQ(granted,
              (std::map<std::string, std::size_t>{{"com.zentu.pro.deploy.autorun", 2},
                                                  {"com.zentu.pro.deploy.broker-socket", 2},
                                                  {kInstallAction, 2}}));
    std::size_t refusedForBob = 0;
    for (auto& entry : SandboxLog::readJournal(audit::kRightRefused)) {
        refusedForBob += entry["CALLER_UID"] == "1501" ? 1 : 0;
    }
    EXPECT_EQ(refusedForBob, 1u);
}

TEST_F(PolkitRightsTest, WithPolkitdStoppedOnlyRootPasses) {
    ASSERT_EQ(SandboxPolkit::placeRule("10-zentu",
                                       SandboxPolkit::ruleForUser(kRight, kAdmin, Result::Yes)),
              "");
    ASSERT_EQ(SandboxPolkit::stopPolkitd(), "");
    std::ofstream(kVictim) << "root's";
    const auto refused = gdbusRemove(kAdmin);
    EXPECT_NE(refused.output.find("polkit is not running: only root may removePath"),
              std::string::npos)
        << refused.output;
    const auto autorun = deployctl(kAdmin, {"autorun"});
    EXPECT_EQ(autorun.status, 4);
    EXPECT_NE(autorun.output.find("polkit is not running"), std::string::npos) << autorun.output;
    EXPECT_TRUE(fs::exists(kVictim));
    EXPECT_EQ(gdbusRemove("root").status, 0);
    EXPECT_FALSE(fs::exists(kVictim));
    ASSERT_EQ(SandboxPolkit::startPolkitd(), "");
    ASSERT_EQ(SandboxPolkit::removeRule("10-zentu"), "");
}

// A form granted for one file does not pass for a new file under the same name.
TEST_F(PolkitRightsTest, AFormWhoseFileWasRecycledIsRefused) {
    ASSERT_EQ(SandboxPolkit::placeRule("10-zentu",
                                       SandboxPolkit::ruleForUser(kRight, kAdmin, Result::Yes)),
              "");
    const auto recycled = SandboxPolkit::runAs(kAdmin, {"/usr/bin/python3", kClients, "recycle"});
    EXPECT_EQ(recycled.status, 0) << recycled.output;
    EXPECT_EQ(recycled.output, "granted True\nrecycled False\n");
    ASSERT_EQ(SandboxPolkit::removeRule("10-zentu"), "");
}

// deployctl on a terminal starts its own text agent: the prompt appears there, and the
// administrator's password typed decides. A prompt left waiting slows nobody else.
TEST_F(PolkitRightsTest, ThePasswordTypedAtDeployctlsPromptDecides) {
    const auto bob = SandboxProcess::lookupUser(kUser);
    ASSERT_TRUE(bob);
    const struct {
        const char* password;
        int status;
    } rows[] = {
        {kAdminPassword, 0},
        {"not the password", 4},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.password);
        auto prompt = PtyProcess::start({kDeployctl, "autorun"}, &*bob);
        ASSERT_NE(prompt, nullptr);
        ASSERT_TRUE(prompt->expect("Password:")) << prompt->output();
        EXPECT_NE(prompt->output().find("Authenticating as: alice"), std::string::npos)
            << prompt->output();
        // The daemon serves everyone else while the prompt waits.
        const auto until = std::chrono::steady_clock::now() + 3s;
        while (std::chrono::steady_clock::now() < until) {
            const auto asked = std::chrono::steady_clock::now();
            EXPECT_EQ(client_->isBusy(), false);
            EXPECT_LT(std::chrono::steady_clock::now() - asked, 100ms);
            std::this_thread::sleep_for(100ms);
        }
        ASSERT_TRUE(prompt->sendPassword(row.password)) << prompt->output();
        EXPECT_EQ(prompt->wait(60s), row.status) << prompt->output();
    }
}

// A grant belongs to the process that held the form when it was made: a later process of
// the same user that locks the file left behind gains nothing by it.
TEST_F(PolkitRightsTest, AGrantIsNotInheritedByALaterProcess) {
    ASSERT_EQ(SandboxPolkit::placeRule("10-zentu",
                                       SandboxPolkit::ruleForUser(kRight, kAdmin, Result::Yes)),
              "");
    const auto inherited = SandboxPolkit::runAs(kAdmin, {"/usr/bin/python3", kClients, "inherit"});
    EXPECT_EQ(inherited.status, 0) << inherited.output;
    EXPECT_EQ(inherited.output, "granted True\ninherited False\n");
    ASSERT_EQ(SandboxPolkit::removeRule("10-zentu"), "");
}

// A site that allows its users installs and nothing else: the user installs, and every other
// operation is still refused her.
TEST_F(PolkitRightsTest, ASiteRuleAllowingOnlyInstallsRefusesEverythingElse) {
    ASSERT_EQ(SandboxPolkit::placeRule(
                  "10-zentu", SandboxPolkit::ruleForUser(kInstallAction, kUser, Result::Yes)),
              "");
    productbundle::make(productbundle::kBundle, 20);
    const auto install = deployctl(kUser, {"install", productbundle::kBundle});
    EXPECT_EQ(install.status, 0) << install.output;
    EXPECT_TRUE(fs::exists(productbundle::kAppSupport));

    std::ofstream(kVictim) << "root's";
    const auto removed = deployctl(kUser, {"remove", kVictim});
    EXPECT_EQ(removed.status, 4) << removed.output;
    EXPECT_NE(removed.output.find("com.zentu.pro.deploy.remove-path"), std::string::npos)
        << removed.output;
    EXPECT_TRUE(fs::exists(kVictim));
    EXPECT_NE(gdbusRemove(kUser).status, 0);
    EXPECT_TRUE(fs::exists(kVictim));
    for (const char* command : {"uninstall", "autorun"}) {
        SCOPED_TRACE(command);
        const auto refused = deployctl(kUser, {command});
        EXPECT_EQ(refused.status, 4) << refused.output;
    }
    EXPECT_TRUE(fs::exists(productbundle::kAppSupport));
    fs::remove(kVictim);
    ASSERT_EQ(SandboxPolkit::removeRule("10-zentu"), "");
}

// The forms folder is a small file system of its own: a user who fills it fills nothing
// else, and an administrator's right is still granted (its record lives elsewhere), at once
// for the data and within seconds for the files (the folder is swept of what nobody holds).
TEST_F(PolkitRightsTest, AUserWhoFillsTheFormsFolderRefusesNoAdministrator) {
    const std::string folder = "/run/com.zentu.authorizations";
    struct statfs fs {};
    ASSERT_EQ(::statfs(folder.c_str(), &fs), 0);
    EXPECT_EQ(fs.f_type, TMPFS_MAGIC);
    EXPECT_LE(static_cast<unsigned long long>(fs.f_blocks) * fs.f_bsize, 1024u * 1024u);
    struct statvfs run {};
    ASSERT_EQ(::statvfs("/run", &run), 0);

    ASSERT_EQ(SandboxPolkit::placeRule("10-zentu",
                                       SandboxPolkit::ruleForUser(kRight, kAdmin, Result::Yes)),
              "");
    const auto filled = SandboxPolkit::runAs(kUser, {"/usr/bin/python3", kClients, "fill"});
    EXPECT_EQ(filled.status, 0) << filled.output;
    EXPECT_NE(filled.output.find("stopped No space left on device / No space left on device"),
              std::string::npos)
        << filled.output;
    struct statvfs after {};
    ASSERT_EQ(::statvfs("/run", &after), 0);
    // /run lost nothing to it (a margin for what else the sandbox writes there meanwhile).
    EXPECT_LT((run.f_bfree - after.f_bfree) * run.f_frsize, 512u * 1024u);

    const auto start = std::chrono::steady_clock::now();
    SandboxProcess::Output allowed;
    while (std::chrono::steady_clock::now() - start < 60s) {
        allowed = deployctl(kAdmin, {"autorun"});
        if (allowed.status == 0) {
            break;
        }
        std::this_thread::sleep_for(200ms);
    }
    EXPECT_EQ(allowed.status, 0) << allowed.output;
    std::printf("the administrator's right was granted %lld ms after the folder was full\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - start)
                                           .count()));
    ASSERT_EQ(SandboxPolkit::removeRule("10-zentu"), "");
}

}  // namespace
