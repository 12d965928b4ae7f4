// What the copy engine's tests share: one copy run on this thread's loop to its end, with
// every status it reported, and times set to the nanosecond.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "files/DTCopyEngine.h"
#include "platform/loop/RunLoop.h"

namespace copytest {

struct Copy {
    std::int32_t started = -1;
    std::vector<DTCopyEngine::Status> statuses;
    bool offThread = false;  // a status came off this thread
};

using StatusHandler = std::function<void(DTCopyEngine&, const DTCopyEngine::Status&)>;

// Copies source into folder/name with engine (scheduled here), gathering every status;
// onStatus may act on the engine.
inline Copy run(DTCopyEngine& engine, const DTCopyEngine::ItemRef& source,
                const DTCopyEngine::ItemRef& folder, const std::string& name,
                const DTCopyEngine::Options& options, std::chrono::microseconds interval,
                const StatusHandler& onStatus = {}) {
    Copy result;
    RunLoop& loop = RunLoop::current();
    engine.schedule(loop);
    const auto thread = std::this_thread::get_id();
    result.started = engine.start(
        source, folder, name, options,
        [&](DTCopyEngine& e, const DTCopyEngine::Status& status) {
            result.offThread |= std::this_thread::get_id() != thread;
            result.statuses.push_back(status);
            if (onStatus) {
                onStatus(e, status);
            }
            if (!e.isRunning()) {
                loop.stop();
            }
        },
        interval);
    if (result.started == DTCopyEngine::kStatusOK) {
        loop.run();
    }
    engine.unschedule();
    return result;
}

// Access and modification times of path (not followed), apart by ten seconds and with
// nanoseconds of their own.
inline void setTimes(const std::string& path, long seconds) {
    const timespec times[2] = {{seconds, 111}, {seconds + 10, 222}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

}  // namespace copytest
