#include "platform/loop/DispatchQueue.h"

#include <chrono>
#include <future>

#include "platform/loop/RunLoop.h"

namespace MainQueue {

void sync(std::function<void()> work) {
    if (RunLoop::isMainThread()) {
        work();
        return;
    }
    std::packaged_task<void()> task(std::move(work));
    std::future<void> done = task.get_future();
    RunLoop::main().perform([&task] { task(); });
    done.get();  // rethrows what the work threw
}

void async(std::function<void()> work) {
    RunLoop::main().perform(std::move(work));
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
