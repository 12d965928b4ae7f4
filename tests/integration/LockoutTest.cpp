// Nobody locks the administrators out: the real daemon under the packaged bus policy, the
// sandbox's real polkitd with the package's actions, and users made here. Sixteen users each
// have a polkit agent for their own process that shows a password prompt nobody answers, and
// four calls waiting behind it; an administrator whom a rule allows is answered all the same,
// her pipelined calls each run, and an install followed by 100 observers is heard by every
// one of them while the 64 checks wait.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ProductBundle.h"
#include "integration/SandboxDaemon.h"
#include "sandbox/PtyProcess.h"
#include "sandbox/SandboxLog.h"
#include "sandbox/SandboxPolkit.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using sandboxdaemon::Daemon;

const std::string kDaemon = ZT_DAEMON_PATH;
const std::string kDeployctl = ZT_DEPLOYCTL_PATH;
const std::string kCaller = ZT_CALLER_PATH;
const std::string kPolicy = ZT_POLICY_FILE;
constexpr char kAdmin[] = "alice";
constexpr uid_t kAdminUid = 1500;
constexpr int kStalledUsers = 16;
constexpr int kCallsPerStalledUser = 4;
const std::string kMissing = "/run/lockout-missing";  // nothing to remove: only the check counts

// The administrator may do everything the product has, by a site rule.
const std::string kAdminRule =
    "polkit.addRule(function(action, subject) { if (action.id.indexOf(\"com.zentu.\") == 0 && "
    "subject.user == \"alice\") return polkit.Result.YES; });";

struct Timed {
    SandboxProcess::Output output;
    std::chrono::microseconds took;
};

Timed timedAs(const std::string& user, std::vector<std::string> argv) {
    const auto start = std::chrono::steady_clock::now();
    auto output = SandboxPolkit::runAs(user, std::move(argv));
    return {std::move(output), std::chrono::duration_cast<std::chrono::microseconds>(
                                   std::chrono::steady_clock::now() - start)};
}

// A user's client whose calls wait behind a prompt nobody answers: its own agent
// (pkttyagent --process, on a terminal of its own) shows the prompt, the client's four
// calls allow one.
struct Stalled {
    SandboxProcess::User user;
    SandboxProcess::Child client;
    std::unique_ptr<PtyProcess> agent;
};

std::optional<std::string> stall(Stalled& stalled) {
    SandboxProcess::Options options;
    options.user = &stalled.user;
    options.pipes = true;
    stalled.client = SandboxProcess::spawn(
        {kCaller, "stall", std::to_string(kCallsPerStalledUser), kMissing}, options);
    const auto pid = stalled.client.line(30s);
    if (!pid || !pid->starts_with("pid ")) {
        return "no client for " + stalled.user.name;
    }
    int notify[2];
    if (::pipe2(notify, O_CLOEXEC) != 0) {
        return "no pipe";
    }
    const UniqueFd registered(notify[0]);
    UniqueFd agentEnd(notify[1]);
    stalled.agent =
        PtyProcess::start({"pkttyagent", "--process", pid->substr(4), "--notify-fd", "3"},
                          &stalled.user, {agentEnd.get()});
    agentEnd.reset();
    pollfd hangup{registered.get(), POLLIN, 0};
    if (!stalled.agent || ::poll(&hangup, 1, 30'000) != 1) {
        return "no agent for " + stalled.user.name;
    }
    stalled.client.send("go\n");
    if (!stalled.agent->expect("Password:", 60s)) {
        return "no prompt for " + stalled.user.name + ": " + stalled.agent->output();
    }
    return std::nullopt;
}

// Counts of each notification name in deployctl --json's lines.
std::map<std::string, std::size_t> notificationsIn(const std::string& json) {
    std::map<std::string, std::size_t> counts;
    const std::string key = "{\"notification\":\"";
    for (auto at = json.find(key); at != std::string::npos; at = json.find(key, at + 1)) {
        const auto start = at + key.size();
        ++counts[json.substr(start, json.find('"', start) - start)];
    }
    return counts;
}

// The same from an observer's "heard NAME=COUNT ..." line.
std::map<std::string, std::size_t> notificationsHeard(const std::string& line) {
    std::map<std::string, std::size_t> counts;
    std::size_t at = line.find(' ');
    while (at != std::string::npos) {
        const auto end = line.find(' ', at + 1);
        const std::string word = line.substr(at + 1, end == std::string::npos ? end : end - at - 1);
        const auto equals = word.find('=');
        if (equals != std::string::npos) {
            counts[word.substr(0, equals)] = std::stoul(word.substr(equals + 1));
        }
        at = end;
    }
    return counts;
}

class LockoutTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!SandboxLog::inSandbox() || !SandboxPolkit::available()) {
            GTEST_SKIP() << SandboxPolkit::unavailableReason();
        }
        ASSERT_EQ(SandboxPolkit::installActions(kPolicy), "");
        ASSERT_EQ(SandboxPolkit::createUser(kAdmin, kAdminUid, {"sudo"}, "alice's secret"), "");
        ASSERT_EQ(SandboxPolkit::placeRule("10-zentu", kAdminRule), "");
        RunLoop::markMainThread();
        daemon_.start();
        Error error;
        client_ = DeployToolClient::connect(&error);
        ASSERT_TRUE(client_) << error.describe();
        ASSERT_TRUE(daemon_.waitServing(*client_)) << daemon_.log();
    }
    void TearDown() override {
        if (SandboxPolkit::available()) {
            SandboxPolkit::removeRule("10-zentu");
        }
    }

    // What the administrator's allowed calls take: removePath through gdbus, and a right
    // obtained (extendRights) and used through deployctl.
    struct Answered {
        std::chrono::microseconds removePath, extendRights;
    };
    Answered administratorsCalls() {
        std::vector<std::string> gdbus = sandboxdaemon::gdbusCall("removePath");
        gdbus.push_back(kMissing);
        const Timed removed = timedAs(kAdmin, gdbus);
        EXPECT_EQ(removed.output.status, 0) << removed.output.output;
        const Timed autorun = timedAs(kAdmin, {kDeployctl, "--no-ask-password", "autorun"});
        EXPECT_EQ(autorun.output.status, 0) << autorun.output.output;
        return {removed.took, autorun.took};
    }

    Daemon daemon_{kDaemon, "/run/daemon.log"};
    std::unique_ptr<DeployToolClient> client_;
};

TEST_F(LockoutTest, SixteenUsersPromptsNobodyAnswersLockNoAdministratorOut) {
    const Answered idle = administratorsCalls();

    std::vector<Stalled> stalled(kStalledUsers);
    for (int i = 0; i < kStalledUsers; ++i) {
        const std::string name = "stalled" + std::to_string(i);
        ASSERT_EQ(SandboxPolkit::createUser(name, static_cast<uid_t>(1600 + i), {}, ""), "");
        stalled[i].user = *SandboxProcess::lookupUser(name);
    }
    for (auto& user : stalled) {
        const auto failure = stall(user);
        ASSERT_FALSE(failure) << *failure;
    }
    // 64 calls wait for polkit now: one prompt each, and three behind it.

    const Answered busy = administratorsCalls();
    std::printf(
        "administrator's removePath: %lld us idle, %lld us with %d prompts waiting\n"
        "administrator's extendRights and autorun: %lld us idle, %lld us\n",
        static_cast<long long>(idle.removePath.count()),
        static_cast<long long>(busy.removePath.count()), kStalledUsers,
        static_cast<long long>(idle.extendRights.count()),
        static_cast<long long>(busy.extendRights.count()));

    // Two calls of hers pipelined on one connection both run.
    SandboxProcess::Options options;
    const auto alice = SandboxProcess::lookupUser(kAdmin);
    options.user = &*alice;
    options.pipes = true;
    SandboxProcess::Child pair = SandboxProcess::spawn({kCaller, "stall", "2", kMissing}, options);
    ASSERT_TRUE(pair.line(30s).has_value());
    pair.send("go\n");
    std::vector<std::string> replies;
    for (int i = 0; i < 2; ++i) {
        replies.push_back(pair.line(30s).value_or("(none)"));
    }
    EXPECT_EQ(replies, (std::vector<std::string>{"reply 0 ok", "reply 1 ok"}));
    pair.closeInput();

    // 100 observers of four users, and root installs: every observer hears every
    // notification deployctl hears, and the install ends.
    std::vector<SandboxProcess::Child> observers;
    for (const char* name : {"root", kAdmin, "stalled0", "stalled1"}) {
        const auto user = SandboxProcess::lookupUser(name);
        SandboxProcess::Options observing;
        observing.user = &*user;
        observing.pipes = true;
        observers.push_back(SandboxProcess::spawn({kCaller, "observe", "25"}, observing));
        ASSERT_EQ(observers.back().line(60s), "registered") << name;
    }
    productbundle::make(productbundle::kBundle, 200);
    SandboxProcess::Options installing;
    installing.capture = SandboxProcess::Capture::Apart;
    installing.timeLimit = std::chrono::minutes(5);
    const auto install =
        SandboxProcess::run({kDeployctl, "--json", "install", productbundle::kBundle}, installing);
    ASSERT_EQ(install.status, 0) << install.output << install.error << daemon_.log();
    const auto told = notificationsIn(install.output);
    ASSERT_EQ(told.at(std::string(DTDeployProcessDidFinishNotification)), 1u);
    std::size_t heard = 0;
    for (auto& observer : observers) {
        for (int i = 0; i < 25; ++i) {
            const auto line = observer.line(60s);
            ASSERT_TRUE(line.has_value());
            EXPECT_EQ(notificationsHeard(*line), told) << *line;
            ++heard;
        }
        EXPECT_EQ(observer.wait(30s), 0);
    }
    EXPECT_EQ(heard, 100u);

    // The stalled users still wait: nothing of theirs was refused for the others.
    for (auto& user : stalled) {
        EXPECT_TRUE(user.client.running());
        EXPECT_EQ(user.client.line(0ms), std::nullopt);
    }
}

}  // namespace
