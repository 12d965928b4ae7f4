#include "platform/loop/RunLoop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <systemd/sd-event.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

namespace {

// The calling thread's loop. Other threads' loops end with their thread; the main loop is
// never destroyed, since background threads (a flow abandoned at shutdown, a scanner) may
// still hand it work while the process exits.
thread_local RunLoop* tCurrentLoop = nullptr;
thread_local std::unique_ptr<RunLoop> tOwnedLoop;
std::atomic<RunLoop*> gMainLoop{nullptr};

// sd-event would otherwise coalesce timers within 250 ms.
constexpr std::uint64_t kTimerAccuracyUsec = 1;

std::uint64_t nowMonotonic() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000000u +
           static_cast<std::uint64_t>(ts.tv_nsec) / 1000u;
}

// Owns a callback for the lifetime of the sd-event source it is attached to.
using Callback = std::function<void()>;

void destroyCallback(void* userdata) {
    delete static_cast<Callback*>(userdata);
}

int onIo(sd_event_source*, int, std::uint32_t, void* userdata) {
    (*static_cast<Callback*>(userdata))();
    return 0;
}

int onTimeOnce(sd_event_source*, std::uint64_t, void* userdata) {
    (*static_cast<Callback*>(userdata))();
    return 0;
}

EventSource addIo(sd_event* event, int fd, Callback callback, int enabled) {
    sd_event_source* source = nullptr;
    auto owned = std::make_unique<Callback>(std::move(callback));
    if (sd_event_add_io(event, &source, fd, EPOLLIN, onIo, owned.get()) < 0) {
        return {};
    }
    sd_event_source_set_destroy_callback(source, destroyCallback);
    owned.release();
    sd_event_source_set_enabled(source, enabled);
    return EventSource(source);
}

}  // namespace

EventSource& EventSource::operator=(EventSource&& other) noexcept {
    if (this != &other) {
        reset();
        source_ = std::exchange(other.source_, nullptr);
    }
    return *this;
}

void EventSource::reset() {
    if (source_ != nullptr) {
        // Disable first: sd-event keeps a source that is dispatching alive until its
        // callback returns, and a disabled one never fires again.
        sd_event_source_set_enabled(source_, SD_EVENT_OFF);
        sd_event_source_unref(std::exchange(source_, nullptr));
    }
}

void Timer::invalidate() {
    source_.reset();
    self_.reset();
}

int Timer::onTime(sd_event_source* source, std::uint64_t, void* userdata) {
    // Keep the timer alive while its action runs: the action may invalidate it.
    std::shared_ptr<Timer> timer = static_cast<Timer*>(userdata)->shared_from_this();
    timer->action_(*timer);
    if (timer->isValid()) {
        sd_event_source_set_time(source, nowMonotonic() + timer->period_.count());
        sd_event_source_set_enabled(source, SD_EVENT_ONESHOT);
    }
    return 0;
}

RunLoop::RunLoop() {
    if (sd_event_new(&event_) < 0) {
        std::abort();
    }
    wakeFd_.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wakeFd_) {
        std::abort();
    }
    // sd-event opens a clock's timer descriptor with the first timer on it and keeps it:
    // open it now, so that timers can still be made when descriptors run out.
    sd_event_source* clock = nullptr;
    if (sd_event_add_time(event_, &clock, CLOCK_MONOTONIC, UINT64_MAX, kTimerAccuracyUsec,
                          onTimeOnce, nullptr) >= 0) {
        sd_event_source_unref(clock);
    }
    wakeSource_ = addIo(
        event_, wakeFd_.get(),
        [this] {
            std::uint64_t count = 0;
            while (::read(wakeFd_.get(), &count, sizeof count) < 0 && errno == EINTR) {
            }
            drainPerformed();
        },
        SD_EVENT_ON);
}

RunLoop::~RunLoop() {
    wakeSource_.reset();
    wakeFd_.reset();
    sd_event_unref(event_);
}

RunLoop& RunLoop::current() {
    if (tCurrentLoop == nullptr) {
        tOwnedLoop.reset(new RunLoop());
        tCurrentLoop = tOwnedLoop.get();
    }
    return *tCurrentLoop;
}

void RunLoop::markMainThread() {
    RunLoop* expected = nullptr;
    RunLoop& loop = current();
    if (gMainLoop.compare_exchange_strong(expected, &loop) && tOwnedLoop.get() == &loop) {
        static_cast<void>(tOwnedLoop.release());  // lives as long as the process
    }
}

RunLoop& RunLoop::main() {
    if (gMainLoop.load() == nullptr) {
        markMainThread();
    }
    return *gMainLoop.load();
}

bool RunLoop::isMainThread() {
    return tCurrentLoop != nullptr && tCurrentLoop == gMainLoop.load();
}

int RunLoop::run() {
    running_ = true;
    stopRequested_ = false;
    int result = 0;
    while (!stopRequested_) {
        const int r = sd_event_run(event_, UINT64_MAX);
        runDeferred();
        if (r < 0) {
            result = r;
            break;
        }
    }
    runDeferred();
    running_ = false;
    stopRequested_ = false;
    return result;
}

void RunLoop::stop() {
    stopRequested_ = true;
}

std::shared_ptr<Timer> RunLoop::addTimer(std::chrono::microseconds period, Timer::Action action) {
    std::shared_ptr<Timer> timer(new Timer(period, std::move(action)));
    sd_event_source* source = nullptr;
    if (sd_event_add_time(event_, &source, CLOCK_MONOTONIC, nowMonotonic(), kTimerAccuracyUsec,
                          &Timer::onTime, timer.get()) < 0) {
        return timer;  // never valid
    }
    timer->source_ = EventSource(source);
    timer->self_ = timer;
    return timer;
}

EventSource RunLoop::waitReadable(int fd, std::function<void()> onReady) {
    return addIo(event_, fd, std::move(onReady), SD_EVENT_ONESHOT);
}

EventSource RunLoop::watchReadable(int fd, std::function<void()> onReady) {
    return addIo(event_, fd, std::move(onReady), SD_EVENT_ON);
}

EventSource RunLoop::after(std::chrono::microseconds delay, std::function<void()> action) {
    sd_event_source* source = nullptr;
    auto owned = std::make_unique<Callback>(std::move(action));
    if (sd_event_add_time(event_, &source, CLOCK_MONOTONIC,
                          nowMonotonic() + static_cast<std::uint64_t>(delay.count()),
                          kTimerAccuracyUsec, onTimeOnce, owned.get()) < 0) {
        return {};
    }
    sd_event_source_set_destroy_callback(source, destroyCallback);
    owned.release();
    return EventSource(source);
}

void RunLoop::perform(std::function<void()> work) {
    {
        std::lock_guard lock(performMutex_);
        performed_.push_back(std::move(work));
    }
    const std::uint64_t one = 1;
    while (::write(wakeFd_.get(), &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void RunLoop::defer(std::function<void()> work) {
    deferred_.push_back(std::move(work));
}

void RunLoop::runDeferred() {
    // Work may defer more, which runs in this pass too, after it.
    while (!deferred_.empty()) {
        std::vector<std::function<void()>> batch;
        batch.swap(deferred_);
        for (auto& work : batch) {
            work();
        }
    }
}

void RunLoop::drainPerformed() {
    for (;;) {
        std::function<void()> work;
        {
            std::lock_guard lock(performMutex_);
            if (performed_.empty()) {
                return;
            }
            work = std::move(performed_.front());
            performed_.pop_front();
        }
        work();
        runDeferred();  // each piece of work is a handler of its own
        if (stopRequested_) {
            // Leave the rest for the next run, after the current handler as promised.
            const std::uint64_t one = 1;
            std::lock_guard lock(performMutex_);
            if (!performed_.empty()) {
                // A failed write leaves the counter as it was, already set or set by the
                // next post: the loop wakes either way.
                [[maybe_unused]] const ssize_t written = ::write(wakeFd_.get(), &one, sizeof one);
            }
            return;
        }
    }
}
