#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <systemd/sd-event.h>
#include <unistd.h>

#include <thread>

#include "platform/loop/FileHandle.h"
#include "platform/loop/NotificationCenter.h"
#include "platform/loop/RunLoop.h"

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

// A watch stays registered: every write is heard without asking again, and what is left
// unread is heard again.
TEST(RunLoopTest, WatchHearsEachReadinessUntilItGoes) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    RunLoop& loop = RunLoop::current();
    std::string heard;
    EventSource watch;
    watch = loop.watchReadable(fds[0], [&] {
        char c = 0;
        ASSERT_EQ(read(fds[0], &c, 1), 1);  // one byte a call: the rest calls again
        heard += c;
        if (heard == "ab") {
            ASSERT_EQ(write(fds[1], "c", 1), 1);
        } else if (heard == "abc") {
            watch.reset();
            ASSERT_EQ(write(fds[1], "d", 1), 1);  // no longer heard
            loop.perform([&] { loop.stop(); });
        }
    });
    ASSERT_TRUE(watch);
    ASSERT_EQ(write(fds[1], "ab", 2), 2);
    loop.run();
    EXPECT_EQ(heard, "abc");
    close(fds[0]);
    close(fds[1]);
}

// Deferred work runs once the handler that deferred it has returned, before the next
// handler, and before run() returns when that handler stopped the loop.
TEST(RunLoopTest, DeferredWorkFollowsItsHandlerAndIsNotLostWhenTheLoopStops) {
    RunLoop& loop = RunLoop::current();
    std::vector<std::string> order;
    loop.perform([&] {
        loop.defer([&] {
            order.emplace_back("deferred");
            loop.defer([&] { order.emplace_back("deferred by deferred"); });
        });
        order.emplace_back("first");
    });
    loop.perform([&] {
        order.emplace_back("second");
        loop.defer([&] { order.emplace_back("deferred at stop"); });
        loop.stop();
    });
    loop.run();
    EXPECT_EQ(order, (std::vector<std::string>{"first", "deferred", "deferred by deferred",
                                               "second", "deferred at stop"}));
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

// Out of descriptors, a listening handle must not spin on its still-readable socket: it
// waits before trying again, and accepts once descriptors are free. Destroying it while it
// waits cancels the retry. On a thread of its own, so that its loop has made no timer yet.
TEST(RunLoopTest, AcceptOutOfDescriptorsWaitsBeforeTryingAgain) {
#ifdef __SANITIZE_ADDRESS__
    // The sanitizers' own checks open descriptors; with none free they report false faults.
    GTEST_SKIP() << "runs without the sanitizers only";
#endif
    std::thread([] {
        RunLoop& loop = RunLoop::current();
        for (const bool destroyWhileWaiting : {false, true}) {
            SCOPED_TRACE(destroyWhileWaiting ? "destroyed while waiting" : "descriptors freed");
            // An unnamed socket gets an abstract address of its own on bind.
            const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            ASSERT_GE(listener, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            socklen_t length = sizeof(sa_family_t);
            ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), length), 0);
            ASSERT_EQ(::listen(listener, 4), 0);
            length = sizeof address;
            ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
            const int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), length), 0);

            auto handle = std::make_unique<FileHandle>(listener);
            int accepted = 0;
            auto sub = NotificationCenter::defaultCenter().addObserver(
                NSFileHandleConnectionAcceptedNotification, handle.get(), [&](const Notification&) {
                    ++accepted;
                    loop.stop();
                });
            handle->acceptConnectionInBackgroundAndNotify();

            rlimit original{};
            ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
            const int lowestFree = ::dup(0);
            ASSERT_GE(lowestFree, 0);
            ::close(lowestFree);
            rlimit exhausted = original;
            exhausted.rlim_cur = static_cast<rlim_t>(lowestFree);
            ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &exhausted), 0);

            // Watch the loop for half the retry delay with descriptors exhausted, then free
            // them (or drop the handle) and, for the dropped one, outlast the retry. Made
            // while none are free, this timer works only because the loop opened its clock.
            std::uint64_t windowStart = 0;
            std::uint64_t windowEnd = 0;
            int firings = 0;
            auto window = loop.addTimer(FileHandle::kAcceptRetryDelay / 2, [&](Timer& t) {
                ++firings;
                if (firings == 1) {
                    sd_event_get_iteration(loop.event(), &windowStart);
                } else if (firings == 2) {
                    sd_event_get_iteration(loop.event(), &windowEnd);
                    ::setrlimit(RLIMIT_NOFILE, &original);
                    if (destroyWhileWaiting) {
                        handle.reset();
                    }
                } else if (firings == 6) {
                    t.invalidate();
                    loop.stop();
                }
            });
            if (!window->isValid()) {
                ::setrlimit(RLIMIT_NOFILE, &original);
                FAIL() << "no timer could be made without free descriptors";
            }
            EXPECT_EQ(loop.run(), 0);
            ::setrlimit(RLIMIT_NOFILE, &original);
            window->invalidate();

            // Waiting takes a handful of loop turns; a spin takes one per failed accept.
            EXPECT_LT(windowEnd - windowStart, 10u);
            EXPECT_EQ(accepted, destroyWhileWaiting ? 0 : 1);
            ::close(client);
        }
    }).join();
}

}  // namespace
