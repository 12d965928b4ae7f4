// What the operation flow's tests share: running a flow on the main loop to its end and
// recording what it delivered. The main thread is marked by DTOperationFlowTest.cpp's
// environment, once for the whole binary.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include "files/DTOperationFlow.h"
#include "platform/loop/RunLoop.h"

namespace flowtest {

struct Report {
    double overall;
    std::optional<std::string> path;
    std::optional<plist::Dictionary> userInfo;
};

struct Outcome {
    std::vector<Report> reports;
    bool finished = false;
    std::optional<plist::Dictionary> userInfo;
    std::optional<Error> error;
    bool offMainDelivery = false;  // a report or the finish call came off the main thread
};

inline plist::Dictionary info(const std::string& name) {
    return {{"name", name}};
}

// Runs flow on the main loop until its finish call and returns what it delivered.
inline Outcome runToEnd(DTOperationFlow& flow) {
    Outcome outcome;
    const bool started = flow.runWithProgressCallback(
        [&](double overall, const std::optional<std::string>& path,
            const std::optional<plist::Dictionary>& userInfo) {
            outcome.offMainDelivery |= !RunLoop::isMainThread();
            outcome.reports.push_back({overall, path, userInfo});
        },
        [&](const std::optional<plist::Dictionary>& userInfo, const std::optional<Error>& error) {
            outcome.offMainDelivery |= !RunLoop::isMainThread();
            outcome.finished = true;
            outcome.userInfo = userInfo;
            outcome.error = error;
            RunLoop::main().stop();
        });
    EXPECT_TRUE(started);
    EXPECT_FALSE(outcome.finished) << "finish must come after run has returned";
    if (started) {
        RunLoop::main().run();
    }
    EXPECT_FALSE(outcome.offMainDelivery);
    return outcome;
}

inline mode_t modeOf(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

}  // namespace flowtest
