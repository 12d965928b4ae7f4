#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/loop/DispatchQueue.h"
#include "platform/loop/WorkerPool.h"

namespace {

using namespace std::chrono_literals;

// A gate tasks wait at until the test opens it, and a count the test can wait on.
class Gate {
  public:
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    void pass() {
        std::unique_lock lock(mutex_);
        ++waiting_;
        changed_.notify_all();
        changed_.wait(lock, [this] { return open_; });
        --waiting_;
    }
    void awaitWaiting(int count) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return waiting_ >= count; });
    }
    int waiting() {
        std::lock_guard lock(mutex_);
        return waiting_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
    int waiting_ = 0;
};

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

TEST(WorkerPoolTest, RunsAtMostItsBoundAtOnceAndAllWork) {
    WorkerPool pool({.maxThreads = 3, .idleTimeout = 10s, .priority = {}});
    Gate gate;
    std::mutex mutex;
    std::set<pid_t> threads;
    std::atomic<int> running{0};
    std::atomic<int> mostAtOnce{0};
    std::atomic<int> done{0};
    constexpr int kTasks = 12;
    for (int i = 0; i < kTasks; ++i) {
        ASSERT_FALSE(pool.post([&] {
            const int now = ++running;
            int seen = mostAtOnce.load();
            while (now > seen && !mostAtOnce.compare_exchange_weak(seen, now)) {
            }
            {
                std::lock_guard lock(mutex);
                threads.insert(::gettid());
            }
            gate.pass();
            --running;
            ++done;
        }));
    }
    gate.awaitWaiting(3);
    EXPECT_EQ(pool.threadCount(), 3u);
    EXPECT_EQ(gate.waiting(), 3);  // the rest wait for a thread, not at the gate
    gate.open();
    while (done.load() != kTasks) {
        std::this_thread::yield();
    }
    EXPECT_EQ(mostAtOnce.load(), 3);
    EXPECT_EQ(threads.size(), 3u);
}

TEST(WorkerPoolTest, ThreadsTakeThePoolsPriorityAndEndWhenIdle) {
    WorkerPool pool({.maxThreads = 2, .idleTimeout = 20ms, .priority = BackgroundQueue::kPriority});
    std::promise<std::tuple<pid_t, long>> seen;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    ASSERT_FALSE(pool.post([&] {
        seen.set_value({::gettid(), ::syscall(SYS_ioprio_get, 1, ::gettid())});
        released.wait();
    }));
    const auto [tid, ioprio] = seen.get_future().get();
    EXPECT_NE(tid, ::gettid());
    EXPECT_EQ(niceOf(tid), 10);
    EXPECT_EQ(ioprio, (2 << 13) | 7);  // best-effort, level 7
    EXPECT_EQ(niceOf(::gettid()), 0);  // the poster keeps its own
    EXPECT_EQ(pool.threadCount(), 1u);
    release.set_value();
    while (pool.threadCount() != 0) {  // idle for 20 ms, then gone
        std::this_thread::sleep_for(1ms);
    }
    // And made again on demand.
    std::promise<void> ran;
    ASSERT_FALSE(pool.post([&] { ran.set_value(); }));
    ran.get_future().get();
}

TEST(WorkerPoolTest, WorkPostedFromATaskRunsEvenWithOneThread) {
    WorkerPool pool({.maxThreads = 1, .idleTimeout = 10s, .priority = {}});
    std::promise<std::vector<int>> order;
    std::vector<int> steps;  // on the pool's one thread only
    ASSERT_FALSE(pool.post([&] {
        steps.push_back(1);
        EXPECT_FALSE(pool.post([&] {
            steps.push_back(3);
            order.set_value(steps);
        }));
        steps.push_back(2);  // the posted task waits for this one
    }));
    EXPECT_EQ(order.get_future().get(), (std::vector<int>{1, 2, 3}));
}

TEST(WorkerPoolTest, DestructionDropsQueuedWorkAndJoinsRunningWork) {
    auto pool = std::make_unique<WorkerPool>(
        WorkerPool::Options{.maxThreads = 1, .idleTimeout = 10s, .priority = {}});
    Gate gate;
    std::atomic<bool> firstReturned{false};
    std::atomic<bool> queuedRan{false};
    std::promise<void> queuedDropped;
    std::promise<std::optional<Error>> postWhileClosing;
    // Captured by the queued task: its end tells that the task itself is gone.
    struct Witness {
        std::promise<void>* dropped;
        ~Witness() { dropped->set_value(); }
    };
    WorkerPool* const closing = pool.get();  // pool itself is null while it is destroyed
    ASSERT_FALSE(pool->post([&] {
        gate.pass();
        postWhileClosing.set_value(closing->post([] {}));
        firstReturned = true;
    }));
    ASSERT_FALSE(
        pool->post([&, witness = std::make_shared<Witness>(&queuedDropped)] { queuedRan = true; }));
    gate.awaitWaiting(1);

    std::atomic<bool> destroyed{false};
    std::thread closer([&] {
        pool.reset();
        destroyed = true;
    });
    queuedDropped.get_future().get();  // dropped before the running task has ended
    EXPECT_FALSE(firstReturned.load());
    EXPECT_FALSE(destroyed.load());  // still waiting for it
    gate.open();
    closer.join();
    EXPECT_TRUE(firstReturned.load());
    EXPECT_FALSE(queuedRan.load());
    const std::optional<Error> refused = postWhileClosing.get_future().get();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->code, ECANCELED);
}

}  // namespace
