// The two queues of the system: the main queue, served by the main run loop, and the
// low-priority global queue whose blocks run on background threads.
//
// Threading: MainQueue::sync may be called from any thread. From the main thread it
// runs the work at once; from any other thread it hands the work to the main loop and
// waits until it has returned. Work runs in submission order.
#pragma once

#include <functional>

namespace MainQueue {
// Runs work on the main thread and waits for it.
void sync(std::function<void()> work);
// Runs work on the main thread later; returns at once.
void async(std::function<void()> work);
}  // namespace MainQueue

namespace BackgroundQueue {
// Runs work once, later, on a background thread whose CPU priority is nice 10 and whose
// I/O priority is best-effort level 7.
void async(std::function<void()> work);
// Gives the calling thread the queue's priorities; for threads of their own that do
// background work.
void lowerPriority();
inline constexpr int kNice = 10;
inline constexpr int kIoPriorityLevel = 7;
}  // namespace BackgroundQueue
