// Who may have root act for them without a form: polkit decides, per call, for the caller
// of the bus (subject system-bus-name, a prompt only when the call allows one). The method
// is answered later; the main loop serves everyone else meanwhile.
//
// uid 0 passes at once. A caller whose uid the bus cannot tell does not. When polkitd does
// not answer (not installed, not running, too slow) only root passes, and the refusal says
// so. Group membership plays no part. One check may wait per caller (connection),
// kMaxChecksPerUser per uid (so that one user's connections cannot take every place) and
// kMaxChecks in all; a call past a bound is refused at once (LimitsExceeded). A caller that leaves
// the bus takes its waiting check with it.
//
// Threading: main thread only (the connection's thread).
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "rights/PolkitAuthority.h"
#include "platform/bus/BusConnection.h"

class DTAdministratorGate {
  public:
    static constexpr std::size_t kMaxChecks = 64;
    static constexpr std::size_t kMaxChecksPerUser = 8;

    struct Decision {
        bool allowed = false;
        BusError refusal;  // when not allowed: the error reply, in words
        CallerCredentials caller;
        PolkitAuthority::Outcome outcome = PolkitAuthority::Outcome::Refused;
    };
    using Handler = std::function<void(const Decision&)>;

    explicit DTAdministratorGate(BusConnection& connection, std::size_t maxChecks = kMaxChecks);
    DTAdministratorGate(const DTAdministratorGate&) = delete;
    DTAdministratorGate& operator=(const DTAdministratorGate&) = delete;

    // Decides whether call's caller may perform actionId (what is asked, for refusals:
    // "only root may <operation>"), then runs handler once: before this returns when no
    // polkit answer is needed or a bound refuses, else when polkit answers. Never runs it
    // after the gate is gone.
    void authorize(const IncomingCall& call, std::string_view actionId, std::string operation,
                   bool interactive, Handler handler);

    // The caller at busName left the bus: its waiting check is forgotten.
    void callerLeft(const std::string& busName);

    std::size_t waiting() const { return checks_.size(); }

  private:
    PolkitAuthority polkit_;
    std::size_t maxChecks_;
    struct Waiting {
        PolkitAuthority::Check check;
        uid_t user;
    };
    void forget(const std::string& busName);

    std::map<std::string, Waiting> checks_;  // by caller's unique name
    std::map<uid_t, std::size_t> perUser_;
};
