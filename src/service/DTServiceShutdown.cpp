/*
 * Carries the end of the service through on the run loop: a request asks the deploy process to
 * stop, the end of its run starts a bounded wait for the observers' answers, and the end callback
 * is then called at most once. Later requests start nothing new; they only merge into the status
 * and the wait flag, which the remaining steps read when they get there.
 */
#include "service/DTServiceShutdown.h"

#include <algorithm>
#include <utility>

#include "install/DTDeployProcess.h"
#include "platform/base/ServiceNotifier.h"

namespace {

constexpr std::chrono::milliseconds kDeliveryPoll{20};

}  // namespace

DTServiceShutdown::DTServiceShutdown(DTDeployProcess& process, std::function<bool()> deliveriesDone,
                                     End end)
    : process_(process), deliveriesDone_(std::move(deliveriesDone)), end_(std::move(end)) {}

DTServiceShutdown::~DTServiceShutdown() {
    for (const auto& timer : {extension_, deliveries_}) {
        if (timer) {
            timer->invalidate();
        }
    }
}

void DTServiceShutdown::terminationRequested() {
    request(0, "interrupted by the service's stop", true);
}

void DTServiceShutdown::busLost() {
    request(kLostBusStatus, "interrupted: the service lost its connection to the system bus",
            false);
}

void DTServiceShutdown::request(int status, std::string reason, bool waitForDeliveries) {
    // Merged before the ending_ check, so a second cause still counts: a bus lost during a
    // signal's stop lifts the status from 0 to 1, and a signal after that leaves it at 1.
    status_ = std::max(status_, status);
    waitForDeliveries_ = waitForDeliveries_ && waitForDeliveries;
    if (ending_) {
        return;
    }
    ending_ = true;
    if (!process_.requestStop(std::move(reason), [this] { runEnded(); })) {
        runEnded();
        return;
    }
    // A row may take longer than the manager's stop time-out: ask for more while it runs.
    ServiceNotifier::shared().stopping("Finishing the row in hand before stopping");
    extension_ = RunLoop::current().addTimer(kExtendEvery, [](Timer&) {
        ServiceNotifier::shared().extendTimeout(
            std::chrono::duration_cast<std::chrono::microseconds>(kExtendBy));
    });
}

void DTServiceShutdown::runEnded() {
    if (extension_) {
        extension_->invalidate();
        extension_.reset();
    }
    if (!waitForDeliveries_ || !deliveriesDone_ || deliveriesDone_()) {
        finish();
        return;
    }
    deliveryDeadline_ = std::chrono::steady_clock::now() + kDeliveryWait;
    // The flag is read anew at each poll, so a bus lost during the wait ends it at the next 20 ms
    // tick instead of after the full 5 s.
    deliveries_ = RunLoop::current().addTimer(kDeliveryPoll, [this](Timer& timer) {
        if (!waitForDeliveries_ || deliveriesDone_() ||
            std::chrono::steady_clock::now() >= deliveryDeadline_) {
            timer.invalidate();
            finish();
        }
    });
}

void DTServiceShutdown::finish() {
    if (finished_) {
        return;
    }
    finished_ = true;
    if (end_) {
        end_(status_);
    }
}
