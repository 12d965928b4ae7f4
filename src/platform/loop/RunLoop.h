// Run loops over sd-event, one per thread.
//
// Threading: a RunLoop belongs to the thread that created it (RunLoop::current()).
// Sources (timers, descriptor waits) are added and removed on that thread only and
// their callbacks run on it, one at a time, in the order events arrive. The only
// call that other threads may make is perform(), which MainQueue is built on.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/base/UniqueFd.h"

struct sd_event;
struct sd_event_source;

class RunLoop;

// An RAII handle on an sd-event source; destroying it removes the source.
class EventSource {
  public:
    EventSource() = default;
    explicit EventSource(sd_event_source* source) : source_(source) {}
    EventSource(EventSource&& other) noexcept : source_(std::exchange(other.source_, nullptr)) {}
    EventSource& operator=(EventSource&& other) noexcept;
    EventSource(const EventSource&) = delete;
    EventSource& operator=(const EventSource&) = delete;
    ~EventSource() { reset(); }

    void reset();
    sd_event_source* get() const { return source_; }
    explicit operator bool() const { return source_ != nullptr; }

  private:
    sd_event_source* source_ = nullptr;
};

// A repeating timer. The run loop keeps it alive until it is invalidated; the first
// firing is due at once. Invalidating inside the action stops further firings.
class Timer : public std::enable_shared_from_this<Timer> {
  public:
    using Action = std::function<void(Timer&)>;

    void invalidate();
    bool isValid() const { return static_cast<bool>(source_); }
    std::chrono::microseconds period() const { return period_; }

  private:
    friend class RunLoop;
    Timer(std::chrono::microseconds period, Action action)
        : period_(period), action_(std::move(action)) {}
    static int onTime(sd_event_source* s, std::uint64_t usec, void* userdata);

    std::chrono::microseconds period_;
    Action action_;
    EventSource source_;
    std::shared_ptr<Timer> self_;  // the loop's reference, dropped on invalidate
};

class RunLoop {
  public:
    RunLoop(const RunLoop&) = delete;
    RunLoop& operator=(const RunLoop&) = delete;
    ~RunLoop();

    // The calling thread's loop, created on first use.
    static RunLoop& current();
    // The main thread's loop. The main thread is the first to call main() or
    // markMainThread(); the process entry does so before anything else. The main loop is
    // never destroyed: other threads may hand it work until the process has ended.
    static RunLoop& main();
    static void markMainThread();
    static bool isMainThread();

    // Runs until stop() is called from a handler on this loop. May run again afterwards.
    // Returns 0, or a negative errno when the loop failed.
    int run();
    // The running run() returns after the current handler.
    void stop();
    bool isRunning() const { return running_; }

    // Repeating timer; first firing due at once.
    std::shared_ptr<Timer> addTimer(std::chrono::microseconds period, Timer::Action action);

    // Calls onReady once when fd is readable (or at end of stream / error); the wait must
    // be asked for again after each notice. Destroying the returned source cancels it.
    EventSource waitReadable(int fd, std::function<void()> onReady);
    // Calls onReady each time fd is readable, for as long as the returned source lives: the
    // descriptor stays registered with the loop in between, which saves the two epoll
    // changes a wait asked for again makes. Level-triggered: what is left unread calls again.
    EventSource watchReadable(int fd, std::function<void()> onReady);
    // Calls action once, after delay. Destroying the returned source cancels it. Works
    // even when the process is out of descriptors: the loop's clock is opened with it.
    EventSource after(std::chrono::microseconds delay, std::function<void()> action);

    // Runs work on this loop's thread soon, in submission order. Safe from any thread;
    // this is how other threads hand work to a loop.
    void perform(std::function<void()> work);
    // Runs work once the handler now running has returned, before the loop waits again, in
    // order; work deferred when run() is about to return runs first, so none is lost when
    // the loop stops. For what should not hold up a handler's answer but must follow it.
    // This loop's thread only.
    void defer(std::function<void()> work);

    sd_event* event() const { return event_; }

  private:
    RunLoop();
    void drainPerformed();
    void runDeferred();

    sd_event* event_ = nullptr;
    bool running_ = false;
    bool stopRequested_ = false;
    UniqueFd wakeFd_;
    EventSource wakeSource_;
    std::mutex performMutex_;
    std::deque<std::function<void()>> performed_;
    std::vector<std::function<void()>> deferred_;  // this thread's only
};
