#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include "TempDir.h"
#include "service/DTStartupLock.h"

namespace {

using namespace std::chrono_literals;

// One holder at a time: a second is refused at once beside one that serves, waits for one
// that does not and gets the lock when it goes, and is refused when it stays past the wait.
TEST(DTStartupLockTest, OneHolderAtATime) {
    TempDir temp;
    const std::string path = temp / "lock";
    std::optional<DTStartupLock> first;
    {
        auto taken = DTStartupLock::acquire(path, [] { return false; });
        ASSERT_TRUE(taken.has_value()) << taken.error().describe();
        first.emplace(std::move(taken).value());
    }
    EXPECT_EQ(std::stol(readText(path)), static_cast<long>(::getpid()));
    EXPECT_EQ(std::filesystem::status(path).permissions(), std::filesystem::perms(0600));

    int asked = 0;
    const auto serving = DTStartupLock::acquire(
        path, [&] { return ++asked > 0; }, 10s);
    ASSERT_FALSE(serving.has_value());
    EXPECT_EQ(serving.error().code, EWOULDBLOCK);
    EXPECT_EQ(asked, 1);  // at once, not after the wait

    const auto stays = DTStartupLock::acquire(
        path, [] { return false; }, 300ms);
    ASSERT_FALSE(stays.has_value());
    EXPECT_EQ(stays.error().code, EWOULDBLOCK);

    std::thread ending([&] {
        std::this_thread::sleep_for(200ms);
        first.reset();
    });
    const auto next = DTStartupLock::acquire(
        path, [] { return false; }, 60s);
    ending.join();
    EXPECT_TRUE(next.has_value());
}

// A termination signal that waits to be read ends the wait: a daemon asked to stop does not
// stay for the holder.
TEST(DTStartupLockTest, AStopWhileWaitingEndsTheWait) {
    TempDir temp;
    const std::string path = temp / "lock";
    auto first = DTStartupLock::acquire(path, [] { return false; });
    ASSERT_TRUE(first.has_value());
    sigset_t termination;
    sigemptyset(&termination);
    sigaddset(&termination, SIGTERM);
    sigset_t before;
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &termination, &before), 0);
    ::raise(SIGTERM);
    const auto stopped = DTStartupLock::acquire(
        path, [] { return false; }, 60s);
    siginfo_t info{};
    const timespec now{};
    EXPECT_EQ(::sigtimedwait(&termination, &info, &now), SIGTERM);
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    ASSERT_FALSE(stopped.has_value());
    EXPECT_EQ(stopped.error().code, EINTR);
}

// Only a regular file of this user's that nobody else can write holds the lock.
TEST(DTStartupLockTest, ALockFileSomeoneElseCouldChangeIsRefused) {
    TempDir temp;
    std::filesystem::create_directory_symlink(temp.path(), temp / "link");
    writeText(temp / "open", "");
    ::chmod((temp / "open").c_str(), 0666);
    std::filesystem::create_directory(temp / "folder");
    for (const char* name : {"link", "open", "folder"}) {
        SCOPED_TRACE(name);
        const auto refused = DTStartupLock::acquire(
            temp / name, [] { return false; }, 0ms);
        EXPECT_FALSE(refused.has_value());
        EXPECT_NE(refused.error().code, EWOULDBLOCK);
    }
}

}  // namespace
