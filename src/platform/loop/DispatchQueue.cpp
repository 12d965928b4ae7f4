#include "platform/loop/DispatchQueue.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>

#include "platform/loop/RunLoop.h"

namespace MainQueue {

namespace {

// How long a caller of sync waits awake before it sleeps: about what the main loop takes to
// wake and run a short piece of work. Waiting awake keeps the caller on its processor with
// its caches; a sleep and a wake-up would cost it more than the wait.
constexpr auto kAwake = std::chrono::microseconds(100);

struct Handoff {
    std::atomic<bool> done{false};
    std::mutex mutex;
    std::condition_variable ran;
    std::exception_ptr failure;
};

}  // namespace

void sync(std::function<void()> work) {
    if (RunLoop::isMainThread()) {
        work();
        return;
    }
    auto handoff = std::make_shared<Handoff>();
    RunLoop::main().perform([handoff, work = std::move(work)] {
        try {
            work();
        } catch (...) {
            handoff->failure = std::current_exception();
        }
        std::lock_guard lock(handoff->mutex);
        handoff->done.store(true, std::memory_order_release);
        handoff->ran.notify_one();
    });
    const auto awakeUntil = std::chrono::steady_clock::now() + kAwake;
    while (!handoff->done.load(std::memory_order_acquire) &&
           std::chrono::steady_clock::now() < awakeUntil) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }
    if (!handoff->done.load(std::memory_order_acquire)) {
        std::unique_lock lock(handoff->mutex);
        handoff->ran.wait(lock, [&] { return handoff->done.load(std::memory_order_relaxed); });
    }
    if (handoff->failure) {
        std::rethrow_exception(handoff->failure);  // what the work threw
    }
}

void async(std::function<void()> work) {
    RunLoop::main().perform(std::move(work));
}

}  // namespace MainQueue

namespace BackgroundQueue {
namespace {

constexpr std::chrono::seconds kIdleTimeout{10};

WorkerPool& pool() {
    static WorkerPool shared(WorkerPool::Options{kMaxThreads, kIdleTimeout, kPriority});
    return shared;
}

}  // namespace

void lowerPriority() {
    kPriority.applyToCallingThread();
}

std::optional<Error> async(std::function<void()> work) {
    return pool().post(std::move(work));
}

}  // namespace BackgroundQueue
