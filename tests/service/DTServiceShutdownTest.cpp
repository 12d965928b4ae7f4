#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "install/DTDeployProcess.h"
#include "platform/loop/DispatchQueue.h"
#include "platform/loop/RunLoop.h"
#include "service/DTServiceShutdown.h"

namespace {

using namespace std::chrono_literals;

constexpr DTDeployProcessType kNeutralType = 7;

DTDeployProcess::Settings neutralSettings() {
    DTDeployProcess::Settings settings;
    settings.infoDictionary = [] { return std::optional<plist::Dictionary>(plist::Dictionary{}); };
    return settings;
}

class DTServiceShutdownTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { RunLoop::markMainThread(); }

    // A run of two steps whose first asks for the end, by request, while it runs.
    void runAndEnd(DTServiceShutdown& shutdown, void (DTServiceShutdown::*request)()) {
        auto flow = DTOperationFlow::create();
        flow->addOperation(
            [&](const DTOperationProgressCallback&, const std::optional<plist::Dictionary>&) {
                MainQueue::sync([&] { (shutdown.*request)(); });
                return std::optional<Error>();
            },
            std::nullopt, false);
        flow->addOperation(
            [this](const DTOperationProgressCallback&, const std::optional<plist::Dictionary>&) {
                secondStepRan_ = true;
                return std::optional<Error>();
            },
            std::nullopt, false);
        ASSERT_TRUE(process_.runOperationFlow(flow, kNeutralType, 1));
        RunLoop::main().run();
    }

    DTDeployProcess process_{neutralSettings()};
    bool secondStepRan_ = false;
    bool delivered_ = false;
    std::vector<int> ends_;
    DTServiceShutdown shutdown_{process_, [this] { return delivered_; },
                                [this](int status) {
                                    ends_.push_back(status);
                                    RunLoop::main().stop();
                                }};
};

// A stop ends the running run at its step boundary, then waits for the observers' replies,
// and ends with status 0, once.
TEST_F(DTServiceShutdownTest, AStopWaitsForTheRowAndTheDeliveries) {
    const auto answer = RunLoop::main().after(200ms, [this] { delivered_ = true; });
    runAndEnd(shutdown_, &DTServiceShutdown::terminationRequested);
    EXPECT_FALSE(secondStepRan_);
    EXPECT_TRUE(delivered_);
    EXPECT_EQ(ends_, std::vector<int>{0});
    EXPECT_TRUE(shutdown_.isEnding());
    shutdown_.terminationRequested();
    EXPECT_EQ(ends_, std::vector<int>{0});
}

// A lost bus ends with a failure status as soon as the run has reached its boundary: replies
// can no longer come.
TEST_F(DTServiceShutdownTest, ALostBusEndsWithAFailureWithoutWaitingForReplies) {
    runAndEnd(shutdown_, &DTServiceShutdown::busLost);
    EXPECT_FALSE(secondStepRan_);
    EXPECT_EQ(ends_, std::vector<int>{DTServiceShutdown::kLostBusStatus});
}

// Nothing running: the end comes at once.
TEST_F(DTServiceShutdownTest, AnIdleServiceEndsAtOnce) {
    delivered_ = true;
    shutdown_.terminationRequested();
    EXPECT_EQ(ends_, std::vector<int>{0});
    EXPECT_FALSE(process_.runOperationFlow(DTOperationFlow::create(), kNeutralType, 1));
}

}  // namespace
