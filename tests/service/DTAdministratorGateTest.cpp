// polkit's say over the form-less operations, in process: the gate's two steps (a check
// without a prompt first, a prompt only after a challenge on a call that allows one), its
// order per caller, its bounds per caller and per user, its refusals in words, and the
// cancellation of prompts whose caller left.
#include <algorithm>

#include "GateTestBase.h"

namespace {

using namespace gatetest;
using namespace std::chrono_literals;
using Answer = FakePolkit::Answer;
using SandboxProcess::kNobody;

// The unprivileged users the tests run callers as; "daemon" plays the administrator.
const SandboxProcess::User& administrator() {
    static const SandboxProcess::User user = *SandboxProcess::lookupUser("daemon");
    return user;
}

class DTAdministratorGateTest : public GateTestBase {};

TEST_F(DTAdministratorGateTest, PolkitDecidesEachFormlessOperationInTwoSteps) {
    struct Case {
        const char* what;
        std::optional<Answer> quick;  // nothing: no polkit on the bus
        Answer prompt;
        bool interactive;
        bool removed;
        std::string said;                  // in gdbus's output
        std::vector<std::uint32_t> flags;  // of the checks asked, in order
    };
    const Case cases[] = {
        {"yes", Answer::Yes, Answer::No, true, true, "", {0}},
        {"no",
         Answer::No,
         Answer::Yes,
         true,
         false,
         "polkit refused \"com.zentu.pro.deploy.remove-path\"",
         {0}},
        {"a password, not allowed",
         Answer::Challenge,
         Answer::Yes,
         false,
         false,
         "InteractiveAuthorizationRequired",
         {0}},
        {"a password, typed", Answer::Challenge, Answer::Yes, true, true, "", {0, 1}},
        {"a password, dismissed",
         Answer::Challenge,
         Answer::Dismissed,
         true,
         false,
         "was dismissed: not allowed to removePath",
         {0, 1}},
        {"a password, refused",
         Answer::Challenge,
         Answer::No,
         true,
         false,
         "polkit refused",
         {0, 1}},
        {"no polkit",
         std::nullopt,
         Answer::No,
         true,
         false,
         "polkit is not running: only root may removePath",
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<FakePolkit> polkit;
        if (c.quick) {
            polkit = std::make_unique<FakePolkit>(*c.quick, c.prompt);
        }
        const fs::path target = base_ / "target";
        std::ofstream(target) << "x";
        auto caller = removePath(target, c.interactive);
        const int status = caller->wait();
        EXPECT_EQ(status == 0, c.removed) << caller->output();
        EXPECT_EQ(fs::exists(target), !c.removed);
        EXPECT_NE(caller->output().find(c.said), std::string::npos) << caller->output();
        if (polkit) {
            const auto asked = polkit->asked();
            ASSERT_EQ(asked.size(), c.flags.size());
            for (std::size_t i = 0; i < asked.size(); ++i) {
                EXPECT_EQ(asked[i].action, "com.zentu.pro.deploy.remove-path");
                EXPECT_TRUE(asked[i].subject.starts_with("system-bus-name::"));
                EXPECT_EQ(asked[i].flags, c.flags[i]);
                EXPECT_EQ(asked[i].details.at("operation"), "removePath");
                EXPECT_EQ(asked[i].details.at("path"), target.string());
                // Only a check that may prompt can be cancelled.
                EXPECT_EQ(asked[i].cancellationId.empty(), asked[i].flags == 0);
            }
        }
        EXPECT_EQ(service_->gate().waiting(), 0u);
        fs::remove(target);
    }
}

TEST_F(DTAdministratorGateTest, EachOperationAsksForItsOwnAction) {
    FakePolkit polkit(Answer::No);
    const std::string path = "'" + (base_ / "x").string() + "'";
    const struct {
        const char* method;
        std::vector<std::string> arguments;
        const char* action;
    } rows[] = {
        {"removePath", {path}, "com.zentu.pro.deploy.remove-path"},
        {"setMainBundlePath", {path}, "com.zentu.pro.deploy.set-main-bundle-path"},
        {"moveApplicationFromTrash", {path, path}, "com.zentu.pro.deploy.place-application"},
        {"copyApplicationFromDMG",
         {path, path, "/proxy"},
         "com.zentu.pro.deploy.place-application"},
        {"setActiveUserHomeDirectory", {"'/root'"}, "com.zentu.pro.deploy.watch-other-home"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.method);
        auto caller = tool(row.method, row.arguments, false);
        EXPECT_NE(caller->wait(), 0);
        EXPECT_NE(caller->output().find(std::string("polkit refused \"") + row.action),
                  std::string::npos)
            << caller->output();
        ASSERT_FALSE(polkit.asked().empty());
        EXPECT_EQ(polkit.asked().back().action, row.action);
        EXPECT_EQ(polkit.asked().back().details.at("operation"), row.method);
    }
}

// Calls pipelined on one connection are each carried out, in order: the second waits while
// the first is decided, and is never refused for it.
TEST_F(DTAdministratorGateTest, PipelinedCallsOfOneCallerAreEachCarriedOutInOrder) {
    const fs::path first = base_ / "first";
    const fs::path second = base_ / "second";
    for (const Answer answer : {Answer::Yes, Answer::Hold}) {
        SCOPED_TRACE(answer == Answer::Yes ? "allowed at once" : "each held, then allowed");
        FakePolkit polkit(answer);
        std::ofstream(first) << "x";
        std::ofstream(second) << "x";
        auto pair = pipelined(SandboxProcess::nobody(), 1, 2, false, {first, second});
        if (answer == Answer::Hold) {
            // Both wait: the second behind the first, not refused for it.
            ASSERT_TRUE(
                runUntil([&] { return polkit.held() == 1 && service_->gate().waiting() == 2; }));
            polkit.release(true);
            ASSERT_TRUE(runUntil([&] { return !fs::exists(first) && polkit.held() == 1; }));
            EXPECT_TRUE(fs::exists(second));
            polkit.release(true);
        }
        EXPECT_EQ(pair->wait(), 0) << pair->output();
        EXPECT_EQ(pair->lines(), (std::vector<std::string>{"0.0 ok", "0.1 ok"}));
        EXPECT_FALSE(fs::exists(first));
        EXPECT_FALSE(fs::exists(second));
        EXPECT_EQ(polkit.asked().size(), 2u);
    }
}

TEST_F(DTAdministratorGateTest, CallsWaitingForOneCallerAreBounded) {
    FakePolkit polkit(Answer::Hold);
    const fs::path missing = base_ / "missing";
    constexpr int kCalls = DTAdministratorGate::kMaxCallsPerCaller + 1;
    auto many = pipelined(SandboxProcess::nobody(), 1, kCalls, false, {missing});
    ASSERT_TRUE(runUntil([&] {
        return many->output().find(std::to_string(0) + "." + std::to_string(kCalls - 1) +
                                   " org.freedesktop.DBus.Error.LimitsExceeded") !=
               std::string::npos;
    })) << many->output();
    EXPECT_EQ(service_->gate().waiting(), DTAdministratorGate::kMaxCallsPerCaller);
    ASSERT_TRUE(runUntil([&] { return polkit.held() == 1; }));
    polkit.setAnswer(Answer::No);
    polkit.release(false);
    EXPECT_EQ(many->wait(), 0);
    EXPECT_EQ(many->lines().size(), static_cast<std::size_t>(kCalls));
    EXPECT_EQ(service_->gate().waiting(), 0u);
}

// Prompts nobody answers: one per caller, kMaxPromptsPerUser per user; the rest wait their
// turn. An administrator whom polkit allows is answered meanwhile, and a caller that leaves
// has its prompts cancelled in polkitd.
TEST_F(DTAdministratorGateTest, PromptsNobodyAnswersHoldNoAdministratorBack) {
    FakePolkit polkit(Answer::Yes);
    polkit.setRule([](const FakePolkit::Asked& asked) {
        if (asked.uid != kNobody) {
            return Answer::Yes;
        }
        return asked.flags != 0 ? Answer::Hold : Answer::Challenge;
    });
    const fs::path missing = base_ / "missing";
    auto stalled = pipelined(SandboxProcess::nobody(), 3, 3, true, {missing});
    ASSERT_TRUE(runUntil([&] {
        return polkit.held() == DTAdministratorGate::kMaxPromptsPerUser &&
               service_->gate().waiting() == 9;
    })) << polkit.held()
        << " " << service_->gate().waiting();
    EXPECT_EQ(service_->gate().prompting(), DTAdministratorGate::kMaxPromptsPerUser);

    const fs::path target = base_ / "target";
    std::ofstream(target) << "x";
    auto allowed = removePath(target, true, administrator());
    EXPECT_EQ(allowed->wait(), 0) << allowed->output();
    EXPECT_FALSE(fs::exists(target));
    EXPECT_EQ(polkit.held(), DTAdministratorGate::kMaxPromptsPerUser);

    // The stalled caller goes: every prompt of its is cancelled, nothing of it waits.
    stalled->end();
    ASSERT_TRUE(runUntil([&] { return service_->gate().waiting() == 0; }));
    const auto prompts = [&] {
        std::vector<std::string> ids;
        for (const auto& asked : polkit.asked()) {
            if (asked.flags != 0) {
                ids.push_back(asked.cancellationId);
            }
        }
        std::sort(ids.begin(), ids.end());
        return ids;
    };
    ASSERT_TRUE(runUntil([&] {
        auto cancelled = polkit.cancelled();
        std::sort(cancelled.begin(), cancelled.end());
        return cancelled == prompts();
    })) << polkit.cancelled().size()
        << " of " << prompts().size();
    EXPECT_EQ(polkit.held(), 0u);
    EXPECT_EQ(service_->gate().prompting(), 0u);
}

TEST_F(DTAdministratorGateTest, APromptWaitingWhenTheServiceStopsIsCancelled) {
    FakePolkit polkit(Answer::Challenge, Answer::Hold);
    auto waiting = removePath(base_ / "missing", true);
    ASSERT_TRUE(runUntil([&] { return polkit.held() == 1; }));
    stopService();
    ASSERT_TRUE(runUntil([&] { return polkit.cancelled().size() == 1; }));
    EXPECT_EQ(polkit.cancelled()[0], polkit.asked().back().cancellationId);
    EXPECT_NE(waiting->wait(), 0);
}

TEST_F(DTAdministratorGateTest, ACallerTheBusCannotTellIsNoAdministrator) {
    FakePolkit polkit(Answer::Yes);
    const fs::path target = base_ / "target";
    std::ofstream(target) << "x";
    // Root's call, but its sender has left the bus before the service asks who it was.
    sd_bus* bus = nullptr;
    ASSERT_GE(sd_bus_new(&bus), 0);
    ASSERT_GE(sd_bus_set_address(bus, PrivateBus::address().c_str()), 0);
    ASSERT_GE(sd_bus_set_bus_client(bus, 1), 0);
    ASSERT_GE(sd_bus_start(bus), 0);
    sd_bus_message* call = nullptr;
    ASSERT_GE(
        sd_bus_message_new_method_call(bus, &call, connection_->uniqueName().c_str(),
                                       std::string(kDeployToolObjectPath).c_str(),
                                       std::string(kDeployToolInterface).c_str(), "removePath"),
        0);
    ASSERT_GE(sd_bus_message_append(call, "s", target.c_str()), 0);
    ASSERT_GE(sd_bus_send(bus, call, nullptr), 0);
    sd_bus_message_unref(call);
    sd_bus_flush_close_unref(bus);

    runUntil([] { return false; }, 500ms);
    EXPECT_TRUE(fs::exists(target));
    EXPECT_TRUE(polkit.asked().empty());
}

// Who called is asked of the bus once per connection, not per call, and forgotten once it
// has left.
TEST_F(DTAdministratorGateTest, EachCallerIsLookedUpOnce) {
    FakePolkit polkit(Answer::Yes);
    const auto before = connection_->callers().lookups();
    auto calls = pipelined(SandboxProcess::nobody(), 2, 5, false, {(base_ / "missing").string()});
    EXPECT_EQ(calls->wait(), 0) << calls->output();
    EXPECT_EQ(calls->lines().size(), 10u);
    EXPECT_EQ(connection_->callers().lookups() - before, 2u);
    ASSERT_EQ(polkit.asked().size(), 10u);
    for (const auto& asked : polkit.asked()) {
        const std::string name = asked.subject.substr(std::string("system-bus-name:").size());
        EXPECT_TRUE(runUntil([&] { return connection_->callers().find(name) == nullptr; })) << name;
    }
}

TEST_F(DTAdministratorGateTest, TheLastObserverPlacesAreKeptForAdministrators) {
    FakePolkit polkit(Answer::No);
    rootObject_.reset();
    DeployToolImpl service(*connection_, &process_, {},
                           DeployToolImpl::Limits{.observers = 4, .administratorObservers = 2});
    const auto exported = service.publish();
    const auto addObserver = [&](const std::string& path) {
        return tool("addObserver", {"'" + path + "'"}, true);
    };
    // (gdbus leaves the bus when its call is done, and its observer goes with it.)
    auto first = addObserver("/first");
    EXPECT_EQ(first->wait(), 0) << first->output();
    EXPECT_TRUE(polkit.asked().empty());  // a place for anyone: nothing asked

    for (const char* path : {"/root/1", "/root/2"}) {
        ASSERT_EQ(service.addObserver({connection_->uniqueName(), path}), std::nullopt);
    }
    ASSERT_TRUE(service.observersNeedAdministrator());
    auto refused = addObserver("/second");
    EXPECT_NE(refused->wait(), 0);
    EXPECT_NE(refused->output().find("no more observers for anyone"), std::string::npos)
        << refused->output();
    polkit.setAnswer(Answer::Yes);
    auto granted = addObserver("/third");
    EXPECT_EQ(granted->wait(), 0) << granted->output();
    const auto asked = polkit.asked();
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[1].action, "com.zentu.adminRights");
    EXPECT_EQ(asked[1].flags, 0u);  // never a prompt for this
}

}  // namespace
