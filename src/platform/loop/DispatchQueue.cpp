#include "platform/loop/DispatchQueue.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <future>
#include <thread>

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

constexpr int kIoprioWhoProcess = 1;
constexpr int kIoprioClassBestEffort = 2;
constexpr int kIoprioClassShift = 13;

}  // namespace

void lowerPriority() {
    const auto tid = static_cast<id_t>(::gettid());
    ::setpriority(PRIO_PROCESS, tid, kNice);
    ::syscall(SYS_ioprio_set, kIoprioWhoProcess, tid,
              (kIoprioClassBestEffort << kIoprioClassShift) | kIoPriorityLevel);
}

void async(std::function<void()> work) {
    std::thread([work = std::move(work)] {
        lowerPriority();
        work();
    }).detach();
}

}  // namespace BackgroundQueue
