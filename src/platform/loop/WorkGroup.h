// One job split over a few threads: the thread that runs it and helpers of a pool of the
// job's own, made only when there is work for them, at the priority of the thread that made
// the group.
//
// A task may share further tasks. Idle workers take the newest first, so that work stays deep
// in a tree and little of it is held open at once; a task asks wantsWork() before sharing, so
// that nothing is handed out that no worker would take soon (otherwise it does the work
// itself). The first failure stops the job: tasks not begun are dropped, and running ones see
// stopped() and return early.
//
// Threading: run() or start() once, from the thread that made the group; share(), wantsWork(),
// stop() and stopped() from the group's tasks, on any of its threads. A task must not wait for
// another task of the group. The destructor waits for every thread of the group to return.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/base/Error.h"
#include "platform/loop/WorkerPool.h"

class WorkGroup {
  public:
    using Task = std::function<void()>;
    // Work that runs the group (calls run()) and returns its result.
    using Job = std::function<std::optional<Error>()>;
    using Done = std::function<void(const std::optional<Error>& error)>;

    // A group of workers threads at most (the running thread included; at least 1).
    explicit WorkGroup(std::size_t workers);
    WorkGroup(const WorkGroup&) = delete;
    WorkGroup& operator=(const WorkGroup&) = delete;
    ~WorkGroup();

    // The number of workers a job that holds descriptorsPerWorker descriptors on each thread
    // may take: the processors this thread may run on, at most 8, and no more than
    // descriptorBound allows. At least 1.
    static std::size_t workersFor(std::size_t descriptorsPerWorker);
    // Workers that a quarter of the descriptors the process may open (the rest is the
    // daemon's) allow. At least 1.
    static std::size_t descriptorBound(std::size_t descriptorsPerWorker);

    // Runs first, then every task shared meanwhile, on this thread and the helpers, until none
    // is left. The error that stopped the group, or nothing; EBUSY for a second run.
    std::optional<Error> run(Task first);
    // Runs job on a thread of the group's own (job calls run(), from there) and calls done with
    // job's result there. An error (and nothing run) when no thread can be had, or after a
    // first run (EBUSY).
    std::optional<Error> start(Job job, Done done);
    // Returns once a started run and its done call have returned.
    void wait();

    // Whether a task shared now would soon be taken: a worker is idle or can still be made,
    // and fewer tasks wait than that. False once stopped.
    bool wantsWork() const;
    // Hands task to the group; a helper is made for it when none is idle.
    void share(Task task);
    // Stops the group with error, unless it has stopped already (the first error stays).
    void stop(Error error);
    bool stopped() const { return stopped_.load(std::memory_order_relaxed); }

    std::size_t workers() const { return workers_; }
    // Helpers made so far (for tests).
    std::size_t helpersMade() const;

  private:
    // Takes tasks until the run has none left.
    void work();

    const std::size_t workers_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Task> tasks_;
    std::size_t outstanding_ = 0;  // tasks waiting or running
    std::size_t helpers_ = 0;      // helpers asked of the pool
    bool canMakeHelpers_ = true;
    bool ran_ = false;      // the group's one run has begun
    bool started_ = false;  // a started run has not returned yet
    std::atomic<bool> stopped_{false};
    std::atomic<std::size_t> waiting_{0};  // tasks not taken yet
    std::atomic<std::size_t> idle_{0};     // workers waiting for a task
    std::atomic<std::size_t> spare_{0};    // helpers that can still be made
    std::optional<Error> error_;
    WorkerPool pool_;  // last: its threads are joined before the rest goes
};
