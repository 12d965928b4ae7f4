// The two queues of the system: the main queue, served by the main run loop, and the
// low-priority global queue whose blocks run on a small pool of background threads.
//
// Threading: MainQueue::sync may be called from any thread. From the main thread it
// runs the work at once; from any other thread it hands the work to the main loop and
// waits until it has returned. Work runs in submission order. A MainQueue::Window may be
// posted to from any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

#include "platform/base/Error.h"
#include "platform/loop/WorkerPool.h"

namespace MainQueue {
// Runs work on the main thread and waits for it.
void sync(std::function<void()> work);
// Runs work on the main thread later; returns at once.
void async(std::function<void()> work);

// Work handed to the main thread in order without waiting for each piece: post returns at
// once while fewer than depth pieces posted through the window are still to run, else waits
// until that is so; drain waits until every piece has run. A stream of reports thus costs its
// sender no round trip each, and a slow main loop still slows the sender down. What a piece
// throws is rethrown by the next post or drain (on whichever thread calls it), as sync
// rethrows. The destructor drains (throwing nothing). On the main thread nothing waits: a
// piece runs at once when none is pending, else queues behind them.
class Window {
  public:
    explicit Window(std::size_t depth);
    ~Window();
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    void post(std::function<void()> work);
    void drain();

  private:
    struct State;
    std::shared_ptr<State> state_;  // shared with the pieces in flight
};
}  // namespace MainQueue

namespace BackgroundQueue {
// The queue's threads: at most this many at once, ending after a while without work.
inline constexpr std::size_t kMaxThreads = 4;
inline constexpr int kNice = 10;
inline constexpr int kIoPriorityLevel = 7;
inline constexpr ThreadPriority kPriority{kNice, 2 /* best-effort */, kIoPriorityLevel};

// Runs work once, later, on a thread of the queue's pool, whose CPU priority is nice 10 and
// whose I/O priority is best-effort level 7. Work waits when every thread is busy. An error,
// and the work dropped, when no thread can be had. At the process's end by exit(), work not
// yet started is dropped and running work is waited for; an end by quick_exit (the daemon's)
// abandons both, as a stop abandons a running flow.
std::optional<Error> async(std::function<void()> work);
// Gives the calling thread the queue's priorities; for threads of their own that do
// background work.
void lowerPriority();
}  // namespace BackgroundQueue
