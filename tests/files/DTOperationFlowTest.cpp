/*
 * Runs operation flows to their end and checks what ran, what was reported, and which error and
 * user info finish received. Operations, the preflight and the step hook work off the main thread,
 * while progress and finish callbacks come through the main loop, so a test starts its flows, runs
 * the loop, and has finish stop it. Results are gathered in locals captured by reference and are
 * read once the loop has stopped. One test starts this same binary again as a child that can make
 * no threads, and a global environment catches that child before any test begins.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "TempDir.h"
#include "files/DTOperationFlow.h"
#include "files/FlowRun.h"
#include "platform/loop/RunLoop.h"
#include "sandbox/SandboxProcess.h"

namespace {

namespace fs = std::filesystem;
using flowtest::info;
using flowtest::modeOf;
using flowtest::Outcome;
using flowtest::Report;
using flowtest::runToEnd;

// Declared ahead because the environment below calls it, while its body stands next to the test
// that starts the child.
[[noreturn]] void runWithoutThreads();
// The presence of this variable, not its value, turns a process into the child.
constexpr const char* kNoThreadChild = "ZT_NO_THREAD_CHILD";

// Set up once before the first test. The main thread has to be marked before anything asks for the
// main loop or compares threads, and that goes for the child too, so the marking comes before the
// check of the variable. In the child the call does not return, so no test body runs there.
class MainThreadEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        RunLoop::markMainThread();
        if (std::getenv(kNoThreadChild) != nullptr) {
            runWithoutThreads();
        }
    }
};
// Registration happens while statics are initialised, before the tests are run. GoogleTest takes
// ownership of the object and deletes it; the pointer is here only so that the call can stand at
// namespace scope.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new MainThreadEnvironment);

// The block keeps the bare pointer, so the vector must outlive the run. It is appended to on the
// flow's thread without a lock, which works because the operations of one flow follow one another
// and the test reads the result after the end.
DTOperationBlock succeeding(std::vector<std::string>* ran, std::string name) {
    return [ran, name](const DTOperationProgressCallback&,
                       const std::optional<plist::Dictionary>&) -> std::optional<Error> {
        ran->push_back(name);
        return std::nullopt;
    };
}

// Reports once at 10 percent with its own name as the path, then fails with that name in the
// error. A test can so tell from the reports which operations failed, even when the flow ignored
// the error.
DTOperationBlock failing(std::vector<std::string>* ran, std::string name, int code) {
    return [ran, name, code](
               const DTOperationProgressCallback& progress,
               const std::optional<plist::Dictionary>& userInfo) -> std::optional<Error> {
        ran->push_back(name);
        progress(10, name, userInfo);
        return Error::posix(code, name);
    };
}

// With no operation the run is still accepted and finish is still called, with neither user info
// nor error.
TEST(DTOperationFlowTest, EmptyFlowFinishesWithNothingAndNoReport) {
    auto flow = DTOperationFlow::create();
    const Outcome outcome = runToEnd(*flow);
    EXPECT_TRUE(outcome.finished);
    EXPECT_TRUE(outcome.reports.empty());
    EXPECT_FALSE(outcome.userInfo);
    EXPECT_FALSE(outcome.error);
    EXPECT_FALSE(flow->isRun());
}

// The first operation sends one report, and handling it on the main thread gives a moment at which
// the flow is certainly running. Each change is tried there and must be refused; afterwards the
// list must be as it was before the run.
TEST(DTOperationFlowTest, RefusesEveryChangeWhileRunning) {
    auto flow = DTOperationFlow::create();
    std::vector<std::string> ran;
    bool secondCallbackCalled = false;
    bool checked = false;
    ASSERT_TRUE(flow->addOperation(
        [](const DTOperationProgressCallback& progress,
           const std::optional<plist::Dictionary>& ui) -> std::optional<Error> {
            progress(50, "p", ui);  // the main thread looks at the flow during this report
            return std::nullopt;
        },
        std::nullopt, false));
    ASSERT_TRUE(flow->addOperation(succeeding(&ran, "second"), info("2"), false));
    // A null operation is refused even while the flow is idle, so two operations remain in the
    // list.
    EXPECT_FALSE(flow->addOperation(nullptr, std::nullopt, false));

    const bool started = flow->runWithProgressCallback(
        [&](double, const std::optional<std::string>&, const std::optional<plist::Dictionary>&) {
            checked = true;
            EXPECT_TRUE(flow->isRun());
            EXPECT_FALSE(flow->addOperation(succeeding(&ran, "late"), std::nullopt, false));
            EXPECT_FALSE(flow->addMakeDirectoryOperation("/nonexistent/x", std::nullopt, false));
            EXPECT_FALSE(flow->removeAllOperations());
            EXPECT_FALSE(flow->setPreflight(nullptr));
            // A refused run must leave its own callbacks uncalled as well, since its caller
            // already learns of the refusal from the return value.
            EXPECT_FALSE(flow->runWithProgressCallback(
                [&](double, const std::optional<std::string>&,
                    const std::optional<plist::Dictionary>&) { secondCallbackCalled = true; },
                [&](const std::optional<plist::Dictionary>&, const std::optional<Error>&) {
                    secondCallbackCalled = true;
                }));
            EXPECT_EQ(flow->operations().size(), 2u);
        },
        [&](const std::optional<plist::Dictionary>&, const std::optional<Error>&) {
            // The flow already counts as idle inside finish, which is what lets finish change it
            // or start it again.
            EXPECT_FALSE(flow->isRun());
            RunLoop::main().stop();
        });
    ASSERT_TRUE(started);
    // True as soon as the run is accepted: finish needs the main loop, which has not been started
    // yet, so the flow cannot have ended in between.
    EXPECT_TRUE(flow->isRun());
    RunLoop::main().run();
    EXPECT_TRUE(checked);
    EXPECT_FALSE(secondCallbackCalled);
    EXPECT_EQ(ran, std::vector<std::string>{"second"});
    // A run does not use up the operations. They stay until they are removed, and removal works
    // again now that the run is over.
    EXPECT_EQ(flow->operations().size(), 2u);
    EXPECT_TRUE(flow->removeAllOperations());
    EXPECT_TRUE(flow->operations().empty());
}

// Three operations, with an optional preflight before them, are run under different errors and
// ignore flags. Finish gets the user info and error of the operation that stopped the flow, or
// neither when the flow got through.
TEST(DTOperationFlowTest, FinishGetsTheStoppingOperationAndNeverAnIgnoredError) {
    struct Case {
        const char* name;
        int preflightCode;  // 0: none, or it succeeds
        int secondCode;     // 0: succeeds
        bool secondIgnores;
        int thirdCode;
        bool thirdIgnores;
        std::vector<std::string> ran;
        std::optional<plist::Dictionary> userInfo;
        std::optional<int> code;
        std::vector<std::string> reported;  // failing operations report once, then fail
    };
    // In the first row "2" fails with EACCES and "3" never runs, so finish gets the user info of
    // "2". With the ignore flag the same error lets "3" run and finish sees nothing of it. ENOSPC,
    // EFBIG, EROFS and EIO stop the flow in spite of the flag. A refusing preflight gives an error
    // but no user info, as no operation had begun.
    const Case cases[] = {
        {"second stops the flow", 0, EACCES, false, 0, false, {"1", "2"}, info("2"), EACCES, {"2"}},
        {"second's error ignored", 0, EACCES, true, 0, false, {"1", "2", "3"}, {}, {}, {"2"}},
        {"last fails, ignored", 0, 0, false, EBUSY, true, {"1", "2", "3"}, {}, {}, {"3"}},
        {"no room stops even an ignoring one",
         0,
         ENOSPC,
         true,
         0,
         false,
         {"1", "2"},
         info("2"),
         ENOSPC,
         {"2"}},
        {"file too large, last and ignored",
         0,
         0,
         false,
         EFBIG,
         true,
         {"1", "2", "3"},
         info("3"),
         EFBIG,
         {"3"}},
        {"read-only storage stops even an ignoring one",
         0,
         EROFS,
         true,
         0,
         false,
         {"1", "2"},
         info("2"),
         EROFS,
         {"2"}},
        {"a failing device stops even an ignoring one",
         0,
         0,
         false,
         EIO,
         true,
         {"1", "2", "3"},
         info("3"),
         EIO,
         {"3"}},
        {"preflight refuses", EPERM, 0, false, 0, false, {}, {}, EPERM, {}},
        {"preflight passes", -1, 0, false, 0, false, {"1", "2", "3"}, {}, {}, {}},
        {"all succeed", 0, 0, false, 0, false, {"1", "2", "3"}, {}, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> ran;
        auto flow = DTOperationFlow::create();
        // Three values are told apart here: 0 sets no preflight, a positive one makes it fail with
        // that code, and -1 sets one that passes.
        if (c.preflightCode != 0) {
            ASSERT_TRUE(flow->setPreflight([&c, &ran]() -> std::optional<Error> {
                EXPECT_FALSE(RunLoop::isMainThread());
                // Nothing may have run yet: the preflight comes before the first operation, not
                // merely before the first that could fail.
                EXPECT_TRUE(ran.empty());
                if (c.preflightCode > 0) {
                    return Error::posix(c.preflightCode, "/checked");
                }
                return std::nullopt;
            }));
        }
        flow->addOperation(succeeding(&ran, "1"), info("1"), false);
        flow->addOperation(
            c.secondCode != 0 ? failing(&ran, "2", c.secondCode) : succeeding(&ran, "2"), info("2"),
            c.secondIgnores);
        flow->addOperation(
            c.thirdCode != 0 ? failing(&ran, "3", c.thirdCode) : succeeding(&ran, "3"), info("3"),
            c.thirdIgnores);
        const Outcome outcome = runToEnd(*flow);
        ASSERT_TRUE(outcome.finished);
        EXPECT_EQ(ran, c.ran);
        EXPECT_EQ(outcome.userInfo, c.userInfo);
        // An assertion rather than an expectation, because the code is read from the optional just
        // below.
        ASSERT_EQ(outcome.error.has_value(), c.code.has_value());
        if (c.code) {
            EXPECT_EQ(outcome.error->code, *c.code);
        }
        // Operations that succeed send no report here, so the paths list the failing ones alone,
        // in the order they ran.
        std::vector<std::string> reported;
        for (const Report& report : outcome.reports) {
            reported.push_back(*report.path);
        }
        EXPECT_EQ(reported, c.reported);
    }
}

// Operations 1+2 and 3+4 are two steps. A stop asked for at any moment lets the step in hand
// end and runs nothing of the next; the step hook is asked before each step begins, and its
// error ends the run there too.
TEST(DTOperationFlowTest, AStopOrTheStepHookEndsARunOnlyBetweenSteps) {
    struct Case {
        const char* name;
        std::string stopIn;     // the operation during which the stop is asked for
        std::size_t hookFails;  // the operation before which the hook fails; 0: never
        std::vector<std::string> ran;
        std::vector<std::size_t> hooked;
        std::optional<int> code;
    };
    // The hook gets the index of a step's first operation, so the two steps show as 0 and 2. A
    // stop during "1" still lets "2" run, then ends the run with ECANCELED before index 2 is
    // hooked. A stop during "3" finds no further boundary after "4", so that run ends without an
    // error.
    const Case cases[] = {
        {"no stop", "", 0, {"1", "2", "3", "4"}, {0, 2}, {}},
        {"stop in a step's first operation", "1", 0, {"1", "2"}, {0}, ECANCELED},
        {"stop in a step's last operation", "2", 0, {"1", "2"}, {0}, ECANCELED},
        {"stop in the last step", "3", 0, {"1", "2", "3", "4"}, {0, 2}, {}},
        {"the hook refuses the second step", "", 2, {"1", "2"}, {0, 2}, EROFS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto flow = DTOperationFlow::create();
        std::vector<std::string> ran;
        std::vector<std::size_t> hooked;
        for (const std::string name : {"1", "2", "3", "4"}) {
            // The flow is captured as a bare pointer: a shared one, held by an operation the flow
            // itself holds, would keep the flow alive for good.
            flow->addOperation(
                [&, name, running = flow.get()](
                    const DTOperationProgressCallback&,
                    const std::optional<plist::Dictionary>&) -> std::optional<Error> {
                    ran.push_back(name);
                    if (name == c.stopIn) {
                        running->requestStop();
                    }
                    return std::nullopt;
                },
                info(name), false);
            // Joining acts on the operation added last, so it has to be called right after "2" and
            // "4" are added and before the next one comes.
            if (name == "2" || name == "4") {
                EXPECT_TRUE(flow->joinLastOperationToPrevious());
            }
        }
        ASSERT_TRUE(flow->setStepHook([&](std::size_t operation) -> std::optional<Error> {
            EXPECT_FALSE(RunLoop::isMainThread());
            hooked.push_back(operation);
            // Since 0 stands for never, the table can make the hook fail before the second step
            // but not before the first.
            if (c.hookFails != 0 && operation == c.hookFails) {
                return Error::posix(EROFS, "/journal");
            }
            return std::nullopt;
        }));
        const Outcome outcome = runToEnd(*flow);
        EXPECT_EQ(ran, c.ran);
        EXPECT_EQ(hooked, c.hooked);
        ASSERT_EQ(outcome.error.has_value(), c.code.has_value());
        if (c.code) {
            EXPECT_EQ(outcome.error->code, *c.code);
            // An end between two steps belongs to no operation, so there is no user info to hand
            // over.
            EXPECT_EQ(outcome.userInfo, std::nullopt);
        }
        // The request is gone after the run even when it came too late to stop anything, as in the
        // row that asks during "3"; a later run would otherwise be ended by it.
        EXPECT_FALSE(flow->isStopRequested());
    }
}

// A stop asked for before a run is served at its first boundary, once.
TEST(DTOperationFlowTest, AStopBeforeARunEndsItBeforeAnythingAndOnlyIt) {
    auto flow = DTOperationFlow::create();
    std::vector<std::string> ran;
    flow->addOperation(succeeding(&ran, "1"), info("1"), false);
    EXPECT_FALSE(flow->joinLastOperationToPrevious());  // nothing before it to join
    flow->requestStop();
    const Outcome stopped = runToEnd(*flow);
    ASSERT_TRUE(stopped.error.has_value());
    EXPECT_EQ(stopped.error->code, ECANCELED);
    EXPECT_TRUE(ran.empty());
    // The same flow runs through now, because the first run used up the request.
    EXPECT_EQ(runToEnd(*flow).error, std::nullopt);
    EXPECT_EQ(ran, std::vector<std::string>{"1"});
}

// Finish starts the flow again from within itself after adding an operation. The first run gives
// "only", the second "only" and "added", hence three names in all.
TEST(DTOperationFlowTest, FinishMayRunTheSameFlowAgain) {
    std::vector<std::string> ran;
    auto flow = DTOperationFlow::create();
    flow->addOperation(succeeding(&ran, "only"), std::nullopt, false);
    int finishes = 0;
    // A named std::function, because the lambda has to pass itself on to the second run. It is
    // captured by reference and so must live until the loop has stopped.
    std::function<void(const std::optional<plist::Dictionary>&, const std::optional<Error>&)>
        finish = [&](const std::optional<plist::Dictionary>&, const std::optional<Error>&) {
            if (++finishes == 1) {
                EXPECT_TRUE(flow->addOperation(succeeding(&ran, "added"), std::nullopt, false));
                EXPECT_TRUE(
                    flow->runWithProgressCallback([](double, const std::optional<std::string>&,
                                                     const std::optional<plist::Dictionary>&) {},
                                                  finish));
            } else {
                RunLoop::main().stop();
            }
        };
    ASSERT_TRUE(flow->runWithProgressCallback(
        [](double, const std::optional<std::string>&, const std::optional<plist::Dictionary>&) {},
        finish));
    RunLoop::main().run();
    EXPECT_EQ(ran, (std::vector<std::string>{"only", "only", "added"}));
}

// With four operations each is worth 25 points, and a report adds its part of that share to the
// operations already done: index 2 at 50 percent gives 2 * 25 + 12.5 = 62.5. A negative percentage
// or NaN counts as 0, so index 1 at -1 gives 25 and index 2 at NaN gives 50.
TEST(DTOperationFlowTest, OverallProgressAddsTheOperationsShare) {
    struct Case {
        std::size_t reporter;  // index of the reporting operation among four
        double percent;
        double overall;
    };
    const Case cases[] = {
        {2, 50, 62.5}, {0, 100, 25}, {3, 0, 75}, {1, -1, 25}, {2, std::nan(""), 50},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.reporter << " at " << c.percent);
        auto flow = DTOperationFlow::create();
        for (std::size_t i = 0; i < 4; ++i) {
            flow->addOperation(
                [&c, i](const DTOperationProgressCallback& progress,
                        const std::optional<plist::Dictionary>& ui) -> std::optional<Error> {
                    if (i == c.reporter) {
                        progress(c.percent, "/object", ui);
                    }
                    return std::nullopt;
                },
                info(std::to_string(i)), false);
        }
        const Outcome outcome = runToEnd(*flow);
        ASSERT_EQ(outcome.reports.size(), 1u);
        EXPECT_DOUBLE_EQ(outcome.reports[0].overall, c.overall);
        EXPECT_EQ(outcome.reports[0].path, "/object");
        EXPECT_EQ(outcome.reports[0].userInfo, info(std::to_string(c.reporter)));
    }
}

// The test lets go of its flow and its token while the run is pending. Weak pointers then show
// that the run alone keeps the flow and the callbacks alive through finish, and that it drops both
// afterwards.
TEST(DTOperationFlowTest, RunKeepsTheFlowAndCallbacksUntilFinishHasReturned) {
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> weakToken = token;
    std::weak_ptr<DTOperationFlow> weakFlow;
    bool aliveInFinish = false;
    {
        auto flow = DTOperationFlow::create();
        weakFlow = flow;
        flow->addOperation(
            [](const DTOperationProgressCallback&, const std::optional<plist::Dictionary>&)
                -> std::optional<Error> { return std::nullopt; },
            std::nullopt, false);
        ASSERT_TRUE(flow->runWithProgressCallback(
            [token](double, const std::optional<std::string>&,
                    const std::optional<plist::Dictionary>&) {},
            [token, &weakFlow, &aliveInFinish](const std::optional<plist::Dictionary>&,
                                               const std::optional<Error>&) {
                aliveInFinish = !weakFlow.expired();
                RunLoop::main().stop();
            }));
    }
    // From here on the token lives only in the two callbacks, so its end shows that both of them
    // were destroyed.
    token.reset();
    EXPECT_FALSE(weakFlow.expired());
    RunLoop::main().run();
    EXPECT_TRUE(aliveInFinish);
    EXPECT_TRUE(weakFlow.expired());
    EXPECT_TRUE(weakToken.expired());
}

// The child of RunWithoutAThreadStillFinishesWithTheError, in a fresh process (a forked one
// could not use the parent's main loop) that may start no thread. It runs before any test
// and exits, so that it is no test of its own: 0 when every expectation held.
[[noreturn]] void runWithoutThreads() {
    // With no process left under its limit, thread creation fails for anyone but root, so
    // root becomes nobody first.
    using SandboxProcess::kNobody;
    // The group goes first: once the user is no longer root, the process may not change its group
    // any more.
    if (::geteuid() == 0 && (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) {
        ::_exit(10);
    }
    rlimit limit{};
    ::getrlimit(RLIMIT_NPROC, &limit);
    // Only the soft limit is lowered; the hard one goes back as it was read.
    limit.rlim_cur = 0;
    if (::setrlimit(RLIMIT_NPROC, &limit) != 0) {
        ::_exit(11);
    }
    // Tried out first, because a system that still starts threads could not show the failure. The
    // parent turns 77 into a skipped test.
    try {
        std::thread([] {}).join();
        ::_exit(77);  // threads start anyway: nothing to show here
    } catch (const std::system_error&) {
    }
    auto flow = DTOperationFlow::create();
    bool ran = false;
    flow->addOperation(
        [&ran](const DTOperationProgressCallback&,
               const std::optional<plist::Dictionary>&) -> std::optional<Error> {
            ran = true;
            return std::nullopt;
        },
        info("only"), false);
    std::weak_ptr<DTOperationFlow> weak = flow;
    const Outcome outcome = runToEnd(*flow);  // expects the run accepted, finish later
    flow.reset();
    EXPECT_TRUE(weak.expired());  // the run let go of it after finish
    EXPECT_FALSE(ran);
    EXPECT_TRUE(outcome.reports.empty());
    EXPECT_FALSE(outcome.userInfo);
    // Not an assertion: that would return from a function declared never to return.
    EXPECT_TRUE(outcome.error);
    if (outcome.error) {
        EXPECT_EQ(outcome.error->domain, NSPOSIXErrorDomain);
        EXPECT_EQ(outcome.error->code, EAGAIN);
    }
    // Out at once: the leak checker run at a normal exit needs a thread of its own.
    std::fflush(nullptr);
    ::_exit(::testing::Test::HasFailure() ? 1 : 0);
}

// The child is this same binary with the variable set. It answers by its exit status: 0 when its
// expectations held, 1 when one failed, 10 or 11 when it could not be prepared, and 77 when
// threads start in spite of the limit.
TEST(DTOperationFlowTest, RunWithoutAThreadStillFinishesWithTheError) {
    // Any one test to run, so that the environment is set up; the child exits before it.
    SandboxProcess::Options options = SandboxProcess::withVariable(kNoThreadChild, "1");
    options.capture = SandboxProcess::Capture::Inherit;
    const int status =
        SandboxProcess::run(
            {"/proc/self/exe",
             "--gtest_filter=DTOperationFlowTest.RunWithoutAThreadStillFinishesWithTheError"},
            options)
            .status;
    if (status == 77) {
        GTEST_SKIP() << "threads start with a process limit of 0 here";
    }
    EXPECT_EQ(status, 0);
}

// Each flow works in a folder of its own, records its thread at its start and end, and meets the
// others in the middle. One thread per flow, four different ones and none of them the main thread
// is the expected outcome.
TEST(DTOperationFlowTest, SeveralFlowsRunAtOnceEachOnItsOwnThread) {
    constexpr int kFlows = 4;
    TempDir temp;
    std::mutex mutex;
    std::condition_variable allThere;
    int arrived = 0;
    std::vector<std::set<std::thread::id>> threads(kFlows);
    int finished = 0;
    std::vector<std::optional<Error>> errors(kFlows);
    for (int i = 0; i < kFlows; ++i) {
        const std::string base = temp / std::to_string(i);
        auto flow = DTOperationFlow::create();
        // The index is copied because the loop variable changes while the flows run; the rest is
        // shared by reference, and the sets are filled under the mutex.
        const auto where = [&, i](const DTOperationProgressCallback&,
                                  const std::optional<plist::Dictionary>&) -> std::optional<Error> {
            std::lock_guard lock(mutex);
            threads[i].insert(std::this_thread::get_id());
            return std::nullopt;
        };
        flow->addOperation(where, std::nullopt, false);
        flow->addMakeDirectoryOperation(base, std::nullopt, false);
        flow->addShellCommandOperation("echo data > '" + base + "/file'", std::nullopt, false);
        // Every flow waits here for all the others: flows run one after another would not
        // get past it.
        flow->addOperation(
            [&](const DTOperationProgressCallback&,
                const std::optional<plist::Dictionary>&) -> std::optional<Error> {
                std::unique_lock lock(mutex);
                ++arrived;
                allThere.notify_all();
                // The time limit turns flows that do not overlap into an ETIMEDOUT error instead
                // of a test that hangs.
                if (!allThere.wait_for(lock, std::chrono::seconds(30),
                                       [&] { return arrived == kFlows; })) {
                    return Error::posix(ETIMEDOUT);
                }
                return std::nullopt;
            },
            std::nullopt, false);
        // The order matters: the source is deleted only after the copy was made and given its
        // modes, so the file read at the end has to stand on its own.
        flow->addCopyObjectOperation(base, base + "-copy", std::nullopt, false);
        flow->addCHMODObjectOperation(base + "-copy", ::geteuid(), ::getegid(), 0600, 0700, true,
                                      std::nullopt, false);
        flow->addDeleteObjectOperation(base, std::nullopt, false);
        flow->addOperation(where, std::nullopt, false);
        ASSERT_TRUE(flow->runWithProgressCallback(
            [](double, const std::optional<std::string>&, const std::optional<plist::Dictionary>&) {
            },
            [&, i](const std::optional<plist::Dictionary>&, const std::optional<Error>& error) {
                EXPECT_TRUE(RunLoop::isMainThread());
                errors[i] = error;
                // Finish callbacks come one by one on the main thread, so the counter and the
                // errors need no lock. The last one stops the loop.
                if (++finished == kFlows) {
                    RunLoop::main().stop();
                }
            }));
    }
    RunLoop::main().run();
    std::set<std::thread::id> all;
    for (int i = 0; i < kFlows; ++i) {
        // The streamed text is evaluated only when the expectation fails, so the empty optional is
        // not read on success.
        EXPECT_FALSE(errors[i]) << errors[i]->describe();
        EXPECT_EQ(threads[i].size(), 1u);
        all.insert(threads[i].begin(), threads[i].end());
        const std::string base = temp / std::to_string(i);
        EXPECT_FALSE(fs::exists(base));
        EXPECT_EQ(readText(base + "-copy/file"), "data\n");
        EXPECT_EQ(modeOf(base + "-copy/file"), 0600u);
    }
    // A thread id may be used again once its thread has ended, but the meeting in the middle keeps
    // all four threads alive at the same time, so four flows must give four ids.
    EXPECT_EQ(all.size(), static_cast<std::size_t>(kFlows));
    EXPECT_EQ(all.count(std::this_thread::get_id()), 0u);
}

}  // namespace
