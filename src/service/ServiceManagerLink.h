// What the service tells the service manager while it runs (Type=notify): ready once its
// name is owned and the observers are set up, the running install or uninstall with its
// operation and percentage as the status line ("Installing: Copy 40%"), the watchdog's pings
// from the main loop at half the period the manager asked for, so that a loop that stops
// turning gets the service ended and started again, and stopping on the way out (sent from
// the process's exit, see main.cpp).
//
// Threading: main thread only; the pings are a timer of the main run loop.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "install/DTDeployConstants.h"
#include "platform/base/PlistValue.h"
#include "platform/base/ServiceNotifier.h"
#include "platform/loop/NotificationCenter.h"
#include "platform/loop/RunLoop.h"

class DTDeployProcess;

class ServiceManagerLink {
  public:
    static constexpr std::string_view kIdleStatus = "Waiting for requests";
    static constexpr std::string_view kStoppingStatus = "Shutting down";
    // Tests of the whole daemon make the main loop stop turning with "MILLISECONDS" in this
    // variable: that long after ready, the main thread blocks for good. Nothing in the daemon
    // or its packaging sets it.
    static constexpr std::string_view kTestStallVariable = "ZT_TEST_STALL_MAIN_LOOP_MS";

    explicit ServiceManagerLink(const DTDeployProcess& process,
                                const ServiceNotifier& notifier = ServiceNotifier::shared());
    ServiceManagerLink(const ServiceManagerLink&) = delete;
    ServiceManagerLink& operator=(const ServiceManagerLink&) = delete;
    ~ServiceManagerLink();

    // READY=1, then the watchdog's pings, from the loop's next turn on.
    void ready();

    // The status line for a run's notification: "Installing" or "Uninstalling", then the
    // operation and its whole percentage when the notification has them.
    static std::string runStatus(std::string_view notification, const plist::Dictionary& info);

  private:
    void deployNotification(const Notification& notification);
    void setStatus(const std::string& status);

    const ServiceNotifier& notifier_;
    std::vector<NotificationCenter::Subscription> subscriptions_;
    std::shared_ptr<Timer> pings_;
    EventSource stall_;
    std::string status_;
};
