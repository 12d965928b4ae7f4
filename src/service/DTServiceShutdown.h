// How the service ends when asked to (SIGTERM, SIGINT) or when it loses the system bus: it
// takes no new install or uninstall, lets a running one end at its next row boundary (the
// deploy process's stop, DTDeployProcess::requestStop), gives the observers a bounded moment
// to receive the did-finish that says so, and then ends. A stop ends with status 0; a lost
// bus with kLostBusStatus, so that the service manager, or the next call through the bus's
// activation, starts one new daemon.
//
// While the row in hand runs, the service manager is told the service is stopping and asked,
// every kExtendEvery, for kExtendBy more (EXTEND_TIMEOUT_USEC, heard under Type=notify); the
// unit's TimeoutStopSec covers the longest row where it is not. Outside a service manager
// (no NOTIFY_SOCKET) nothing is sent.
//
// Threading: main thread only.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "platform/loop/RunLoop.h"

class DTDeployProcess;

class DTServiceShutdown {
  public:
    static constexpr int kLostBusStatus = 1;
    static constexpr std::chrono::seconds kExtendEvery{20};
    static constexpr std::chrono::seconds kExtendBy{60};
    // How long observers may take to answer the last notifications.
    static constexpr std::chrono::seconds kDeliveryWait{5};

    // deliveriesDone: whether every notification sent has been answered (or given up);
    // end(status) ends the service.
    using End = std::function<void(int status)>;
    DTServiceShutdown(DTDeployProcess& process, std::function<bool()> deliveriesDone, End end);
    DTServiceShutdown(const DTServiceShutdown&) = delete;
    DTServiceShutdown& operator=(const DTServiceShutdown&) = delete;
    ~DTServiceShutdown();

    void setEnd(End end) { end_ = std::move(end); }

    // A termination signal: status 0.
    void terminationRequested();
    // The connection to the system bus is gone: kLostBusStatus, without waiting for
    // deliveries, which can no longer be made.
    void busLost();

    bool isEnding() const { return ending_; }

  private:
    void request(int status, std::string reason, bool waitForDeliveries);
    void runEnded();
    void finish();

    DTDeployProcess& process_;
    std::function<bool()> deliveriesDone_;
    End end_;
    bool ending_ = false;
    bool finished_ = false;
    int status_ = 0;
    bool waitForDeliveries_ = true;
    std::shared_ptr<Timer> extension_;
    std::shared_ptr<Timer> deliveries_;
    std::chrono::steady_clock::time_point deliveryDeadline_;
};
