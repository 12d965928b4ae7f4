/*
 * Runs a first task and the tasks shared after it, on the calling thread and on helpers taken from
 * the pool on demand. run does the first task, then joins the helpers in work(), which returns
 * once outstanding_ is zero; share adds to that count and stop drops what has not begun. start
 * puts a whole job on a pool thread, and wait blocks until that job is over. mutex_ guards the
 * list and the counts, while atomics let wantsWork answer without locking.
 */
#include "platform/loop/WorkGroup.h"

#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <utility>

namespace {

constexpr std::size_t kMostWorkers = 8;
// Helpers that have no task end this long after the group's last one.
constexpr std::chrono::seconds kHelperIdle{1};

std::size_t processors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0) {
        return 1;
    }
    return static_cast<std::size_t>(std::max(1, CPU_COUNT(&set)));
}

}  // namespace

WorkGroup::WorkGroup(std::size_t workers)
    : workers_(std::max<std::size_t>(workers, 1)),
      pool_(WorkerPool::Options{workers_, kHelperIdle, ThreadPriority::ofCallingThread()}) {
    spare_ = workers_ - 1;
}

WorkGroup::~WorkGroup() {
    wait();
}

std::size_t WorkGroup::workersFor(std::size_t descriptorsPerWorker) {
    return std::min({processors(), kMostWorkers, descriptorBound(descriptorsPerWorker)});
}

std::size_t WorkGroup::descriptorBound(std::size_t descriptorsPerWorker) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return kMostWorkers;
    }
    // Only a quarter of the limit is counted on: 1024 descriptors at 100 per worker give 256 / 100
    // = 2 workers. A share too small for one still gives 1.
    const std::size_t share = static_cast<std::size_t>(limit.rlim_cur) / 4;
    return std::max<std::size_t>(share / std::max<std::size_t>(descriptorsPerWorker, 1), 1);
}

std::optional<Error> WorkGroup::run(Task first) {
    {
        std::lock_guard lock(mutex_);
        // A group runs once: ran_ stays set, so later calls to run or start get EBUSY.
        if (ran_) {
            return Error::posix(EBUSY);
        }
        ran_ = true;
        // The first task counts as outstanding, so helpers it causes do not see zero and leave
        // while it can still share more.
        outstanding_ = 1;
    }
    if (!stopped()) {
        first();
    }
    first = nullptr;  // its captures go before the group's end is seen
    {
        std::lock_guard lock(mutex_);
        if (--outstanding_ == 0) {
            changed_.notify_all();
        }
    }
    work();
    std::lock_guard lock(mutex_);
    return error_;
}

std::optional<Error> WorkGroup::start(Job job, Done done) {
    {
        std::lock_guard lock(mutex_);
        if (ran_ || started_) {
            return Error::posix(EBUSY);
        }
        started_ = true;
        // The job holds one of the pool's threads; helpers take the others.
        spare_ = workers_ - 1;
    }
    auto failure = pool_.post([this, job = std::move(job), done = std::move(done)]() mutable {
        const std::optional<Error> result = job();
        // The captures of job go before done is called, and those of done before wait() can
        // return.
        job = nullptr;
        done(result);
        done = nullptr;
        // Notifying under the lock keeps wait(), and a destructor behind it, from going on before
        // changed_ has been used.
        std::lock_guard lock(mutex_);
        started_ = false;
        changed_.notify_all();
    });
    if (failure) {
        std::lock_guard lock(mutex_);
        started_ = false;
    }
    return failure;
}

void WorkGroup::wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return !started_; });
}

bool WorkGroup::wantsWork() const {
    if (workers_ == 1 || stopped()) {
        return false;
    }
    // With 4 workers and no helpers yet, ready is 0 + 3, so work is wanted while fewer than 3
    // tasks wait. The floor of 1 keeps one task queued when everyone is busy.
    const std::size_t ready =
        idle_.load(std::memory_order_relaxed) + spare_.load(std::memory_order_relaxed);
    return waiting_.load(std::memory_order_relaxed) < std::max<std::size_t>(ready, 1);
}

void WorkGroup::share(Task task) {
    bool makeHelper = false;
    {
        std::lock_guard lock(mutex_);
        // Checked under the lock that stop() holds, so no task enters the list after stop() has
        // emptied it.
        if (stopped()) {
            return;  // dropped, as what waited was when the group stopped
        }
        tasks_.push_back(std::move(task));
        ++outstanding_;
        waiting_.fetch_add(1, std::memory_order_relaxed);
        // The new task is already counted: with one idle worker, one waiting task makes no helper,
        // a second does. The + 1 is the thread inside run.
        if (waiting_.load(std::memory_order_relaxed) > idle_.load(std::memory_order_relaxed) &&
            canMakeHelpers_ && helpers_ + 1 < workers_) {
            ++helpers_;
            spare_.fetch_sub(1, std::memory_order_relaxed);
            makeHelper = true;
        }
    }
    if (!makeHelper) {
        changed_.notify_one();
        return;
    }
    if (pool_.post([this] { work(); })) {
        // No thread to be had: the workers there are take it.
        std::lock_guard lock(mutex_);
        canMakeHelpers_ = false;
        spare_.store(0, std::memory_order_relaxed);
    }
}

void WorkGroup::stop(Error error) {
    // Declared outside the locked block so that task destructors run without mutex_ held.
    std::vector<Task> dropped;
    {
        std::lock_guard lock(mutex_);
        if (!stopped()) {
            error_ = std::move(error);
            stopped_.store(true, std::memory_order_relaxed);
        }
        dropped.swap(tasks_);
        // Running tasks stay counted; each takes itself off in work() or run.
        outstanding_ -= dropped.size();
        waiting_.store(0, std::memory_order_relaxed);
        if (outstanding_ == 0) {
            changed_.notify_all();
        }
    }
    // Their captures go outside the lock.
}

std::size_t WorkGroup::helpersMade() const {
    std::lock_guard lock(mutex_);
    return helpers_;
}

void WorkGroup::work() {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (!tasks_.empty()) {
            // Takes the newest task first.
            Task task = std::move(tasks_.back());
            tasks_.pop_back();
            waiting_.fetch_sub(1, std::memory_order_relaxed);
            lock.unlock();
            task();
            // Captures are released before the count falls, so they are gone when run returns.
            task = nullptr;
            lock.lock();
            if (--outstanding_ == 0) {
                changed_.notify_all();
            }
            continue;
        }
        if (outstanding_ == 0) {
            return;
        }
        idle_.fetch_add(1, std::memory_order_relaxed);
        // Needs no predicate: the loop looks at tasks_ and outstanding_ again after each wake-up,
        // spurious or not.
        changed_.wait(lock);
        idle_.fetch_sub(1, std::memory_order_relaxed);
    }
}
