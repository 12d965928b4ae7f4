// Administrator rights decided by the sandbox's real polkitd, with the package's actions:
// the real daemon, and deployctl, gdbus and python3-dbus run as a member of sudo ("alice")
// and as a plain user ("bob"). Without logind no subject is local or active, so the
// actions' allow_any default (auth_admin) applies where no rule decides.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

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

}  // namespace
