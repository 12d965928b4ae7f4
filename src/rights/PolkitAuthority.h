// polkit's answer for one caller of the bus and one action: CheckAuthorization on
// org.freedesktop.PolicyKit1, sent without waiting, the subject the caller's unique bus name
// (polkitd resolves it to the process, its user and its session, and finds the caller's
// authentication agent for a prompt).
//
// An answer that never comes counts as no polkit: a check without a prompt is given
// kCheckTimeout (polkit answers those in milliseconds), one that may wait for a person typing
// a password kInteractiveTimeout. A check that may prompt carries a cancellation id, with
// which cancel() ends it in polkitd (its caller left, or the daemon stops).
//
// Threading: the connection's thread; the handler runs there, from the run loop.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

struct sd_bus;
struct sd_bus_slot;

class PolkitAuthority {
  public:
    static constexpr std::string_view kServiceName = "org.freedesktop.PolicyKit1";
    static constexpr std::string_view kObjectPath = "/org/freedesktop/PolicyKit1/Authority";
    static constexpr std::string_view kInterface = "org.freedesktop.PolicyKit1.Authority";
    static constexpr std::string_view kInteractiveAuthorizationRequired =
        "org.freedesktop.DBus.Error.InteractiveAuthorizationRequired";
    static constexpr std::chrono::seconds kCheckTimeout{10};
    static constexpr std::chrono::minutes kInteractiveTimeout{5};

    enum class Outcome {
        Granted,
        Refused,
        // The person asked dismissed the authentication dialog.
        Dismissed,
        // polkit would ask the user, but the check did not allow interaction.
        NeedsInteraction,
        // Nobody answered: polkitd not installed, not running, or too slow.
        Unavailable,
        // The bus refused to pass the check on (its bound on pending replies): polkit never
        // saw it, and it may be asked again.
        TryLater,
    };

    struct Verdict {
        Outcome outcome = Outcome::Unavailable;
        std::string detail;     // polkit's or the bus's error text, for logs
        bool timedOut = false;  // Unavailable because the time given ran out
    };

    using Handler = std::function<void(const Verdict&)>;

    struct Question {
        std::string busName;  // the subject
        std::string action;
        // Facts for rules (action.lookup); polkit takes them only from callers of uid 0.
        std::map<std::string, std::string> details;
        bool interactive = false;
        std::string cancellationId;  // for a check that may prompt; unique per check
    };

    // One check in flight; destroying it forgets the check (its handler then never runs).
    class Check {
      public:
        Check();
        Check(Check&& other) noexcept;
        Check& operator=(Check&& other) noexcept;
        Check(const Check&) = delete;
        Check& operator=(const Check&) = delete;
        ~Check();
        explicit operator bool() const { return static_cast<bool>(state_); }

        struct State;

      private:
        friend class PolkitAuthority;
        std::unique_ptr<State> state_;
    };

    // Asks over bus, which must outlive every check.
    explicit PolkitAuthority(sd_bus* bus) : bus_(bus) {}

    // Asks question; handler runs later, once. When the call cannot even be sent it runs
    // before this returns (Unavailable) and the Check is empty.
    Check check(const Question& question, Handler handler) const;
    // Ends the check that carries cancellationId in polkitd (CancelCheckAuthorization, no
    // reply awaited).
    void cancel(const std::string& cancellationId) const;

  private:
    sd_bus* bus_;
};
