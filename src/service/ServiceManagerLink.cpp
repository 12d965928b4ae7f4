/*
 * Passes the progress of a deployment to the service manager and keeps its watchdog fed.
 * Notifications from the one observed process go through deployNotification and runStatus to
 * setStatus, which remembers the last line sent in status_ and forwards only a different one.
 * ready() sets that line to the idle status, so it belongs at the end of start-up, before runs are
 * reported. The observers and the ping timer call back into this object.
 */
#include "service/ServiceManagerLink.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <thread>

#include "install/DTDeployProcess.h"

namespace {

constexpr std::string_view kOperationPrefix = "DTDeployProcessOperationName";

}  // namespace

ServiceManagerLink::ServiceManagerLink(const DTDeployProcess& process,
                                       const ServiceNotifier& notifier)
    : notifier_(notifier) {
    auto& center = NotificationCenter::defaultCenter();
    for (const auto name :
         {DTDeployProcessWillRunNotification, DTDeployProcessProgressChangedNotification,
          DTDeployProcessDidFinishNotification}) {
        subscriptions_.push_back(center.addObserver(
            name, &process,
            [this](const Notification& notification) { deployNotification(notification); }));
    }
}

ServiceManagerLink::~ServiceManagerLink() {
    // Null until ready() has run, and afterwards too when the manager asked for no watchdog. The
    // timer's callback uses this object, so it must not fire after destruction.
    if (pings_) {
        pings_->invalidate();
    }
}

void ServiceManagerLink::ready() {
    status_ = std::string(kIdleStatus);
    notifier_.ready(status_);
    if (const auto period = notifier_.watchdogPeriod()) {
        // Half the period leaves room for a late ping: a 30 s period gives one every 15 s.
        pings_ = RunLoop::current().addTimer(*period / 2, [this](Timer&) { notifier_.watchdog(); });
    }
    if (const char* stall = std::getenv(std::string(kTestStallVariable).c_str())) {
        const long milliseconds = std::strtol(stall, nullptr, 10);
        // Text without a leading number parses as 0 and so sets no stall.
        if (milliseconds > 0) {
            stall_ = RunLoop::current().after(std::chrono::milliseconds(milliseconds), [] {
                for (;;) {
                    std::this_thread::sleep_for(std::chrono::hours(1));
                }
            });
        }
    }
}

std::string ServiceManagerLink::runStatus(std::string_view notification,
                                          const plist::Dictionary& info) {
    const auto type = info.find(DTDeployProcessTypeKey);
    // A missing type counts as an install.
    const bool uninstall =
        type != info.end() && type->second.integer() == DTDeployProcessTypeUninstall;
    std::string status = uninstall ? "Uninstalling" : "Installing";
    if (notification != DTDeployProcessProgressChangedNotification) {
        return status;
    }
    if (const auto* name = plist::find<std::string>(info, DTDeployProcessOperationNameKey)) {
        std::string_view operation = *name;
        // A name that is nothing but the prefix is kept whole, as stripping it would leave an
        // empty operation.
        if (operation.starts_with(kOperationPrefix) && operation.size() > kOperationPrefix.size()) {
            operation.remove_prefix(kOperationPrefix.size());
        }
        status += ": " + std::string(operation);
    }
    // clamp lets NaN through, and converting NaN to int is undefined, hence the finite check. The
    // cast truncates: 40.7 shows as 40%, 120 as 100%.
    if (const auto* percent = plist::find<double>(info, DTDeployProcessProgressKey);
        percent != nullptr && std::isfinite(*percent)) {
        status += " " + std::to_string(static_cast<int>(std::clamp(*percent, 0.0, 100.0))) + "%";
    }
    return status;
}

void ServiceManagerLink::deployNotification(const Notification& notification) {
    if (notification.name == DTDeployProcessDidFinishNotification) {
        setStatus(std::string(kIdleStatus));
    } else {
        setStatus(runStatus(notification.name, notification.userInfo));
    }
}

void ServiceManagerLink::setStatus(const std::string& status) {
    // Progress comes often; the manager hears of changes only.
    if (status != status_) {
        status_ = status;
        notifier_.status(status_);
    }
}
