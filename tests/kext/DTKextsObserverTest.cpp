// The kext observer's answers and its two stages, driven on a real run loop with short
// periods, against fake sources; then once against the daemon's own sources in the sandbox
// (the kextstat stub and the logging shell).
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "kext/KextManager.h"
#include "kext/DTKextIdentifiers.h"
#include "kext/DTKextsObserver.h"
#include "kext/XNTKextPolicyReader.h"
#include "platform/loop/RunLoop.h"
#include "sandbox/SandboxLog.h"

namespace {

using namespace std::chrono_literals;

// Checks when a kext counts as loaded, allowed or registered, and how the two timed stages follow
// one another. World plays the outside: its vectors are the loaded list and the policy rows, and
// the observer's callbacks read them afresh, so a test changes the answer by assigning to them
// between runs of the loop. Checks and changes share one thread, so no lock is needed. The
// enumeration count tells how far the checks have come, and the recorded commands tell whether the
// hang-up was sent.
const std::string kGuard(kGuardKextBundleID);
const std::string kGate(kGateKextBundleID);
// Either suffix form counts as loaded in the loaded list, but the same name in a policy row counts
// for nothing; the cases below pin both.
const std::string kGuardMaverick = kGuard + "Maverick";
const std::string kGateMaverick = kGate + "Maverick";

// What the observer reads and runs, and how often it asked.
struct World : XNTKextPolicyReader {
    std::vector<std::string> loaded;
    std::vector<std::pair<std::string, bool>> rows;
    // When false, the policyReader callback returns null, which the observer must treat as no rows
    // at all.
    bool hasReader = true;
    int enumerations = 0;
    std::vector<std::string> commands;

    // Delivers the rows in order, duplicates included, because the answers depend on it: a later
    // row for the same identifier overrides an earlier one. The stop flag starts false for each
    // row and is looked at after the block returns.
    void enumirateKexts(const Block& block) override {
        ++enumerations;
        for (const auto& [bundleID, allowed] : rows) {
            bool stop = false;
            block(bundleID, allowed, stop);
            if (stop) {
                return;
            }
        }
    }

    // The callbacks capture this World by pointer, so it must outlive the observer and stay where
    // it is. The tests declare the World first, which destroys it last.
    std::shared_ptr<DTKextsObserver> observer(std::chrono::milliseconds registration = 20ms,
                                              std::chrono::milliseconds allowance = 30ms) {
        DTKextsObserver::Settings settings;
        settings.loadedKexts = [this] { return loaded; };
        settings.policyReader = [this]() -> XNTKextPolicyReader* {
            return hasReader ? this : nullptr;
        };
        settings.runCommand = [this](std::string_view line) { commands.emplace_back(line); };
        settings.registrationPeriod = registration;
        settings.allowancePeriod = allowance;
        return DTKextsObserver::create(std::move(settings));
    }
};

// Runs the calling thread's loop until done() holds; false when a minute passes first.
bool runLoopUntil(const std::function<bool()>& done) {
    RunLoop& loop = RunLoop::current();
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    // The condition is polled from a timer on the same loop the observer uses, so it runs between
    // the observer's firings and not in the middle of one.
    auto check = loop.addTimer(1ms, [&](Timer&) {
        if (done() || std::chrono::steady_clock::now() > deadline) {
            loop.stop();
        }
    });
    loop.run();
    // The timer's block refers to this call's locals, so the timer must be ended before they go; a
    // later run of the loop would otherwise call into them.
    check->invalidate();
    // Asked once more, since the loop also stops at the deadline: this tells success from a
    // timeout.
    return done();
}

void runLoopFor(std::chrono::milliseconds duration) {
    RunLoop& loop = RunLoop::current();
    EventSource end = loop.after(duration, [&] { loop.stop(); });
    loop.run();
}

TEST(DTKextsObserverTest, AnswersFromTheLoadedListAndThePolicyRows) {
    using Rows = std::vector<std::pair<std::string, bool>>;
    // Loaded means either kext, with or without the suffix, and by itself makes the allowed answer
    // true. Without it, both kexts need a row whose last value is true. Registered needs just a
    // row, even a refused one: in "both refused" the allowed answer is false while both registered
    // answers are true.
    const struct {
        const char* name;
        std::vector<std::string> loaded;
        Rows rows;
        bool hasReader;
        bool loadedAny, allowed, guardRegistered, gateRegistered;
    } cases[] = {
        {"nothing", {}, {}, true, false, false, false, false},
        {"loaded without rows", {"com.other", kGuard}, {}, true, true, true, true, false},
        {"loaded overrides refusal",
         {kGate},
         {{kGuard, false}, {kGate, false}},
         true,
         true,
         true,
         true,
         true},
        {"loaded as Maverick", {kGateMaverick}, {}, true, true, true, false, true},
        {"guard Maverick", {kGuardMaverick}, {}, false, true, true, true, false},
        {"near names are not loaded",
         {kGuard + "X", "com.zentu.kext.zentumonitor"},
         {},
         true,
         false,
         false,
         false,
         false},
        {"both refused", {}, {{kGuard, false}, {kGate, false}}, true, false, false, true, true},
        {"only the guard allowed",
         {},
         {{kGuard, true}, {kGate, false}},
         true,
         false,
         false,
         true,
         true},
        {"both allowed",
         {},
         {{kGate, true}, {"com.other", false}, {kGuard, true}},
         true,
         false,
         true,
         true,
         true},
        {"the last row decides",
         {},
         {{kGuard, true}, {kGate, true}, {kGuard, false}},
         true,
         false,
         false,
         true,
         true},
        {"a later allowance wins",
         {},
         {{kGuard, false}, {kGate, true}, {kGuard, true}},
         true,
         false,
         true,
         true,
         true},
        {"Maverick rows count for nothing",
         {},
         {{kGuardMaverick, true}, {kGateMaverick, true}},
         true,
         false,
         false,
         false,
         false},
        {"no reader", {}, {{kGuard, true}, {kGate, true}}, false, false, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        World world;
        world.loaded = c.loaded;
        world.rows = c.rows;
        world.hasReader = c.hasReader;
        const auto observer = world.observer();
        EXPECT_EQ(observer->isKextsLoaded(), c.loadedAny);
        EXPECT_EQ(observer->isKextsAllowed(), c.allowed);
        EXPECT_EQ(observer->isVantaGuardKextRegistered(), c.guardRegistered);
        EXPECT_EQ(observer->isVantaGateKextRegistered(), c.gateRegistered);
    }
}

TEST(DTKextsObserverTest, RegistrationStopsAtTheFirstRowAndSkipsTheRowsWhenLoaded) {
    World world;
    world.rows = {{kGate, false}, {kGuard, true}, {kGate, true}};
    const auto observer = world.observer();
    int delivered = 0;
    // Sits between the observer and the World to count delivered rows, which the World's own
    // counter, one per enumeration, cannot show.
    struct Counting : XNTKextPolicyReader {
        World* world;
        int* delivered;
        void enumirateKexts(const Block& block) override {
            world->enumirateKexts([&](const std::string& id, bool allowed, bool& stop) {
                ++*delivered;
                // The same stop reference is passed on, so a stop set by the observer ends the
                // World's loop too.
                block(id, allowed, stop);
            });
        }
    } counting;
    counting.world = &world;
    counting.delivered = &delivered;
    DTKextsObserver::Settings settings;
    settings.loadedKexts = [&] { return world.loaded; };
    settings.policyReader = [&]() -> XNTKextPolicyReader* { return &counting; };
    const auto counted = DTKextsObserver::create(settings);
    EXPECT_TRUE(counted->isVantaGateKextRegistered());
    // The gate is the first of three rows. Reading on after the match would give 3.
    EXPECT_EQ(delivered, 1);
    world.loaded = {kGate};
    EXPECT_TRUE(counted->isVantaGateKextRegistered());
    EXPECT_EQ(delivered, 1);  // loaded: the rows are not read
}

TEST(DTKextsObserverTest, ObserveWhenAllowedAlreadyStartsNothing) {
    World world;
    world.rows = {{kGuard, true}, {kGate, true}};
    const auto observer = world.observer(1ms, 1ms);
    observer->observe();
    EXPECT_EQ(observer->watchdogTimer(), nullptr);
    // At a period of 1 ms a started stage would fire many times in these 20 ms; the single
    // enumeration is observe's own check.
    runLoopFor(20ms);
    EXPECT_EQ(world.enumerations, 1);
    EXPECT_TRUE(world.commands.empty());
}

// The command runs once, at the first firing after both rows turn allowed, and the timer
// never fires again; a second observe meanwhile starts no second stage.
TEST(DTKextsObserverTest, TheAllowanceStageSignalsOnceWhenTheKextsBecomeAllowed) {
    World world;
    world.rows = {{kGuard, true}, {kGate, false}};
    // The two periods differ so that the check of the timer's period shows which of them the stage
    // uses.
    const auto observer = world.observer(20ms, 10ms);
    observer->observe();
    const std::shared_ptr<Timer> timer = observer->watchdogTimer();
    ASSERT_TRUE(timer && timer->isValid());
    EXPECT_EQ(timer->period(), 10ms);
    EXPECT_EQ(world.enumerations, 1);
    // One enumeration came from observe itself, so reaching four takes at least three firings that
    // found the gate refused.
    ASSERT_TRUE(runLoopUntil([&] { return world.enumerations >= 4; }));
    observer->observe();
    EXPECT_EQ(observer->watchdogTimer(), timer);
    EXPECT_TRUE(world.commands.empty());

    world.rows = {{kGuard, true}, {kGate, true}};
    ASSERT_TRUE(runLoopUntil([&] { return !world.commands.empty(); }));
    EXPECT_FALSE(timer->isValid());
    const int checks = world.enumerations;
    // Six periods of 10 ms: time enough for a timer still running to check again or send the
    // command twice.
    runLoopFor(60ms);
    EXPECT_EQ(world.commands, std::vector<std::string>{"killall -SIGHUP zentu-configd"});
    EXPECT_EQ(world.enumerations, checks);
}

TEST(DTKextsObserverTest, ALoadedKextEndsTheAllowanceStageToo) {
    World world;
    world.rows = {{kGuard, false}, {kGate, false}};
    const auto observer = world.observer(20ms, 10ms);
    observer->observe();
    ASSERT_TRUE(runLoopUntil([&] { return world.enumerations >= 2; }));
    // The rows still refuse both kexts, so the command can come from the loaded list alone.
    world.loaded = {kGuardMaverick};
    ASSERT_TRUE(runLoopUntil([&] { return !world.commands.empty(); }));
    runLoopFor(40ms);
    EXPECT_EQ(world.commands.size(), 1u);
}

// With periods of an hour, each stage's first check still runs as soon as the loop runs.
TEST(DTKextsObserverTest, TheFirstFiringIsDueAtOnce) {
    World world;
    auto watching = world.observer(1h, 1h);
    watching->observe();
    // The first enumeration is observe's own check and the second is the first firing, which an
    // hour's wait would put far past the deadline.
    ASSERT_TRUE(runLoopUntil([&] { return world.enumerations == 2; }));
    // Ends the first observer's stage before the shared World changes, so it cannot react to the
    // rows meant for the second.
    watching.reset();

    world.rows = {{kGate, true}, {kGuard, true}};
    const auto waiting = world.observer(1h, 1h);
    waiting->waitForKextsRegistration();
    ASSERT_TRUE(runLoopUntil([&] { return !waiting->isWaitingForRegistration(); }));
}

// Waits while nothing is registered; the first firing that finds the gate or (failing that)
// the guard registered moves on to the allowance stage.
TEST(DTKextsObserverTest, TheRegistrationStageMovesOnOnceAKextIsRegistered) {
    // The guard's round covers the fallback, where the gate is asked for first and not found.
    for (const std::string& registered : {kGuard, kGate}) {
        SCOPED_TRACE(registered);
        World world;
        const auto observer = world.observer(10ms, 1h);
        observer->waitForKextsRegistration();
        EXPECT_TRUE(observer->isWaitingForRegistration());
        observer->waitForKextsRegistration();  // no second stage
        // With nothing registered a firing asks for the gate and then the guard, two enumerations,
        // so six stand for three firings.
        ASSERT_TRUE(runLoopUntil([&] { return world.enumerations >= 6; }));
        EXPECT_EQ(observer->watchdogTimer(), nullptr);

        // Registered but refused: enough to leave the first stage, yet not allowed, so observe has
        // to start its timer instead of returning at once.
        world.rows = {{registered, false}};
        ASSERT_TRUE(runLoopUntil([&] { return observer->watchdogTimer() != nullptr; }));
        EXPECT_FALSE(observer->isWaitingForRegistration());
        EXPECT_TRUE(observer->watchdogTimer()->isValid());
        EXPECT_TRUE(world.commands.empty());
    }
}

// The registration stage's timer keeps an observer nobody else holds alive until the stage
// ends, and no longer.
TEST(DTKextsObserverTest, TheRegistrationStageKeepsItsObserverUntilItEnds) {
    World world;
    auto observer = world.observer(5ms, 1h);
    const std::weak_ptr<DTKextsObserver> alive = observer;
    observer->waitForKextsRegistration();
    // From here the registration timer holds the last strong reference; the weak pointer watches
    // it without adding one.
    observer.reset();
    ASSERT_TRUE(runLoopUntil([&] { return world.enumerations >= 4; }));
    EXPECT_FALSE(alive.expired());
    world.rows = {{kGate, true}};
    ASSERT_TRUE(runLoopUntil([&] { return alive.expired(); }));
    const int checks = world.enumerations;
    runLoopFor(20ms);
    EXPECT_EQ(world.enumerations, checks);
}

TEST(DTKextsObserverTest, AnObserverThatGoesAwayStopsItsAllowanceStage) {
    World world;
    auto observer = world.observer(10ms, 5ms);
    observer->observe();
    const std::shared_ptr<Timer> timer = observer->watchdogTimer();
    ASSERT_TRUE(runLoopUntil([&] { return world.enumerations >= 3; }));
    observer.reset();
    // The test still holds the timer itself, so it must have been invalidated by the observer's
    // end, not merely released.
    EXPECT_FALSE(timer->isValid());
    const int checks = world.enumerations;
    // Both kexts are now allowed, so a leftover check would send the command and be seen.
    world.rows = {{kGuard, true}, {kGate, true}};
    runLoopFor(30ms);
    EXPECT_EQ(world.enumerations, checks);
    EXPECT_TRUE(world.commands.empty());
}

TEST(DTKextsObserverTest, TestPeriodsOnlyEverShortenTheDefaults) {
    // The value is "registration,allowance" in milliseconds, and each part is judged by itself.
    // "100000,1" asks for 100 s, more than the default 5 s, so the first stays at 5 s while the
    // second becomes 1 ms. "1x,2" drops the malformed first part and keeps the second. Zero,
    // negative or missing parts leave the defaults.
    const struct {
        const char* value;
        std::chrono::microseconds registration, allowance;
    } cases[] = {
        {nullptr, 5s, 10s}, {"100,200", 100ms, 200ms}, {"100000,1", 5s, 1ms}, {"-5,0", 5s, 10s},
        {"12", 5s, 10s},    {"1x,2", 5s, 2ms},         {"", 5s, 10s},
    };
    const std::string name(DTKextsObserver::kTestPeriodsVariable);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value != nullptr ? c.value : "(unset)");
        if (c.value != nullptr) {
            ::setenv(name.c_str(), c.value, 1);
        } else {
            ::unsetenv(name.c_str());
        }
        const auto settings = DTKextsObserver::defaultSettings();
        EXPECT_EQ(settings.registrationPeriod, c.registration);
        EXPECT_EQ(settings.allowancePeriod, c.allowance);
    }
    ::unsetenv(name.c_str());
}

// The daemon's own sources: the sixth column of the kextstat listing through the logging
// shell, nothing at all without the tool, and the hang-up line through the shell runner.
TEST(DTKextsObserverTest, TheDaemonsSourcesAreTheListingAndTheShell) {
    // Must come first: further down the test deletes the kextstat file, which outside the sandbox
    // would be the machine's own.
    if (!SandboxLog::inSandbox()) {
        GTEST_SKIP() << "needs tools/sandbox for the kextstat stub";
    }
    ASSERT_TRUE(SandboxLog::clearLogs());
    World world;  // for the policy rows only
    // The loaded list and the command runner are left at their defaults, since those are what this
    // test exercises.
    DTKextsObserver::Settings settings;
    settings.policyReader = [&]() -> XNTKextPolicyReader* { return &world; };
    settings.allowancePeriod = 1h;
    const auto observer = DTKextsObserver::create(settings);
    const std::string listing =
        "Index Refs Address            Size       Wired      Name (Version) UUID <Linked "
        "Against>\n"
        "  158    0 0xffffff7f83d4c000 0x5000     0x5000     com.zentu.kext.ZentuMonitorMaverick "
        "(11.1) 0A1B <5 4 3>\n"
        "  159    0 0xffffff7f83d51000 0x4000     0x4000     com.other.kext (1.0) 0A1C <4>\n";
    ASSERT_TRUE(SandboxLog::setStubOutput("kextstat", listing));
    // The heading line yields "Name" and the list ends with an empty string. Neither equals an
    // identifier, so they do not disturb the answers.
    EXPECT_EQ(KextManager::loadedKextList(),
              (std::vector<std::string>{"Name", kGuardMaverick, "com.other.kext", ""}));
    EXPECT_TRUE(observer->isKextsLoaded());
    EXPECT_TRUE(observer->isVantaGuardKextRegistered());
    EXPECT_FALSE(observer->isVantaGateKextRegistered());
    const std::string line(KextManager::kLoadedKextsCommand);
    // One listing for the direct call and one for each of the three questions: the observer does
    // not cache the loaded list.
    EXPECT_EQ(SandboxLog::readCommandLog(), (std::vector<std::string>(4, line)));

    ASSERT_TRUE(SandboxLog::setStubOutput("kextstat", ""));
    // Refused first, so that observe starts a stage; were they allowed already, there would be no
    // timer and the wait below would follow a null pointer.
    world.rows = {{kGuard, false}, {kGate, false}};
    observer->observe();
    world.rows = {{kGuard, true}, {kGate, true}};
    ASSERT_TRUE(runLoopUntil([&] { return observer->watchdogTimer()->isValid() == false; }));
    // Only the last entry is compared, because the listing commands of the checks come before it
    // in the log.
    EXPECT_EQ(SandboxLog::readCommandLog().back(), "killall -SIGHUP zentu-configd");

    // The sandbox's root is private: the stub can go.
    ASSERT_TRUE(SandboxLog::clearLogs());
    ASSERT_EQ(::unlink(std::string(KextManager::kKextstatPath).c_str()), 0);
    EXPECT_TRUE(KextManager::loadedKextList().empty());
    EXPECT_FALSE(observer->isKextsLoaded());
    // Without the tool the command is not even handed to the shell.
    EXPECT_TRUE(SandboxLog::readCommandLog().empty());
}

}  // namespace
