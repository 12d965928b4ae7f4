/*
 * Tests running work on the main thread from other threads, and the low-priority background queue.
 * The main-thread tests share one pattern: worker threads submit work, the test thread runs the
 * main loop so that the work can execute, and the last worker to finish posts a stop, after which
 * the threads are joined. Joining before running the loop would deadlock, because the workers wait
 * for work that needs that loop. An environment registered before the tests marks the test thread
 * as the main one.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/loop/DispatchQueue.h"
#include "platform/loop/RunLoop.h"

namespace {

class MainThreadEnvironment : public ::testing::Environment {
  public:
    void SetUp() override { RunLoop::markMainThread(); }
};
// Initialised at namespace scope, so the registration happens before the tests start. GoogleTest
// takes ownership of the object, which is why nothing here deletes it.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new MainThreadEnvironment);

TEST(MainQueueTest, SyncRunsOnTheMainThreadInOrderWhileTheCallerWaits) {
    ASSERT_TRUE(RunLoop::isMainThread());
    const auto mainId = std::this_thread::get_id();
    std::vector<int> order;  // touched only on the main thread
    std::atomic<int> returned{0};
    constexpr int kWorkers = 4;
    constexpr int kEach = 50;
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w) {
        workers.emplace_back([&, w] {
            for (int i = 0; i < kEach; ++i) {
                bool ran = false;
                MainQueue::sync([&] {
                    EXPECT_EQ(std::this_thread::get_id(), mainId);
                    // Encodes worker and index in one number: worker 2's submission 7 is 2007, and
                    // 2007 / 1000 and 2007 % 1000 give both back. This holds while kEach is at
                    // most 1000.
                    order.push_back(w * 1000 + i);
                    ran = true;
                });
                // The caller waits: the work has run when sync returns.
                EXPECT_TRUE(ran);
            }
            // Just the last worker gets the full count and stops the loop. By then all sync calls
            // have returned, so no worker is left waiting on a loop that has ended.
            if (++returned == kWorkers) {
                MainQueue::async([] { RunLoop::main().stop(); });
            }
        });
    }
    RunLoop::main().run();
    for (auto& t : workers) {
        t.join();
    }
    ASSERT_EQ(order.size(), static_cast<std::size_t>(kWorkers * kEach));
    // Each worker's submissions ran in the order it made them.
    for (int w = 0; w < kWorkers; ++w) {
        int last = -1;
        for (int v : order) {
            if (v / 1000 == w) {
                EXPECT_GT(v % 1000, last);
                last = v % 1000;
            }
        }
    }
}

// The loop is not running here, so queuing the work and waiting for it would hang; sync has to
// call it directly.
TEST(MainQueueTest, SyncFromTheMainThreadRunsAtOnce) {
    int ran = 0;
    MainQueue::sync([&] { ran = 1; });
    EXPECT_EQ(ran, 1);
}

TEST(MainQueueTest, SyncRethrowsOnTheCaller) {
    std::promise<bool> threw;
    std::thread worker([&] {
        try {
            MainQueue::sync([] { throw std::runtime_error("x"); });
            threw.set_value(false);
        } catch (const std::runtime_error&) {
            threw.set_value(true);
        }
        // Posted whether or not the exception arrived, since the main thread would otherwise stay
        // in run.
        MainQueue::async([] { RunLoop::main().stop(); });
    });
    RunLoop::main().run();
    worker.join();
    EXPECT_TRUE(threw.get_future().get());
}

TEST(MainQueueTest, AWindowKeepsOrderBoundsWhatIsInFlightAndDrains) {
    constexpr std::size_t kDepth = 3;
    constexpr int kPieces = 40;
    std::vector<int> order;       // touched only on the main thread
    std::atomic<int> posted{0};   // posts that have returned
    std::atomic<int> handled{0};  // pieces that have run
    std::atomic<bool> tooManyInFlight{false};
    std::atomic<bool> drained{false};
    std::thread sender([&] {
        MainQueue::Window window(kDepth);
        for (int i = 0; i < kPieces; ++i) {
            // The index is captured by value because the loop moves on before the piece runs.
            window.post([&, i] {
                order.push_back(i);
                ++handled;
            });
            // Counted after post returns, so posted minus handled is the number in flight: with
            // three posted and none handled the difference is 3, which is still allowed. A fourth
            // post returning before a piece has run would make it 4.
            ++posted;
            if (posted.load() - handled.load() > static_cast<int>(kDepth)) {
                tooManyInFlight = true;
            }
        }
        window.drain();
        drained = handled.load() == kPieces;
        MainQueue::async([] { RunLoop::main().stop(); });
    });
    // The main loop is held back: the sender must stop at the window's depth.
    while (posted.load() < static_cast<int>(kDepth)) {
        std::this_thread::yield();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // room to go too far
    // Of the 40 pieces three have been accepted, and the fourth post is still blocked until the
    // loop below starts running them.
    EXPECT_EQ(posted.load(), static_cast<int>(kDepth));
    RunLoop::main().run();
    sender.join();
    EXPECT_FALSE(tooManyInFlight);
    EXPECT_TRUE(drained);
    ASSERT_EQ(order.size(), static_cast<std::size_t>(kPieces));
    for (int i = 0; i < kPieces; ++i) {
        EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
    }
}

TEST(MainQueueTest, AWindowRethrowsWhatAPieceThrewOnTheSender) {
    std::atomic<bool> rethrown{false};
    std::thread sender([&] {
        MainQueue::Window window(4);
        // The piece throws on the main thread, but the exception must surface on the sender, from
        // drain.
        window.post([] { throw std::runtime_error("handler"); });
        try {
            window.drain();
        } catch (const std::runtime_error&) {
            rethrown = true;
        }
        // The error was handed over by the first drain. If it were thrown again here, outside the
        // try block, it would leave the thread function and end the process.
        window.drain();  // once only
        MainQueue::async([] { RunLoop::main().stop(); });
    });
    RunLoop::main().run();
    sender.join();
    EXPECT_TRUE(rethrown);
}

TEST(BackgroundQueueTest, RunsOnALowPriorityThread) {
    std::promise<std::tuple<std::thread::id, int, long>> seen;
    BackgroundQueue::async([&] {
        errno = 0;
        // On Linux the nice value belongs to a thread, so the thread id is passed and the result
        // describes the queue's thread alone.
        const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
        const long ioprio = syscall(SYS_ioprio_get, 1, gettid());
        seen.set_value({std::this_thread::get_id(), nice, ioprio});
    });
    const auto [id, nice, ioprio] = seen.get_future().get();
    EXPECT_NE(id, std::this_thread::get_id());
    EXPECT_EQ(nice, BackgroundQueue::kNice);
    // Linux keeps the I/O scheduling class above bit 13 and the level below it; class 2 is best
    // effort, so the expected value is 16384 plus the level.
    EXPECT_EQ(ioprio, (2 << 13) | BackgroundQueue::kIoPriorityLevel);
    // The test thread keeps its normal priority, so the queue lowered its own thread and not the
    // caller's.
    EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(gettid())), 0);
}

}  // namespace
