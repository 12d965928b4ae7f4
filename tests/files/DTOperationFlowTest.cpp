#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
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
#include "platform/loop/RunLoop.h"

namespace {

namespace fs = std::filesystem;

[[noreturn]] void runWithoutThreads();
constexpr const char* kNoThreadChild = "ZT_NO_THREAD_CHILD";

class MainThreadEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        RunLoop::markMainThread();
        if (std::getenv(kNoThreadChild) != nullptr) {
            runWithoutThreads();
        }
    }
};
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new MainThreadEnvironment);

struct Report {
    double overall;
    std::optional<std::string> path;
    std::optional<plist::Dictionary> userInfo;
};

struct Outcome {
    std::vector<Report> reports;
    bool finished = false;
    std::optional<plist::Dictionary> userInfo;
    std::optional<Error> error;
    bool offMainDelivery = false;  // a report or the finish call came off the main thread
};

plist::Dictionary info(const std::string& name) {
    return {{"name", name}};
}

// Runs flow on the main loop until its finish call and returns what it delivered.
Outcome runToEnd(DTOperationFlow& flow) {
    Outcome outcome;
    const bool started = flow.runWithProgressCallback(
        [&](double overall, const std::optional<std::string>& path,
            const std::optional<plist::Dictionary>& userInfo) {
            outcome.offMainDelivery |= !RunLoop::isMainThread();
            outcome.reports.push_back({overall, path, userInfo});
        },
        [&](const std::optional<plist::Dictionary>& userInfo, const std::optional<Error>& error) {
            outcome.offMainDelivery |= !RunLoop::isMainThread();
            outcome.finished = true;
            outcome.userInfo = userInfo;
            outcome.error = error;
            RunLoop::main().stop();
        });
    EXPECT_TRUE(started);
    EXPECT_FALSE(outcome.finished) << "finish must come after run has returned";
    if (started) {
        RunLoop::main().run();
    }
    EXPECT_FALSE(outcome.offMainDelivery);
    return outcome;
}

DTOperationBlock succeeding(std::vector<std::string>* ran, std::string name) {
    return [ran, name](const DTOperationProgressCallback&,
                       const std::optional<plist::Dictionary>&) -> std::optional<Error> {
        ran->push_back(name);
        return std::nullopt;
    };
}

DTOperationBlock failing(std::vector<std::string>* ran, std::string name, int code) {
    return [ran, name, code](
               const DTOperationProgressCallback& progress,
               const std::optional<plist::Dictionary>& userInfo) -> std::optional<Error> {
        ran->push_back(name);
        progress(10, name, userInfo);
        return Error::posix(code, name);
    };
}

TEST(DTOperationFlowTest, EmptyFlowFinishesWithNothingAndNoReport) {
    auto flow = DTOperationFlow::create();
    const Outcome outcome = runToEnd(*flow);
    EXPECT_TRUE(outcome.finished);
    EXPECT_TRUE(outcome.reports.empty());
    EXPECT_FALSE(outcome.userInfo);
    EXPECT_FALSE(outcome.error);
    EXPECT_FALSE(flow->isRun());
}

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
    EXPECT_FALSE(flow->addOperation(nullptr, std::nullopt, false));

    const bool started = flow->runWithProgressCallback(
        [&](double, const std::optional<std::string>&, const std::optional<plist::Dictionary>&) {
            checked = true;
            EXPECT_TRUE(flow->isRun());
            EXPECT_FALSE(flow->addOperation(succeeding(&ran, "late"), std::nullopt, false));
            EXPECT_FALSE(flow->addMakeDirectoryOperation("/nonexistent/x", std::nullopt, false));
            EXPECT_FALSE(flow->removeAllOperations());
            EXPECT_FALSE(flow->setPreflight(nullptr));
            EXPECT_FALSE(flow->runWithProgressCallback(
                [&](double, const std::optional<std::string>&,
                    const std::optional<plist::Dictionary>&) { secondCallbackCalled = true; },
                [&](const std::optional<plist::Dictionary>&, const std::optional<Error>&) {
                    secondCallbackCalled = true;
                }));
            EXPECT_EQ(flow->operations().size(), 2u);
        },
        [&](const std::optional<plist::Dictionary>&, const std::optional<Error>&) {
            EXPECT_FALSE(flow->isRun());
            RunLoop::main().stop();
        });
    ASSERT_TRUE(started);
    EXPECT_TRUE(flow->isRun());
    RunLoop::main().run();
    EXPECT_TRUE(checked);
    EXPECT_FALSE(secondCallbackCalled);
    EXPECT_EQ(ran, std::vector<std::string>{"second"});
    EXPECT_EQ(flow->operations().size(), 2u);
    EXPECT_TRUE(flow->removeAllOperations());
    EXPECT_TRUE(flow->operations().empty());
}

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
        {"preflight refuses", EPERM, 0, false, 0, false, {}, {}, EPERM, {}},
        {"preflight passes", -1, 0, false, 0, false, {"1", "2", "3"}, {}, {}, {}},
        {"all succeed", 0, 0, false, 0, false, {"1", "2", "3"}, {}, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> ran;
        auto flow = DTOperationFlow::create();
        if (c.preflightCode != 0) {
            ASSERT_TRUE(flow->setPreflight([&c, &ran]() -> std::optional<Error> {
                EXPECT_FALSE(RunLoop::isMainThread());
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
        ASSERT_EQ(outcome.error.has_value(), c.code.has_value());
        if (c.code) {
            EXPECT_EQ(outcome.error->code, *c.code);
        }
        std::vector<std::string> reported;
        for (const Report& report : outcome.reports) {
            reported.push_back(*report.path);
        }
        EXPECT_EQ(reported, c.reported);
    }
}

TEST(DTOperationFlowTest, FinishMayRunTheSameFlowAgain) {
    std::vector<std::string> ran;
    auto flow = DTOperationFlow::create();
    flow->addOperation(succeeding(&ran, "only"), std::nullopt, false);
    int finishes = 0;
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
    constexpr uid_t kNobody = 65534;
    if (::geteuid() == 0 && (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) {
        ::_exit(10);
    }
    rlimit limit{};
    ::getrlimit(RLIMIT_NPROC, &limit);
    limit.rlim_cur = 0;
    if (::setrlimit(RLIMIT_NPROC, &limit) != 0) {
        ::_exit(11);
    }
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
    EXPECT_TRUE(outcome.error);
    if (outcome.error) {
        EXPECT_EQ(outcome.error->domain, NSPOSIXErrorDomain);
        EXPECT_EQ(outcome.error->code, EAGAIN);
    }
    // Out at once: the leak checker run at a normal exit needs a thread of its own.
    std::fflush(nullptr);
    ::_exit(::testing::Test::HasFailure() ? 1 : 0);
}

TEST(DTOperationFlowTest, RunWithoutAThreadStillFinishesWithTheError) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::setenv(kNoThreadChild, "1", 1);
        // Any one test to run, so that the environment is set up; the child exits before it.
        ::execl("/proc/self/exe", "flow-no-thread",
                "--gtest_filter=DTOperationFlowTest.RunWithoutAThreadStillFinishesWithTheError",
                static_cast<char*>(nullptr));
        ::_exit(12);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    if (WEXITSTATUS(status) == 77) {
        GTEST_SKIP() << "threads start with a process limit of 0 here";
    }
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A tree of exactly count objects (the top directory included), in nested folders.
void makeTree(const std::string& top, int count) {
    fs::create_directory(top);
    int made = 1;
    std::string folder = top;
    for (int i = 0; made < count; ++i) {
        if (i % 50 == 0) {
            folder = top + "/d" + std::to_string(i);
            fs::create_directory(folder);
        } else {
            writeText(folder + "/f" + std::to_string(i), "x");
        }
        ++made;
    }
}

TEST(DTOperationFlowTest, DeleteReportsOncePer250Objects) {
    for (const int count : {600, 249}) {
        SCOPED_TRACE(count);
        TempDir temp;
        const std::string top = temp / "tree";
        makeTree(top, count);
        ASSERT_EQ(DTOperationFlow::countObjectsAtPath(top), static_cast<std::uint64_t>(count));
        auto flow = DTOperationFlow::create();
        flow->addDeleteObjectOperation(top, info("delete"), false);
        const Outcome outcome = runToEnd(*flow);
        EXPECT_FALSE(outcome.error);
        EXPECT_FALSE(fs::exists(fs::symlink_status(top)));
        if (count == 600) {
            ASSERT_EQ(outcome.reports.size(), 2u);
            EXPECT_DOUBLE_EQ(outcome.reports[0].overall, 250.0 / 600 * 100);
            EXPECT_DOUBLE_EQ(outcome.reports[1].overall, 500.0 / 600 * 100);
            for (const Report& report : outcome.reports) {
                EXPECT_EQ(report.path->rfind(top + "/", 0), 0u) << *report.path;
                EXPECT_EQ(report.userInfo, info("delete"));
            }
        } else {
            EXPECT_TRUE(outcome.reports.empty());
        }
    }
}

TEST(DTOperationFlowTest, DeleteNeverReportsPastTheWhole) {
    // Objects added during the walk, in a folder it has not read yet, make the count fall
    // short of what the walk meets.
    TempDir temp;
    const std::string top = temp / "tree";
    for (const char* folder : {"a", "b"}) {
        for (int i = 0; i < 300; ++i) {
            writeText(top + "/" + folder + "/f" + std::to_string(i), "x");
        }
    }
    auto flow = DTOperationFlow::create();
    flow->addDeleteObjectOperation(top, std::nullopt, false);
    std::vector<double> reports;
    const bool started = flow->runWithProgressCallback(
        [&](double overall, const std::optional<std::string>& path,
            const std::optional<plist::Dictionary>&) {
            if (reports.empty()) {
                // The walk is in one folder; the other gets many more objects.
                const std::string other = path->rfind(top + "/a/", 0) == 0 ? "/b/" : "/a/";
                for (int i = 0; i < 1000; ++i) {
                    writeText(top + other + "g" + std::to_string(i), "x");
                }
            }
            reports.push_back(overall);
        },
        [&](const std::optional<plist::Dictionary>&, const std::optional<Error>& error) {
            EXPECT_FALSE(error);
            RunLoop::main().stop();
        });
    ASSERT_TRUE(started);
    RunLoop::main().run();
    EXPECT_FALSE(fs::exists(fs::symlink_status(top)));
    ASSERT_EQ(reports.size(), 6u);  // 1603 objects met, 603 counted
    for (const double overall : reports) {
        EXPECT_GE(overall, 0.0);
        EXPECT_LE(overall, 100.0);
    }
    EXPECT_DOUBLE_EQ(reports.back(), 100.0);
}

TEST(DTOperationFlowTest, DeleteRemovesALinkNotItsTarget) {
    TempDir temp;
    writeText(temp / "target/file", "kept");
    fs::create_directory_symlink(temp / "target", temp / "link");
    auto flow = DTOperationFlow::create();
    flow->addDeleteObjectOperation(temp / "link", std::nullopt, false);
    EXPECT_FALSE(runToEnd(*flow).error);
    EXPECT_FALSE(fs::exists(fs::symlink_status(temp / "link")));
    EXPECT_EQ(readText(temp / "target/file"), "kept");
}

mode_t modeOf(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// Owner and group that a CHMOD gives: others than the files have when we may give them.
std::pair<uid_t, gid_t> newOwner() {
    return ::geteuid() == 0 ? std::pair<uid_t, gid_t>{4242, 4343}
                            : std::pair<uid_t, gid_t>{::geteuid(), ::getegid()};
}

TEST(DTOperationFlowTest, ChmodGivesModesAndOwnersThroughLinksInsideTheTreeOnly) {
    TempDir temp;
    const std::string d = temp / "d";
    writeText(d + "/f", "f");
    writeText(d + "/s/g", "g");
    writeText(temp / "outside", "o");
    fs::create_symlink(temp / "outside", d + "/s/outer");
    for (const auto& p : {d, d + "/s", d + "/f", d + "/s/g", temp / "outside"}) {
        ::chmod(p.c_str(), 0600);
    }
    struct stat before {};
    ASSERT_EQ(::stat((temp / "outside").c_str(), &before), 0);
    const auto [owner, group] = newOwner();
    auto flow = DTOperationFlow::create();
    flow->addCHMODObjectOperation(d, owner, group, 0644, 0755, true, std::nullopt, false);
    ASSERT_FALSE(runToEnd(*flow).error);
    EXPECT_EQ(modeOf(d), 0755u);
    EXPECT_EQ(modeOf(d + "/s"), 0755u);
    EXPECT_EQ(modeOf(d + "/f"), 0644u);
    EXPECT_EQ(modeOf(d + "/s/g"), 0644u);
    struct stat info {};
    ASSERT_EQ(::stat((d + "/s/g").c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, owner);
    EXPECT_EQ(info.st_gid, group);
    // A link out of the tree is not followed: what it points at keeps mode and owner.
    ASSERT_EQ(::stat((temp / "outside").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(info.st_uid, before.st_uid);
}

TEST(DTOperationFlowTest, ChmodFollowsLinksBelowTheTargetOnlyToObjectsInsideIt) {
    // One level only: the objects below d/sub are reached through links alone.
    TempDir temp;
    const std::string d = temp / "d";
    writeText(d + "/sub/deep", "x");
    writeText(d + "/sub/by-alias", "x");
    fs::create_directory(d + "/sub/dir");
    writeText(temp / "outside", "o");
    fs::create_directory(temp / "outside-dir");
    fs::create_directory_symlink(temp.path(), temp / "alias");
    const std::pair<std::string, std::string> links[] = {
        {"abs-inside", d + "/sub/deep"},  // by the tree's real path: inside
        {"rel-inside", "sub/dir"},
        {"not-real-path", temp / "alias/d/sub/by-alias"},  // not under the real path: out
        {"abs-out", temp / "outside"},
        {"rel-out", "../outside"},
        {"dir-out", temp / "outside-dir"},
    };
    for (const auto& [name, target] : links) {
        fs::create_symlink(target, d + "/" + name);
    }
    const std::string objects[] = {d + "/sub/deep", d + "/sub/by-alias", d + "/sub/dir",
                                   temp / "outside", temp / "outside-dir"};
    for (const auto& object : objects) {
        ::chmod(object.c_str(), 0600);
    }
    const auto [owner, group] = newOwner();
    auto flow = DTOperationFlow::create();
    flow->addCHMODObjectOperation(d, owner, group, 0644, 0751, false, std::nullopt, false);
    ASSERT_FALSE(runToEnd(*flow).error);
    // The mode follows the kind of what is changed: a file through a link gets the file mode.
    const mode_t expected[] = {0644, 0600, 0751, 0600, 0600};
    for (std::size_t i = 0; i < std::size(objects); ++i) {
        EXPECT_EQ(modeOf(objects[i]), expected[i]) << objects[i];
    }
    struct stat info {};
    ASSERT_EQ(::stat((d + "/sub/deep").c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, owner);
    ASSERT_EQ(::stat((temp / "outside").c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, ::geteuid());
}

TEST(DTOperationFlowTest, ChmodOfALinkChangesOnlyWhatItReachesInItsFolder) {
    TempDir temp;
    const std::string bin = temp / "bin";
    writeText(bin + "/prog-1.2", "#!/bin/sh\n");
    fs::create_directory(bin + "/sub");
    writeText(temp / "secret", "s");
    fs::create_directory(temp / "secret-dir");
    const std::string watched[] = {bin + "/prog-1.2", bin + "/sub", bin, temp / "secret",
                                   temp / "secret-dir"};
    struct Case {
        const char* name;
        std::string target;
        std::vector<mode_t> modes;  // of watched afterwards
        int error;                  // 0: none; else the error names the link
    };
    const std::vector<mode_t> untouched = {0600, 0700, 0700, 0600, 0700};
    const Case cases[] = {
        {"ctl", "prog-1.2", {0755, 0700, 0700, 0600, 0700}, 0},
        {"abs", bin + "/prog-1.2", {0755, 0700, 0700, 0600, 0700}, 0},
        {"subdir", "sub", {0600, 0711, 0700, 0600, 0700}, 0},
        {"out", temp / "secret", untouched, 0},
        {"up", "../secret", untouched, 0},
        {"dir", temp / "secret-dir", untouched, 0},
        {"self", ".", untouched, 0},
        {"dangling", "missing", untouched, ENOENT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (std::size_t i = 0; i < std::size(watched); ++i) {
            ::chmod(watched[i].c_str(), untouched[i]);
        }
        const std::string link = bin + "/" + c.name;
        fs::create_symlink(c.target, link);
        auto flow = DTOperationFlow::create();
        flow->addCHMODObjectOperation(link, ::geteuid(), ::getegid(), 0755, 0711, false,
                                      std::nullopt, false);
        const Outcome outcome = runToEnd(*flow);
        if (c.error == 0) {
            EXPECT_FALSE(outcome.error) << outcome.error->describe();
        } else {
            ASSERT_TRUE(outcome.error);
            EXPECT_EQ(*outcome.error, Error::posix(c.error, link));
        }
        for (std::size_t i = 0; i < std::size(watched); ++i) {
            EXPECT_EQ(modeOf(watched[i]), c.modes[i]) << watched[i];
        }
        fs::remove(link);
    }
}

TEST(DTOperationFlowTest, NonRecursiveChmodStopsOneLevelDown) {
    TempDir temp;
    const std::string d = temp / "d";
    writeText(d + "/f", "f");
    writeText(d + "/s/g", "g");
    for (const auto& p : {d, d + "/s", d + "/f", d + "/s/g"}) {
        ::chmod(p.c_str(), 0700);
    }
    auto flow = DTOperationFlow::create();
    const auto [owner, group] = newOwner();
    flow->addCHMODObjectOperation(d, owner, group, 0640, 0750, false, std::nullopt, false);
    flow->addCHMODObjectOperation(d + "/s/g", owner, group, 04705, 0750, false, std::nullopt,
                                  false);
    ASSERT_FALSE(runToEnd(*flow).error);
    EXPECT_EQ(modeOf(d), 0750u);
    EXPECT_EQ(modeOf(d + "/f"), 0640u);
    EXPECT_EQ(modeOf(d + "/s"), 0750u);
    // Only from the second, file-only operation; the set-id bit survives the owner change.
    EXPECT_EQ(modeOf(d + "/s/g"), 04705u);
}

TEST(DTOperationFlowTest, DanglingLinkStopsChmodAfterWhatItChanged) {
    // "missing" is looked for beside the link, not at the top of the tree where it exists.
    TempDir temp;
    const std::string d = temp / "d";
    writeText(d + "/missing", "at the top");
    fs::create_directory(d + "/sub");
    ::chmod(d.c_str(), 0700);
    fs::create_symlink("missing", d + "/sub/dangling");
    auto flow = DTOperationFlow::create();
    flow->addCHMODObjectOperation(d, ::geteuid(), ::getegid(), 0644, 0755, true, info("chmod"),
                                  false);
    const Outcome outcome = runToEnd(*flow);
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(*outcome.error, Error::posix(ENOENT, d + "/sub/dangling"));
    EXPECT_EQ(outcome.userInfo, info("chmod"));
    EXPECT_EQ(modeOf(d), 0755u);

    // A link that points out of the tree is not looked at, whether its target exists or not.
    const std::string e = temp / "e";
    fs::create_directory(e);
    fs::create_symlink(temp / "nothing", e + "/away");
    fs::create_symlink("../nothing", e + "/up");
    auto second = DTOperationFlow::create();
    second->addCHMODObjectOperation(e, ::geteuid(), ::getegid(), 0644, 0705, true, std::nullopt,
                                    false);
    EXPECT_FALSE(runToEnd(*second).error);
    EXPECT_EQ(modeOf(e), 0705u);
}

// Nested folders named name, levels deep below top (which must exist), one file in each.
void makeDeepTree(const std::string& top, const std::string& name, int levels) {
    int fd = ::open(top.c_str(), O_DIRECTORY | O_RDONLY);
    for (int level = 0; level < levels && fd >= 0; ++level) {
        ::close(::openat(fd, "file", O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
        ASSERT_EQ(::mkdirat(fd, name.c_str(), 0700), 0);
        const int next = ::openat(fd, name.c_str(), O_DIRECTORY | O_RDONLY);
        ::close(fd);
        fd = next;
    }
    ASSERT_GE(fd, 0);
    ::close(fd);
}

TEST(DTOperationFlowTest, TreesDeeperThanPathMaxAreChangedAndDeletedWhole) {
    TempDir temp;
    const std::string top = temp / "deep";
    fs::create_directory(top);
    makeDeepTree(top, std::string(250, 'n'), 200);  // paths of 50,000 bytes
    auto flow = DTOperationFlow::create();
    flow->addCHMODObjectOperation(top, ::geteuid(), ::getegid(), 0640, 0750, true, std::nullopt,
                                  false);
    flow->addDeleteObjectOperation(top, std::nullopt, false);
    const Outcome outcome = runToEnd(*flow);
    EXPECT_FALSE(outcome.error) << outcome.error->describe();
    EXPECT_FALSE(fs::exists(fs::symlink_status(top)));
}

// Mode, owner and contents of everything below root (links not followed), for comparisons.
std::map<std::string, std::string> describeTree(const std::string& root) {
    std::map<std::string, std::string> tree;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        struct stat st {};
        ::lstat(entry.path().c_str(), &st);
        tree[entry.path()] = std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + ":" +
                             std::to_string(st.st_gid);
    }
    return tree;
}

TEST(DTOperationFlowRaceTest, FolderSwappedForALinkNeverLeadsOutOfTheTree) {
    // While a delete or a change-mode runs, a folder of its tree keeps being swapped for a
    // link to a folder outside that looks the same; nothing outside may change.
    constexpr int kTries = 2000;
    // On a memory file system when there is one: the tries make and remove many objects.
    TempDir temp(fs::is_directory("/dev/shm") ? "/dev/shm" : fs::temp_directory_path().string());
    const std::string outside = temp / "outside";
    const std::string tree = temp / "tree";
    for (const char* name : {"/sub/f0", "/sub/f1", "/sub/f2", "/g"}) {
        writeText(outside + name, "precious");
        ::chmod((outside + name).c_str(), 0600);
    }
    ::chmod((outside + "/sub").c_str(), 0700);
    const auto before = describeTree(outside);
    const auto [owner, group] = newOwner();
    auto flow = DTOperationFlow::create();
    flow->addDeleteObjectOperation(tree, std::nullopt, true);
    flow->addCHMODObjectOperation(tree, owner, group, 0666, 0777, true, std::nullopt, true);
    const DTOperationProgressCallback ignore = [](double, const std::optional<std::string>&,
                                                  const std::optional<plist::Dictionary>&) {};
    for (int attempt = 0; attempt < kTries; ++attempt) {
        for (const char* name : {"/a/sub/f0", "/a/sub/f1", "/a/sub/f2", "/a/g", "/h"}) {
            writeText(tree + name, "mine");
        }
        std::atomic<bool> stop = false;
        std::thread swapper([&] {
            const std::string a = tree + "/a";
            const std::string moved = tree + "/a.moved";
            while (!stop) {
                if (::rename(a.c_str(), moved.c_str()) == 0) {
                    ::symlink(outside.c_str(), a.c_str());
                    ::unlink(a.c_str());
                    ::rename(moved.c_str(), a.c_str());
                }
            }
        });
        // Run the operation itself on this thread: the delete on even tries, else the CHMOD.
        flow->operations()[attempt % 2].operation(ignore, std::nullopt);
        stop = true;
        swapper.join();
        std::error_code ignored;
        fs::remove_all(tree, ignored);
        ASSERT_EQ(describeTree(outside), before) << "after try " << attempt;
    }
}

TEST(DTOperationFlowTest, CopyPlacesTheTreeUnderTheDestinationName) {
    TempDir temp;
    writeText(temp / "src/a", "alpha");
    writeText(temp / "src/sub/b", std::string(100000, 'b'));
    fs::create_symlink("a", temp / "src/sub/link");
    ::chmod((temp / "src/sub").c_str(), 0751);
    fs::create_directory(temp / "into");
    auto flow = DTOperationFlow::create();
    flow->addCopyObjectOperation(temp / "src", temp / "into/copy/", std::nullopt, false);
    flow->addCopyObjectOperation(temp / "src/a", temp / "into/a-copy", std::nullopt, false);
    const Outcome outcome = runToEnd(*flow);
    ASSERT_FALSE(outcome.error) << outcome.error->describe();
    EXPECT_EQ(readText(temp / "into/copy/a"), "alpha");
    EXPECT_EQ(readText(temp / "into/copy/sub/b"), std::string(100000, 'b'));
    EXPECT_EQ(fs::read_symlink(temp / "into/copy/sub/link"), "a");
    EXPECT_EQ(modeOf(temp / "into/copy/sub"), 0751u);
    EXPECT_EQ(readText(temp / "into/a-copy"), "alpha");
    for (const Report& report : outcome.reports) {
        EXPECT_TRUE(report.overall >= 0 && report.overall <= 100) << report.overall;
    }
}

TEST(DTOperationFlowTest, CopyNeverOverwrites) {
    TempDir temp;
    writeText(temp / "src/a", "new");
    writeText(temp / "file", "new file");
    writeText(temp / "dst/src/a", "old");
    writeText(temp / "dst/file", "old file");
    auto flow = DTOperationFlow::create();
    flow->addCopyObjectOperation(temp / "src", temp / "dst/src", info("tree"), true);
    flow->addCopyObjectOperation(temp / "file", temp / "dst/file", info("file"), false);
    const Outcome outcome = runToEnd(*flow);
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->domain, NSOSStatusErrorDomain);
    EXPECT_EQ(outcome.error->code, EEXIST);
    EXPECT_EQ(outcome.error->filePath(), temp / "file");
    EXPECT_EQ(outcome.userInfo, info("file"));
    EXPECT_EQ(readText(temp / "dst/src/a"), "old");
    EXPECT_EQ(readText(temp / "dst/file"), "old file");
}

TEST(DTOperationFlowTest, FailuresCarryTheirDomainCodeAndPath) {
    TempDir temp;
    writeText(temp / "file", "f");
    fs::create_directory(temp / "dir");
    struct Case {
        const char* name;
        std::function<void(DTOperationFlow&)> add;
        std::string_view domain;
        int code;
        std::string path;  // empty: no user info at all
    };
    const std::string missing = temp / "missing";
    const Case cases[] = {
        {"make an existing directory",
         [&](DTOperationFlow& f) { f.addMakeDirectoryOperation(temp / "dir", {}, false); },
         NSPOSIXErrorDomain, EEXIST, temp / "dir"},
        {"make a directory without parent",
         [&](DTOperationFlow& f) { f.addMakeDirectoryOperation(missing + "/x", {}, false); },
         NSPOSIXErrorDomain, ENOENT, missing + "/x"},
        {"link over an object",
         [&](DTOperationFlow& f) { f.addSymlinkToObjectOperation("x", temp / "file", {}, false); },
         NSPOSIXErrorDomain, EEXIST, ""},
        {"shell command fails",
         [&](DTOperationFlow& f) { f.addShellCommandOperation("exit 3", {}, false); },
         NSPOSIXErrorDomain, 5, "exit 3"},
        {"delete a missing object",
         [&](DTOperationFlow& f) { f.addDeleteObjectOperation(missing, {}, false); },
         NSPOSIXErrorDomain, ENOENT, missing},
        {"chmod a missing object",
         [&](DTOperationFlow& f) {
             f.addCHMODObjectOperation(missing, 0, 0, 0, 0, true, {}, false);
         },
         NSPOSIXErrorDomain, ENOENT, missing},
        {"copy a missing source",
         [&](DTOperationFlow& f) { f.addCopyObjectOperation(missing, temp / "c", {}, false); },
         NSOSStatusErrorDomain, ENOENT, missing},
        {"copy into a missing folder",
         [&](DTOperationFlow& f) {
             f.addCopyObjectOperation(temp / "file", missing + "/c", {}, false);
         },
         NSOSStatusErrorDomain, ENOENT, missing},
        {"copy into a file",
         [&](DTOperationFlow& f) {
             f.addCopyObjectOperation(temp / "dir", temp / "file/c", {}, false);
         },
         NSOSStatusErrorDomain, ENOTDIR, ""},
        {"copy into itself",
         [&](DTOperationFlow& f) {
             f.addCopyObjectOperation(temp / "dir", temp / "dir/c", {}, false);
         },
         NSOSStatusErrorDomain, EINVAL, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto flow = DTOperationFlow::create();
        c.add(*flow);
        const Outcome outcome = runToEnd(*flow);
        ASSERT_TRUE(outcome.error);
        EXPECT_EQ(outcome.error->domain, c.domain);
        EXPECT_EQ(outcome.error->code, c.code);
        if (c.path.empty()) {
            EXPECT_TRUE(outcome.error->userInfo.empty());
        } else {
            EXPECT_EQ(outcome.error->filePath(), c.path);
        }
    }
    EXPECT_FALSE(fs::exists(temp / "c"));
    EXPECT_FALSE(fs::exists(temp / "dir/c"));
}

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
                if (!allThere.wait_for(lock, std::chrono::seconds(30),
                                       [&] { return arrived == kFlows; })) {
                    return Error::posix(ETIMEDOUT);
                }
                return std::nullopt;
            },
            std::nullopt, false);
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
                if (++finished == kFlows) {
                    RunLoop::main().stop();
                }
            }));
    }
    RunLoop::main().run();
    std::set<std::thread::id> all;
    for (int i = 0; i < kFlows; ++i) {
        EXPECT_FALSE(errors[i]) << errors[i]->describe();
        EXPECT_EQ(threads[i].size(), 1u);
        all.insert(threads[i].begin(), threads[i].end());
        const std::string base = temp / std::to_string(i);
        EXPECT_FALSE(fs::exists(base));
        EXPECT_EQ(readText(base + "-copy/file"), "data\n");
        EXPECT_EQ(modeOf(base + "-copy/file"), 0600u);
    }
    EXPECT_EQ(all.size(), static_cast<std::size_t>(kFlows));
    EXPECT_EQ(all.count(std::this_thread::get_id()), 0u);
}

}  // namespace
