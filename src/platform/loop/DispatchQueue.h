// The two queues of the system: the main queue, served by the main run loop, and the
// low-priority global queue whose blocks run on a small pool of background threads.
//
// Threading: MainQueue::sync may be called from any thread. From the main thread it
// runs the work at once; from any other thread it hands the work to the main loop and
// waits until it has returned. Work runs in submission order.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>

#include "platform/base/Error.h"
#include "platform/loop/WorkerPool.h"

namespace MainQueue {
// Runs work on the main thread and waits for it.
void sync(std::function<void()> work);
// Runs work on the main thread later; returns at once.
void async(std::function<void()> work);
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
