// The sandbox's real polkitd, asked by pkcheck and answered through pkttyagent: the helpers
// later tests use to place rules and actions, make users and stop polkitd do what they say.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "PtyProcess.h"
#include "SandboxPolkit.h"

namespace {

using SandboxPolkit::Result;

constexpr char kPlain[] = "com.zentu.sandboxtest.plain";  // defaults: no
constexpr char kAdmin[] = "com.zentu.sandboxtest.admin";  // defaults: auth_admin
// Allowed to sessions (active or not), refused to any other client.
constexpr char kSessions[] = "com.zentu.sandboxtest.sessions";
constexpr char kActionsFile[] = "com.zentu.sandboxtest.policy";
constexpr char kAdminUser[] = "alice";  // in group sudo: an administrator to Debian's polkit
constexpr char kAdminPassword[] = "alice's secret";
constexpr char kUser[] = "bob";

class PolkitTest : public testing::Test {
  protected:
    void SetUp() override {
        if (!SandboxPolkit::available()) {
            GTEST_SKIP() << SandboxPolkit::unavailableReason();
        }
        ASSERT_EQ(
            SandboxPolkit::installActionsText(
                kActionsFile, SandboxPolkit::policyFile({
                                  {kPlain, "Do the plain test thing", "no", "no", "no"},
                                  {kAdmin, "Do the administrator's test thing", "auth_admin",
                                   "auth_admin", "auth_admin"},
                                  {kSessions, "Do the test thing in a session", "no", "yes", "yes"},
                              })),
            "");
        ASSERT_EQ(SandboxPolkit::createUser(kAdminUser, 1500, {"sudo"}, kAdminPassword), "");
        ASSERT_EQ(SandboxPolkit::createUser(kUser, 1501, {}, "bob's secret"), "");
    }
};

// Each row places its rules files, then asks for both users; the files of a row are gone
// before the next, so that every answer also shows the last change was taken in.
TEST_F(PolkitTest, RulesDecideAndTakeEffectAsTheyArePlacedAndRemoved) {
    constexpr int kYes = SandboxPolkit::kAuthorized;
    constexpr int kNo = SandboxPolkit::kNotAuthorized;
    const struct {
        const char* what;
        std::map<std::string, std::string> rules;  // file name to JavaScript
        const char* action;
        int admin;
        int user;
    } rows[] = {
        {"no rule: the defaults refuse", {}, kPlain, kNo, kNo},
        {"no rule: without logind no subject has a session", {}, kSessions, kNo, kNo},
        {"no rule: auth_admin asks for a password",
         {},
         kAdmin,
         SandboxPolkit::kChallenge,
         SandboxPolkit::kChallenge},
        {"a YES rule for one user",
         {{"50-test", SandboxPolkit::ruleForUser(kPlain, kAdminUser, Result::Yes)}},
         kPlain,
         kYes,
         kNo},
        {"a YES rule for group sudo",
         {{"50-test", SandboxPolkit::ruleForGroup(kAdmin, "sudo", Result::Yes)}},
         kAdmin,
         kYes,
         SandboxPolkit::kChallenge},
        {"a NO rule before a YES rule for everyone",
         {{"50-test", SandboxPolkit::ruleForUser(kAdmin, kAdminUser, Result::No)},
          {"60-test", SandboxPolkit::ruleForEveryone(kAdmin, Result::Yes)}},
         kAdmin,
         kNo,
         kYes},
        {"a rule for another action changes nothing",
         {{"50-test", SandboxPolkit::ruleForEveryone(kAdmin, Result::Yes)}},
         kPlain,
         kNo,
         kNo},
        {"without logind no subject is active or local",
         {{"50-test",
           SandboxPolkit::rule(kPlain, Result::Yes, "!subject.active && !subject.local")}},
         kPlain,
         kYes,
         kYes},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        for (const auto& [name, text] : row.rules) {
            ASSERT_EQ(SandboxPolkit::placeRule(name, text), "");
        }
        EXPECT_EQ(SandboxPolkit::checkAs(kAdminUser, row.action), row.admin);
        EXPECT_EQ(SandboxPolkit::checkAs(kUser, row.action), row.user);
        for (const auto& [name, text] : row.rules) {
            ASSERT_EQ(SandboxPolkit::removeRule(name), "");
        }
    }
}

TEST_F(PolkitTest, RuleThatDoesNotCompileIsReported) {
    const SandboxPolkit::Failure failure =
        SandboxPolkit::placeRule("50-broken", "polkit.addRule(function(action, subject) {");
    EXPECT_NE(failure.find("/etc/polkit-1/rules.d/50-broken.rules: SyntaxError"), std::string::npos)
        << failure;
    EXPECT_EQ(SandboxPolkit::removeRule("50-broken"), "");
    EXPECT_EQ(
        SandboxPolkit::placeRule("50-good", SandboxPolkit::ruleForEveryone(kPlain, Result::Yes)),
        "");
}

TEST_F(PolkitTest, ActionsFileFromAPathIsKnownUntilRemoved) {
    constexpr char kExtra[] = "com.zentu.sandboxtest.extra";
    char folder[] = "/tmp/zt-polkit-actions.XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string path = std::string(folder) + "/com.zentu.sandboxtest.extra.policy";
    {
        std::ofstream out(path);
        out << SandboxPolkit::policyFile({{kExtra, "Do the extra test thing", "yes"}});
    }
    const SandboxPolkit::Failure installed = SandboxPolkit::installActions(path);
    unlink(path.c_str());
    rmdir(folder);
    ASSERT_EQ(installed, "");
    EXPECT_EQ(SandboxPolkit::runAs(kUser, {"pkaction", "--action-id", kExtra}).status, 0);
    EXPECT_EQ(SandboxPolkit::checkAs(kUser, kExtra), SandboxPolkit::kAuthorized);

    ASSERT_EQ(SandboxPolkit::removeActions("com.zentu.sandboxtest.extra.policy"), "");
    EXPECT_NE(SandboxPolkit::runAs(kUser, {"pkaction", "--action-id", kExtra}).status, 0);
    EXPECT_EQ(SandboxPolkit::checkAs(kUser, kExtra), SandboxPolkit::kCheckError);
    EXPECT_NE(SandboxPolkit::installActionsText("../escape.policy", "<action id=\"x\">"), "");
}

TEST_F(PolkitTest, UsersHaveTheirUidGroupsAndPassword) {
    const auto admin = SandboxProcess::lookupUser(kAdminUser);
    ASSERT_TRUE(admin);
    EXPECT_EQ(admin->uid, 1500u);
    EXPECT_EQ(SandboxPolkit::runAs(kAdminUser, {"id", "-un"}).output, "alice\n");
    EXPECT_EQ(SandboxPolkit::runAs(kAdminUser, {"id", "-Gn"}).output, "alice sudo\n");
    EXPECT_EQ(SandboxPolkit::runAs(kUser, {"id", "-Gn"}).output, "bob\n");
    // Making a user again sets the groups it is given, and nothing else.
    ASSERT_EQ(SandboxPolkit::createUser(kUser, 1501, {"sudo"}, "bob's secret"), "");
    EXPECT_EQ(SandboxPolkit::runAs(kUser, {"id", "-Gn"}).output, "bob sudo\n");
    EXPECT_NE(SandboxPolkit::createUser(kUser, 1502, {}, ""), "");
}

// With polkitd gone nobody is authorized, root's pkcheck included; started again it runs
// the rules on disk.
TEST_F(PolkitTest, StoppedPolkitdAnswersNothingUntilStartedAgain) {
    ASSERT_EQ(
        SandboxPolkit::placeRule("50-test", SandboxPolkit::ruleForEveryone(kPlain, Result::Yes)),
        "");
    ASSERT_EQ(SandboxPolkit::checkAs(kUser, kPlain), SandboxPolkit::kAuthorized);

    ASSERT_EQ(SandboxPolkit::stopPolkitd(), "");
    EXPECT_FALSE(SandboxPolkit::polkitdRunning());
    EXPECT_EQ(SandboxPolkit::checkAs(kUser, kPlain), SandboxPolkit::kCheckError);
    EXPECT_EQ(SandboxPolkit::checkProcess(getpid(), kPlain), SandboxPolkit::kCheckError);

    ASSERT_EQ(SandboxPolkit::startPolkitd(), "");
    EXPECT_TRUE(SandboxPolkit::polkitdRunning());
    EXPECT_EQ(SandboxPolkit::checkAs(kUser, kPlain), SandboxPolkit::kAuthorized);
    ASSERT_EQ(SandboxPolkit::restartPolkitd(), "");
    EXPECT_EQ(SandboxPolkit::checkAs(kAdminUser, kPlain), SandboxPolkit::kAuthorized);
}

// True once every holder of the pipe's write end closed it (pkttyagent's --notify-fd says
// so when it registered with polkitd), false after the time.
bool closedWithin(int readEnd, std::chrono::milliseconds timeout) {
    pollfd ready{readEnd, POLLIN, 0};
    char byte;
    return poll(&ready, 1, static_cast<int>(timeout.count())) == 1 && read(readEnd, &byte, 1) == 0;
}

// The unique bus name of a client that connects to the system bus as the user NAME and
// stays, with the client itself; the name is empty when it did not connect in time.
std::pair<std::string, SandboxProcess::Child> busClientOf(const std::string& name) {
    char folder[] = "/tmp/zt-polkit-client.XXXXXX";
    if (mkdtemp(folder) == nullptr) {
        return {};
    }
    chmod(folder, 0777);
    const std::string file = std::string(folder) + "/name";
    SandboxProcess::Child client = SandboxPolkit::spawnAs(
        name, {"python3", "-c",
               "import dbus, os, sys, time\n"
               "bus = dbus.SystemBus()\n"
               "open(sys.argv[1] + '.new', 'w').write(bus.get_unique_name())\n"
               "os.rename(sys.argv[1] + '.new', sys.argv[1])\n"
               "time.sleep(600)\n",
               file});
    std::string unique;
    for (int tick = 0; tick < 300 && unique.empty() && client.started(); ++tick) {
        std::ifstream in(file);
        std::getline(in, unique);
        if (unique.empty()) {
            poll(nullptr, 0, 50);
        }
    }
    unlink(file.c_str());
    rmdir(folder);
    return {unique, std::move(client)};
}

// A user who is no administrator asks for an auth_admin action; a text agent serving that
// user's process on a terminal asks for an administrator's password (a member of sudo, by
// Debian's admin rule), and what is typed decides. The check names the process itself, or
// its connection to the bus (as a service asks about its caller).
TEST_F(PolkitTest, AdministratorPasswordTypedIntoTheTextAgentDecides) {
    const struct {
        bool byBusName;
        const char* password;
        int expected;
        const char* agentSays;
    } rows[] = {
        {false, kAdminPassword, SandboxPolkit::kAuthorized, "AUTHENTICATION COMPLETE"},
        {false, "not the password", SandboxPolkit::kNotAuthorized, "AUTHENTICATION FAILED"},
        {true, kAdminPassword, SandboxPolkit::kAuthorized, "AUTHENTICATION COMPLETE"},
        {true, "not the password", SandboxPolkit::kNotAuthorized, "AUTHENTICATION FAILED"},
    };
    const std::optional<SandboxProcess::User> user = SandboxProcess::lookupUser(kUser);
    ASSERT_TRUE(user);
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.byBusName ? "bus name, " : "process, ") + row.password);
        auto [busName, subject] = busClientOf(kUser);
        ASSERT_FALSE(busName.empty());
        const std::string pid = std::to_string(subject.pid());

        int notify[2];
        ASSERT_EQ(pipe2(notify, O_CLOEXEC), 0);
        std::unique_ptr<PtyProcess> agent = PtyProcess::start(
            {"pkttyagent", "--process", pid, "--notify-fd", "3"}, &*user, {notify[1]});
        close(notify[1]);
        ASSERT_NE(agent, nullptr);
        const bool registered = closedWithin(notify[0], std::chrono::seconds(15));
        close(notify[0]);
        ASSERT_TRUE(registered) << agent->output();

        SandboxProcess::Child check = SandboxProcess::spawn(
            {"pkcheck", "--action-id", kAdmin, row.byBusName ? "--system-bus-name" : "--process",
             row.byBusName ? busName : pid, "--allow-user-interaction"});
        ASSERT_TRUE(check.started());
        ASSERT_TRUE(agent->expect("Password:")) << agent->output();
        EXPECT_NE(agent->output().find("Authenticating as: alice"), std::string::npos)
            << agent->output();
        ASSERT_TRUE(agent->sendPassword(row.password)) << agent->output();
        EXPECT_EQ(check.wait(std::chrono::seconds(30)), row.expected);
        EXPECT_TRUE(agent->expect(row.agentSays)) << agent->output();
        // The password never shows on the terminal.
        EXPECT_EQ(agent->output().find(row.password), std::string::npos) << agent->output();
    }
}

}  // namespace
