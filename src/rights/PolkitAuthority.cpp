/*
 * Puts authorization questions to polkit over sd-bus without blocking and turns the replies into
 * verdicts. check builds and sends the call; sd-bus later hands the reply to onReply, which has
 * verdictOf classify it and then runs the handler. The returned Check owns the pending call, so
 * its lifetime decides whether the handler can still run. cancel is separate: it tells polkitd to
 * stop, while the local Check remains until its owner drops it.
 */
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

// These names are also in kAbsentErrors, so timedOut is set only together with Unavailable.
bool isTimeout(std::string_view name) {
    return name == "org.freedesktop.DBus.Error.NoReply" ||
           name == "org.freedesktop.DBus.Error.Timeout" ||
           name == "org.freedesktop.DBus.Error.TimedOut";
}

// Whether the reply's details (a{ss}) hold key with the value "true" (or "1").
bool detailSet(sd_bus_message* reply, std::string_view key) {
    // Reads from the message's current position, so the two booleans before the details must have
    // been read already.
    if (sd_bus_message_enter_container(reply, SD_BUS_TYPE_ARRAY, "{ss}") <= 0) {
        return false;
    }
    bool set = false;
    const char* name = nullptr;
    const char* value = nullptr;
    while (sd_bus_message_read(reply, "{ss}", &name, &value) > 0) {
        if (key == name && (std::strcmp(value, "true") == 0 || std::strcmp(value, "1") == 0)) {
            set = true;
        }
    }
    return set;
}

PolkitAuthority::Verdict verdictOf(sd_bus_message* reply, bool interactive) {
    using Outcome = PolkitAuthority::Outcome;
    if (const sd_bus_error* error = sd_bus_message_get_error(reply)) {
        const std::string_view name = error->name != nullptr ? error->name : "";
        const std::string detail =
            std::string(name) + ": " + (error->message ? error->message : "");
        const char* sender = sd_bus_message_get_sender(reply);
        // The sender tells the bus's own limit from one that polkitd reports: the first means the
        // question never reached polkit and can be repeated, the second falls through to Refused.
        if (name == "org.freedesktop.DBus.Error.LimitsExceeded" && sender != nullptr &&
            std::strcmp(sender, "org.freedesktop.DBus") == 0) {
            return {Outcome::TryLater, detail, false};
        }
        return {isAbsent(name) ? Outcome::Unavailable : Outcome::Refused, detail, isTimeout(name)};
    }
    // sd-bus writes a boolean as an int, so these cannot be declared bool.
    int authorized = 0;
    int challenge = 0;
    if (sd_bus_message_enter_container(reply, SD_BUS_TYPE_STRUCT, "bba{ss}") <= 0 ||
        sd_bus_message_read(reply, "bb", &authorized, &challenge) < 0) {
        return {Outcome::Refused, "polkit's answer cannot be read", false};
    }
    if (authorized != 0) {
        return {Outcome::Granted, {}, false};
    }
    // Looked at before challenge, so that a dismissal is reported as such even when the challenge
    // flag is also set.
    if (detailSet(reply, "polkit.dismissed")) {
        return {Outcome::Dismissed, "the authentication was dismissed", false};
    }
    // The same flag has two meanings: without a prompt it says that authenticating could help,
    // with one it says that the prompt did not lead to an authorization.
    if (challenge != 0) {
        return interactive ? PolkitAuthority::Verdict{Outcome::Refused,
                                                      "authentication was not completed", false}
                           : PolkitAuthority::Verdict{Outcome::NeedsInteraction,
                                                      "authentication is required", false};
    }
    return {Outcome::Refused, "not authorized", false};
}

// sd-bus takes its timeout in microseconds: 10 seconds become 10000000, 5 minutes 300000000.
std::uint64_t microseconds(std::chrono::seconds bound) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(bound).count());
}

}  // namespace

// sd-bus keeps a raw pointer to this object, so it lives on the heap: moving a Check moves the
// unique_ptr and leaves the address as it was.
struct PolkitAuthority::Check::State {
    sd_bus_slot* slot = nullptr;
    Handler handler;
    bool interactive = false;

    // Releasing the slot withdraws the callback, so a late reply finds nothing to call.
    ~State() { sd_bus_slot_unref(slot); }

    static int onReply(sd_bus_message* m, void* userdata, sd_bus_error*) {
        auto* state = static_cast<State*>(userdata);
        // The handler may destroy the Check, and this state with it.
        Handler handler = std::move(state->handler);
        // Worked out before the handler runs, since state may be gone afterwards.
        const Verdict verdict = verdictOf(m, state->interactive);
        if (handler) {
            handler(verdict);
        }
        return 0;
    }
};

// Defaulted here because State is incomplete in the header, and unique_ptr needs the whole type to
// delete it.
PolkitAuthority::Check::Check() = default;
PolkitAuthority::Check::Check(Check&& other) noexcept = default;
PolkitAuthority::Check& PolkitAuthority::Check::operator=(Check&& other) noexcept = default;
PolkitAuthority::Check::~Check() = default;

PolkitAuthority::Check PolkitAuthority::check(const Question& question, Handler handler) const {
    const std::string service(kServiceName);
    const std::string path(kObjectPath);
    const std::string interface(kInterface);
    sd_bus_message* raw = nullptr;
    // Each later step runs only while r is not negative, so the first failure skips the rest and
    // still reaches the single cleanup below.
    int r = sd_bus_message_new_method_call(bus_, &raw, service.c_str(), path.c_str(),
                                           interface.c_str(), "CheckAuthorization");
    if (r >= 0) {
        // The subject is a kind and a dictionary with one entry, name, that holds the bus name;
        // the action follows it.
        r = sd_bus_message_append(raw, "(sa{sv})s", "system-bus-name", 1, "name", "s",
                                  question.busName.c_str(), question.action.c_str());
    }
    if (r >= 0) {
        r = sd_bus_message_open_container(raw, SD_BUS_TYPE_ARRAY, "{ss}");
    }
    for (auto it = question.details.begin(); r >= 0 && it != question.details.end(); ++it) {
        r = sd_bus_message_append(raw, "{ss}", it->first.c_str(), it->second.c_str());
    }
    if (r >= 0) {
        r = sd_bus_message_close_container(raw);
    }
    if (r >= 0) {
        r = sd_bus_message_append(raw, "us", question.interactive ? kAllowUserInteraction : 0u,
                                  question.cancellationId.c_str());
    }
    Check check;
    if (r >= 0) {
        check.state_ = std::make_unique<Check::State>();
        check.state_->handler = std::move(handler);
        check.state_->interactive = question.interactive;
        const auto bound = question.interactive
                               ? microseconds(std::chrono::duration_cast<std::chrono::seconds>(
                                     kInteractiveTimeout))
                               : microseconds(kCheckTimeout);
        r = sd_bus_call_async(bus_, &check.state_->slot, raw, &Check::State::onReply,
                              check.state_.get(), bound);
        if (r < 0) {
            // Takes the handler back before the state goes, so that the failure can be reported
            // below and the returned Check is empty.
            handler = std::move(check.state_->handler);
            check.state_.reset();
        }
    }
    sd_bus_message_unref(raw);
    if (r < 0 && handler) {
        handler(Verdict{Outcome::Unavailable,
                        std::string("cannot ask polkit: ") + std::strerror(-r), false});
    }
    return check;
}

void PolkitAuthority::cancel(const std::string& cancellationId) const {
    // A check sent without an id cannot be named to polkitd.
    if (cancellationId.empty()) {
        return;
    }
    const std::string service(kServiceName);
    const std::string path(kObjectPath);
    const std::string interface(kInterface);
    sd_bus_message* raw = nullptr;
    int r = sd_bus_message_new_method_call(bus_, &raw, service.c_str(), path.c_str(),
                                           interface.c_str(), "CancelCheckAuthorization");
    if (r >= 0) {
        r = sd_bus_message_append(raw, "s", cancellationId.c_str());
    }
    // No reply is awaited, so that nothing counts against the connection's pending replies.
    if (r >= 0) {
        r = sd_bus_message_set_expect_reply(raw, 0);
    }
    if (r >= 0) {
        sd_bus_send(bus_, raw, nullptr);
    }
    sd_bus_message_unref(raw);
}
