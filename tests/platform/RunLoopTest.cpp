#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "platform/FileHandle.h"
#include "platform/NotificationCenter.h"
#include "platform/RunLoop.h"

using namespace std::chrono_literals;

namespace {

TEST(RunLoopTest, TimerFiresAtOnceAndStopsWhenInvalidatedInItsAction) {
    RunLoop& loop = RunLoop::current();
    int firings = 0;
    std::weak_ptr<Timer> weak;
    {
        auto timer = loop.addTimer(1h, [&](Timer& t) {
            ++firings;
            t.invalidate();
        });
        weak = timer;
    }
    // Still alive: the loop holds the timer until it is invalidated.
    ASSERT_FALSE(weak.expired());
    int ticks = 0;
    auto stopper = loop.addTimer(2ms, [&](Timer& t) {
        if (++ticks == 20) {
            t.invalidate();
            loop.stop();
        }
    });
    EXPECT_EQ(loop.run(), 0);
    EXPECT_EQ(firings, 1);
    EXPECT_EQ(ticks, 20);
    EXPECT_TRUE(weak.expired());
}

TEST(RunLoopTest, ReadinessWaitIsOneShotAndMustBeAskedAgain) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    FileHandle reader(fds[0]);
    RunLoop& loop = RunLoop::current();
    std::vector<std::string> chunks;
    auto sub = NotificationCenter::defaultCenter().addObserver(
        NSFileHandleDataAvailableNotification, &reader, [&](const Notification& n) {
            EXPECT_EQ(n.object, &reader);
            auto data = reader.availableData();
            chunks.emplace_back(data.begin(), data.end());
            if (data.empty()) {
                loop.stop();
            } else if (chunks.size() == 1) {
                reader.waitForDataInBackgroundAndNotify();
                ASSERT_EQ(write(fds[1], "two", 3), 3);
                close(fds[1]);
            } else {
                reader.waitForDataInBackgroundAndNotify();
            }
        });
    ASSERT_EQ(write(fds[1], "one", 3), 3);
    reader.waitForDataInBackgroundAndNotify();
    loop.run();
    EXPECT_EQ(chunks, (std::vector<std::string>{"one", "two", ""}));
}

TEST(RunLoopTest, BackgroundThreadRunsItsOwnLoop) {
    std::thread::id callbackThread;
    std::thread worker([&] {
        RunLoop& loop = RunLoop::current();
        EXPECT_FALSE(RunLoop::isMainThread());
        auto timer = loop.addTimer(1ms, [&](Timer& t) {
            callbackThread = std::this_thread::get_id();
            t.invalidate();
            loop.stop();
        });
        loop.run();
        EXPECT_EQ(callbackThread, std::this_thread::get_id());
    });
    const auto workerId = worker.get_id();
    worker.join();
    EXPECT_EQ(callbackThread, workerId);
}

TEST(RunLoopTest, StopReturnsAfterTheCurrentHandlerAndTheLoopRunsAgain) {
    RunLoop& loop = RunLoop::current();
    std::vector<int> order;
    loop.perform([&] {
        order.push_back(1);
        loop.stop();
        order.push_back(2);
    });
    loop.perform([&] {
        order.push_back(3);
        loop.stop();
    });
    loop.run();
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    loop.run();
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

}  // namespace
