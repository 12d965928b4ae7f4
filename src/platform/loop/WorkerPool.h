// A bounded pool of threads for background work, at a priority of its own.
//
// Threads are made when work waits and none is free, up to the bound, and end after they have
// been idle for a while; each takes the pool's priority before its first task. Tasks start in
// the order they were posted; a task that must wait for another task of the same pool could
// wait for ever once the bound is reached, so tasks never do.
//
// Threading: post() may be called from any thread, tasks of the pool included. The destructor
// takes no more work, drops what has not started, waits for the running tasks to return and
// joins every thread; it must not run on one of the pool's own threads. A process that ends
// without destructors (quick_exit) ends the threads with it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/base/Error.h"

// The CPU and I/O priority of a thread.
struct ThreadPriority {
    int nice = 0;
    int ioClass = 2;  // IOPRIO_CLASS_BE
    int ioLevel = 4;  // the best-effort default

    // Gives the calling thread this priority (nice and I/O priority are per thread on Linux).
    void applyToCallingThread() const;
    // The calling thread's own: helpers of a thread's work take it, whatever it is.
    static ThreadPriority ofCallingThread();
};

class WorkerPool {
  public:
    struct Options {
        std::size_t maxThreads = 4;
        std::chrono::milliseconds idleTimeout{std::chrono::seconds(10)};
        ThreadPriority priority;
    };

    explicit WorkerPool(Options options);
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;
    ~WorkerPool();

    // Runs task once, on one of the pool's threads. An error when the pool is closing
    // (ECANCELED) or has no thread and can make none (EAGAIN and the like); the task is
    // dropped then. A task must not throw.
    std::optional<Error> post(std::function<void()> task);

    // Threads alive now, busy or idle.
    std::size_t threadCount() const;

  private:
    struct Worker {
        std::thread thread;
        bool exited = false;
    };

    void serve(Worker& self);
    // Takes the workers that have ended out of the list, to be joined without the lock.
    std::list<Worker> takeExited();

    const Options options_;
    mutable std::mutex mutex_;
    std::condition_variable workWaits_;
    std::deque<std::function<void()>> queue_;
    std::list<Worker> workers_;
    std::size_t alive_ = 0;
    std::size_t idle_ = 0;
    bool closing_ = false;
};
