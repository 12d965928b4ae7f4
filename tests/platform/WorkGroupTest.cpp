// One job over several threads: every task shared runs once, on at most the group's workers,
// at the priority of the thread that made the group; the first error stops the rest; a run
// started on the group's own thread reports its end there.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/loop/WorkGroup.h"

namespace {

// A tree of tasks: each shares (or runs itself, as the group wants) its children's.
void spread(WorkGroup& group, int depth, std::atomic<int>& ran, std::mutex& mutex,
            std::set<std::thread::id>& threads) {
    ++ran;
    {
        std::lock_guard lock(mutex);
        threads.insert(std::this_thread::get_id());
    }
    if (depth == 0) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));  // some work to share
        return;
    }
    for (int child = 0; child < 4; ++child) {
        if (group.wantsWork()) {
            group.share([&, depth] { spread(group, depth - 1, ran, mutex, threads); });
        } else {
            spread(group, depth - 1, ran, mutex, threads);
        }
    }
}

TEST(WorkGroupTest, EveryTaskRunsOnceOnAtMostTheGroupsWorkers) {
    for (const std::size_t workers : {1u, 3u, 8u}) {
        SCOPED_TRACE(workers);
        WorkGroup group(workers);
        std::atomic<int> ran{0};
        std::mutex mutex;
        std::set<std::thread::id> threads;
        EXPECT_EQ(group.run([&] { spread(group, 4, ran, mutex, threads); }), std::nullopt);
        EXPECT_EQ(ran.load(), 1 + 4 + 16 + 64 + 256);
        EXPECT_LE(threads.size(), workers);
        EXPECT_LT(group.helpersMade(), workers);
        if (workers == 1) {
            EXPECT_FALSE(group.wantsWork());  // one worker does it all itself, unshared
            EXPECT_EQ(group.helpersMade(), 0u);
        }
    }
}

TEST(WorkGroupTest, TheFirstErrorStopsTheGroupAndTasksNotBegunAreDropped) {
    WorkGroup group(2);
    std::atomic<int> ran{0};
    const auto result = group.run([&] {
        group.stop(Error::posix(EIO, "/first"));
        group.stop(Error::posix(ENOSPC, "/second"));
        EXPECT_TRUE(group.stopped());
        EXPECT_FALSE(group.wantsWork());
        for (int i = 0; i < 10; ++i) {
            group.share([&] { ++ran; });
        }
    });
    EXPECT_EQ(result, Error::posix(EIO, "/first"));
    EXPECT_EQ(ran.load(), 0);

    // Tasks waiting when the group stops go too, and what they hold with them.
    WorkGroup other(2);
    auto held = std::make_shared<int>(0);
    std::weak_ptr<int> watch = held;
    const auto stopped = other.run([&] {
        for (int i = 0; i < 50; ++i) {
            other.share([&, held] { ++ran; });
        }
        held.reset();
        other.stop(Error::posix(ECANCELED));
    });
    EXPECT_EQ(stopped, Error::posix(ECANCELED));
    EXPECT_TRUE(watch.expired());
    EXPECT_LT(ran.load(), 50);
}

// The nice value of a thread as the kernel shows it (field 19 of its stat line).
int niceOf(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(in, line);
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string field;
    for (int i = 3; i <= 19 && fields >> field; ++i) {
    }
    return std::stoi(field);
}

TEST(WorkGroupTest, HelpersTakeThePriorityOfTheThreadThatMadeTheGroup) {
    // Made on a thread of its own at nice 12 and I/O best-effort 6.
    std::thread([] {
        ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 12);
        ::syscall(SYS_ioprio_set, 1, ::gettid(), (2 << 13) | 6);
        const pid_t maker = ::gettid();
        WorkGroup group(4);
        std::mutex mutex;
        std::vector<std::tuple<pid_t, int, long>> seen;
        std::atomic<int> left{3};
        group.run([&] {
            for (int i = 0; i < 3; ++i) {
                group.share([&] {
                    std::lock_guard lock(mutex);
                    seen.emplace_back(::gettid(), niceOf(::gettid()),
                                      ::syscall(SYS_ioprio_get, 1, ::gettid()));
                    --left;
                });
            }
            // The helpers take them (this test alone waits for its own tasks).
            for (int i = 0; i < 10000 && left > 0; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        EXPECT_EQ(left.load(), 0);
        ASSERT_EQ(seen.size(), 3u);
        for (const auto& [tid, nice, io] : seen) {
            EXPECT_NE(tid, maker);
            EXPECT_EQ(nice, 12);
            EXPECT_EQ(io, (2 << 13) | 6);
        }
    }).join();
}

TEST(WorkGroupTest, AStartedRunEndsWithItsDoneCallOnTheGroupsThread) {
    WorkGroup group(3);
    std::promise<std::pair<std::thread::id, std::optional<Error>>> done;
    std::atomic<int> ran{0};
    ASSERT_FALSE(group.start(
        [&] {
            return group.run([&] {
                for (int i = 0; i < 20; ++i) {
                    group.share([&] { ++ran; });
                }
                group.stop(Error::posix(EEXIST, "/x"));
            });
        },
        [&](const std::optional<Error>& error) {
            done.set_value({std::this_thread::get_id(), error});
        }));
    const auto [thread, error] = done.get_future().get();
    group.wait();
    EXPECT_NE(thread, std::this_thread::get_id());
    EXPECT_EQ(error, Error::posix(EEXIST, "/x"));
    EXPECT_EQ(group.run([] {}), Error::posix(EBUSY)) << "one run a group";
    EXPECT_TRUE(
        group.start([] { return std::optional<Error>(); }, [](const std::optional<Error>&) {}));
}

TEST(WorkGroupTest, WorkersForStaysWithinTheProcessorsAndTheDescriptors) {
    EXPECT_GE(WorkGroup::workersFor(10), 1u);
    EXPECT_LE(WorkGroup::workersFor(10), 8u);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit tight = saved;
    tight.rlim_cur = 200;  // a quarter is 50: two workers of 20 descriptors
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    const std::size_t within = WorkGroup::workersFor(20);
    const std::size_t none = WorkGroup::workersFor(1000);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_LE(within, 2u);
    EXPECT_EQ(none, 1u);
}

}  // namespace
