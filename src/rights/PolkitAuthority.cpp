#include "rights/PolkitAuthority.h"

#include <systemd/sd-bus.h>

#include <array>
#include <cstring>
#include <utility>

namespace {

// polkit's CheckAuthorizationFlags: AllowUserInteraction.
constexpr std::uint32_t kAllowUserInteraction = 1;

// Errors that mean nobody is there to answer; polkit's own errors are refusals.
constexpr std::array<std::string_view, 7> kAbsentErrors = {
    "org.freedesktop.DBus.Error.ServiceUnknown", "org.freedesktop.DBus.Error.NameHasNoOwner",
    "org.freedesktop.DBus.Error.NoReply",        "org.freedesktop.DBus.Error.Timeout",
    "org.freedesktop.DBus.Error.TimedOut",       "org.freedesktop.DBus.Error.Disconnected",
    "org.freedesktop.DBus.Error.NoServer",
};

bool isAbsent(std::string_view name) {
    for (const auto absent : kAbsentErrors) {
        if (name == absent) {
            return true;
        }
    }
    return name.starts_with("org.freedesktop.DBus.Error.Spawn.");
}

PolkitAuthority::Verdict verdictOf(sd_bus_message* reply, bool interactive) {
    using Outcome = PolkitAuthority::Outcome;
    if (const sd_bus_error* error = sd_bus_message_get_error(reply)) {
        const std::string_view name = error->name != nullptr ? error->name : "";
        const std::string detail =
            std::string(name) + ": " + (error->message ? error->message : "");
        return {isAbsent(name) ? Outcome::Unavailable : Outcome::Refused, detail};
    }
    int authorized = 0;
    int challenge = 0;
    if (sd_bus_message_enter_container(reply, SD_BUS_TYPE_STRUCT, "bba{ss}") <= 0 ||
        sd_bus_message_read(reply, "bb", &authorized, &challenge) < 0) {
        return {Outcome::Refused, "polkit's answer cannot be read"};
    }
    if (authorized != 0) {
        return {Outcome::Granted, {}};
    }
    if (challenge != 0) {
        return interactive
                   ? PolkitAuthority::Verdict{Outcome::Refused, "authentication was not completed"}
                   : PolkitAuthority::Verdict{Outcome::NeedsInteraction,
                                              "authentication is required"};
    }
    return {Outcome::Refused, "not authorized"};
}

}  // namespace

struct PolkitAuthority::Check::State {
    sd_bus_slot* slot = nullptr;
    Handler handler;
    bool interactive = false;

    ~State() { sd_bus_slot_unref(slot); }

    static int onReply(sd_bus_message* m, void* userdata, sd_bus_error*) {
        auto* state = static_cast<State*>(userdata);
        // The handler may destroy the Check, and this state with it.
        Handler handler = std::move(state->handler);
        const Verdict verdict = verdictOf(m, state->interactive);
        if (handler) {
            handler(verdict);
        }
        return 0;
    }
};

PolkitAuthority::Check::Check() = default;
PolkitAuthority::Check::Check(Check&& other) noexcept = default;
PolkitAuthority::Check& PolkitAuthority::Check::operator=(Check&& other) noexcept = default;
PolkitAuthority::Check::~Check() = default;

PolkitAuthority::Check PolkitAuthority::check(const std::string& busName, std::string_view actionId,
                                              bool interactive, Handler handler) const {
    const std::string service(kServiceName);
    const std::string path(kObjectPath);
    const std::string interface(kInterface);
    const std::string action(actionId);
    sd_bus_message* raw = nullptr;
    int r = sd_bus_message_new_method_call(bus_, &raw, service.c_str(), path.c_str(),
                                           interface.c_str(), "CheckAuthorization");
    if (r >= 0) {
        r = sd_bus_message_append(raw, "(sa{sv})sa{ss}us", "system-bus-name", 1, "name", "s",
                                  busName.c_str(), action.c_str(), 0,
                                  interactive ? kAllowUserInteraction : 0u, "");
    }
    Check check;
    if (r >= 0) {
        check.state_ = std::make_unique<Check::State>();
        check.state_->handler = std::move(handler);
        check.state_->interactive = interactive;
        const auto bound = interactive ? std::chrono::duration_cast<std::chrono::microseconds>(
                                             std::chrono::duration<double>(kInteractiveTimeout))
                                       : std::chrono::duration_cast<std::chrono::microseconds>(
                                             std::chrono::duration<double>(kCheckTimeout));
        r = sd_bus_call_async(bus_, &check.state_->slot, raw, &Check::State::onReply,
                              check.state_.get(), static_cast<std::uint64_t>(bound.count()));
        if (r < 0) {
            handler = std::move(check.state_->handler);
            check.state_.reset();
        }
    }
    sd_bus_message_unref(raw);
    if (r < 0 && handler) {
        handler(
            Verdict{Outcome::Unavailable, std::string("cannot ask polkit: ") + std::strerror(-r)});
    }
    return check;
}
