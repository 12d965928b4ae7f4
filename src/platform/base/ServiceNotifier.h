// The service manager's notification protocol (sd_notify(3)): readiness, a status line, the
// way out and the watchdog's pings, each a datagram to the socket NOTIFY_SOCKET names.
//
// shared() reads NOTIFY_SOCKET, WATCHDOG_USEC and WATCHDOG_PID once and takes them out of the
// environment, so that no child (the shell runner's lines) inherits them and speaks for the
// service. Outside a service manager every call does nothing.
//
// Threading: shared() is first called on the main thread before any other thread starts;
// afterwards every call is safe on any thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/UniqueFd.h"

class ServiceNotifier {
  public:
    // A status line is cut to this many bytes.
    static constexpr std::size_t kStatusBytes = 200;

    // What the three variables said.
    struct Settings {
        std::string socket;        // NOTIFY_SOCKET: a path, or "@name" in the abstract namespace
        std::string watchdogUsec;  // WATCHDOG_USEC
        std::string watchdogPid;   // WATCHDOG_PID: the pings are asked of that process only
    };

    // The process's own, from (and out of) its environment.
    static ServiceNotifier& shared();
    explicit ServiceNotifier(const Settings& settings);

    ServiceNotifier(const ServiceNotifier&) = delete;
    ServiceNotifier& operator=(const ServiceNotifier&) = delete;

    bool isManaged() const { return static_cast<bool>(socket_); }
    // How long the service manager waits for a ping before it ends the service, when it asked
    // this process for them.
    std::optional<std::chrono::microseconds> watchdogPeriod() const { return watchdog_; }

    // READY=1 with a status; STATUS= alone; STOPPING=1 with a status; WATCHDOG=1. The status
    // goes through statusText first. True when the datagram was sent (or nothing is managed).
    bool ready(std::string_view status) const;
    bool status(std::string_view status) const;
    bool stopping(std::string_view status) const;
    bool watchdog() const;
    // EXTEND_TIMEOUT_USEC=: the start-up, stop or run-time limit at hand extended by `by`.
    bool extendTimeout(std::chrono::microseconds by) const;

    // Text fit for one STATUS= assignment: one line of valid UTF-8 at most kStatusBytes long.
    // Control characters become spaces and bytes that are not UTF-8 '?', so that no text can
    // add an assignment of its own ("\nREADY=1", "\nMAINPID=...").
    static std::string statusText(std::string_view text);

  private:
    bool send(const std::string& assignments) const;

    UniqueFd socket_;
    std::string address_;  // a path, or "@name" in the abstract namespace
    std::optional<std::chrono::microseconds> watchdog_;
};
