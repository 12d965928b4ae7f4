/*
 * Runs posted tasks on threads made on demand, with one mutex over the queue, the worker list and
 * the counts of live and idle threads. post() queues a task and adds a thread when the queue
 * outgrows the idle ones; each thread loops in serve() until it has idled too long or the pool
 * closes. A thread that ends marks its list node, and a later post() or the destructor joins it.
 */
#include "platform/loop/WorkerPool.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>
#include <system_error>

namespace {

constexpr int kIoprioWhoProcess = 1;  // a thread id names the thread alone
constexpr int kIoprioClassShift = 13;
constexpr int kIoprioLevelMask = (1 << kIoprioClassShift) - 1;

}  // namespace

// Both results are ignored, so a refused change leaves the thread at the priority it had. The I/O
// value packs the class above the level: class 2, level 4 gives (2 << 13) | 4 = 16388.
void ThreadPriority::applyToCallingThread() const {
    const auto tid = static_cast<id_t>(::gettid());
    ::setpriority(PRIO_PROCESS, tid, nice);
    ::syscall(SYS_ioprio_set, kIoprioWhoProcess, tid, (ioClass << kIoprioClassShift) | ioLevel);
}

ThreadPriority ThreadPriority::ofCallingThread() {
    const auto tid = static_cast<id_t>(::gettid());
    ThreadPriority priority;
    // -1 is a valid nice value as well as the failure result, so only errno, cleared beforehand,
    // tells them apart.
    errno = 0;
    const int nice = ::getpriority(PRIO_PROCESS, tid);
    if (errno == 0) {
        priority.nice = nice;
    }
    const long io = ::syscall(SYS_ioprio_get, kIoprioWhoProcess, tid);
    if (io >= 0) {
        // Class 0 (none) is the default that follows the nice value; it is set back as it is.
        priority.ioClass = static_cast<int>(io >> kIoprioClassShift);
        priority.ioLevel = static_cast<int>(io & kIoprioLevelMask);
    }
    return priority;
}

WorkerPool::WorkerPool(Options options) : options_(options) {}

WorkerPool::~WorkerPool() {
    std::deque<std::function<void()>> dropped;
    std::list<Worker> workers;
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
        dropped.swap(queue_);
        workers.swap(workers_);  // the nodes move as they are: the threads' references hold
    }
    workWaits_.notify_all();
    dropped.clear();  // outside the lock: a task's captures may post as they go
    // Joined without the lock, because a running task's thread must take the mutex once more
    // before it can end.
    for (Worker& worker : workers) {
        worker.thread.join();
    }
}

std::optional<Error> WorkerPool::post(std::function<void()> task) {
    std::list<Worker> exited;
    std::function<void()> refused;
    std::optional<Error> failure;
    {
        std::lock_guard lock(mutex_);
        if (closing_) {
            refused = std::move(task);
            failure = Error::posix(ECANCELED);
        } else {
            exited = takeExited();
            queue_.push_back(std::move(task));
            // The queue is compared with the idle count because a woken thread still counts as
            // idle until it holds the lock. With one idle thread and two tasks queued, 2 > 1 makes
            // another thread.
            if (queue_.size() > idle_ && alive_ < options_.maxThreads) {
                Worker& worker = workers_.emplace_back();
                try {
                    worker.thread = std::thread([this, &worker] { serve(worker); });
                    ++alive_;
                } catch (const std::system_error& e) {
                    workers_.pop_back();
                    // While other threads live the task stays queued for them, and the failure to
                    // make one more is not reported.
                    if (alive_ == 0) {  // nobody to take it
                        refused = std::move(queue_.back());
                        queue_.pop_back();
                        const bool isErrno = e.code().category() == std::generic_category() ||
                                             e.code().category() == std::system_category();
                        failure = Error::posix(isErrno && e.code().value() != 0 ? e.code().value()
                                                                                : EAGAIN);
                    }
                }
            }
        }
    }
    workWaits_.notify_one();
    for (Worker& worker : exited) {
        worker.thread.join();
    }
    return failure;
}

std::size_t WorkerPool::threadCount() const {
    std::lock_guard lock(mutex_);
    return alive_;
}

void WorkerPool::serve(Worker& self) {
    options_.priority.applyToCallingThread();
    std::unique_lock lock(mutex_);
    for (;;) {
        ++idle_;
        // The condition is tested again at the timeout, so a task posted at the last moment is
        // still taken.
        const bool hasWork = workWaits_.wait_for(lock, options_.idleTimeout,
                                                 [this] { return closing_ || !queue_.empty(); });
        --idle_;
        if (closing_ || !hasWork) {
            break;
        }
        std::function<void()> task = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        task();
        task = nullptr;  // its captures go before the lock is taken again
        lock.lock();
    }
    --alive_;
    self.exited = true;
}

std::list<WorkerPool::Worker> WorkerPool::takeExited() {
    std::list<Worker> exited;
    for (auto it = workers_.begin(); it != workers_.end();) {
        // Taken before the splice, after which the node belongs to the other list.
        const auto next = std::next(it);
        if (it->exited) {
            exited.splice(exited.end(), workers_, it);
        }
        it = next;
    }
    return exited;
}
