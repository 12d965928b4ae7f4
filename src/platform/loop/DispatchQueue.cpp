#include "platform/loop/DispatchQueue.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>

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

struct Window::State {
    std::size_t depth;
    std::mutex mutex;
    std::condition_variable ran;
    std::size_t pending = 0;
    std::exception_ptr failure;

    // With the lock held: hands over what a piece threw, once.
    void rethrowFailure(std::unique_lock<std::mutex>& lock) {
        if (failure) {
            std::exception_ptr thrown = std::exchange(failure, nullptr);
            lock.unlock();
            std::rethrow_exception(thrown);
        }
    }
};

Window::Window(std::size_t depth) : state_(std::make_shared<State>()) {
    state_->depth = std::max<std::size_t>(depth, 1);
}

Window::~Window() {
    if (RunLoop::isMainThread()) {
        return;  // the pieces in flight keep what they need
    }
    std::unique_lock lock(state_->mutex);
    state_->ran.wait(lock, [this] { return state_->pending == 0; });
}

void Window::post(std::function<void()> work) {
    std::unique_lock lock(state_->mutex);
    if (RunLoop::isMainThread()) {
        state_->rethrowFailure(lock);
        if (state_->pending == 0) {
            lock.unlock();
            work();
            return;
        }
        // Behind the pieces posted from elsewhere, which cannot run while this thread waits.
    } else {
        state_->ran.wait(lock, [this] { return state_->pending < state_->depth; });
        state_->rethrowFailure(lock);
    }
    ++state_->pending;
    lock.unlock();
    RunLoop::main().perform([state = state_, work = std::move(work)] {
        std::exception_ptr thrown;
        try {
            work();
        } catch (...) {
            thrown = std::current_exception();
        }
        const std::lock_guard guard(state->mutex);
        if (thrown && !state->failure) {
            state->failure = thrown;
        }
        --state->pending;
        state->ran.notify_all();
    });
}

void Window::drain() {
    std::unique_lock lock(state_->mutex);
    if (RunLoop::isMainThread()) {
        // The pieces in flight wait for this very thread: they cannot run while it waits.
        state_->rethrowFailure(lock);
        return;
    }
    state_->ran.wait(lock, [this] { return state_->pending == 0; });
    state_->rethrowFailure(lock);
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
