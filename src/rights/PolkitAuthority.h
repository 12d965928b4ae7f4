// polkit's answer for one caller of the bus and one action: CheckAuthorization on
// org.freedesktop.PolicyKit1, sent without waiting, the subject the caller's unique bus name
// (polkitd resolves it to the process, its user and its session, and finds the caller's
// authentication agent for a prompt).
//
// An answer that never comes counts as no polkit: the call is given a bound of its own
// (kCheckTimeout, or kInteractiveTimeout while a person may be typing a password).
//
// Threading: the connection's thread; the handler runs there, from the run loop.
#pragma once

#include <chrono>
#include <functional>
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
    static constexpr std::chrono::seconds kCheckTimeout{25};
    static constexpr std::chrono::minutes kInteractiveTimeout{5};

    enum class Outcome {
        Granted,
        Refused,
        // polkit would ask the user, but the call did not allow interaction.
        NeedsInteraction,
        // Nobody answered: polkitd not installed, not running, or too slow.
        Unavailable,
    };

    struct Verdict {
        Outcome outcome = Outcome::Unavailable;
        std::string detail;  // polkit's or the bus's error text, for logs
    };

    using Handler = std::function<void(const Verdict&)>;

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

    // Asks whether the caller at busName may perform actionId, with a prompt allowed when
    // interactive. handler runs later, once; when the call cannot even be sent it runs
    // before this returns (Unavailable) and the Check is empty.
    Check check(const std::string& busName, std::string_view actionId, bool interactive,
                Handler handler) const;

  private:
    sd_bus* bus_;
};
