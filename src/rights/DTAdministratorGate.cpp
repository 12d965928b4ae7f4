#include "rights/DTAdministratorGate.h"

#include <memory>
#include <utility>

namespace {

using Outcome = PolkitAuthority::Outcome;

BusError refusalFor(const PolkitAuthority::Verdict& verdict, std::string_view actionId,
                    const std::string& operation) {
    const std::string action(actionId);
    switch (verdict.outcome) {
        case Outcome::Granted:
            break;
        case Outcome::Unavailable:
            return {std::string(kBusErrorAccessDenied),
                    "polkit is not running: only root may " + operation};
        case Outcome::NeedsInteraction:
            return {std::string(PolkitAuthority::kInteractiveAuthorizationRequired),
                    operation + " needs authentication for \"" + action +
                        "\", and the call did not allow a password prompt"};
        case Outcome::Refused:
            return {std::string(kBusErrorAccessDenied),
                    "polkit refused \"" + action + "\": not allowed to " + operation +
                        (verdict.detail.empty() ? "" : " (" + verdict.detail + ")")};
    }
    return {};
}

}  // namespace

DTAdministratorGate::DTAdministratorGate(BusConnection& connection, std::size_t maxChecks)
    : polkit_(connection.bus()), maxChecks_(maxChecks) {}

void DTAdministratorGate::authorize(const IncomingCall& call, std::string_view actionId,
                                    std::string operation, bool interactive, Handler handler) {
    Decision decision;
    decision.caller = call.callerCredentials();
    if (!decision.caller.uid) {
        decision.refusal = {std::string(kBusErrorAccessDenied),
                            "the bus cannot tell who is calling: not allowed to " + operation};
        handler(decision);
        return;
    }
    if (*decision.caller.uid == 0) {
        decision.allowed = true;
        decision.outcome = Outcome::Granted;
        handler(decision);
        return;
    }
    const std::string name = decision.caller.busName;
    const uid_t user = *decision.caller.uid;
    const char* full = nullptr;
    if (checks_.contains(name)) {
        full = "another check for this caller is waiting for polkit";
    } else if (perUser_[user] >= kMaxChecksPerUser) {
        full = "too many checks of this user are waiting for polkit";
    } else if (checks_.size() >= maxChecks_) {
        full = "too many checks are waiting for polkit";
    }
    if (full != nullptr) {
        decision.outcome = Outcome::Refused;
        decision.refusal = {std::string(kBusErrorLimitsExceeded), full};
        if (perUser_[user] == 0) {
            perUser_.erase(user);
        }
        handler(decision);
        return;
    }
    const std::string action(actionId);
    auto shared = std::make_shared<Handler>(std::move(handler));
    auto check = polkit_.check(
        name, action, interactive,
        [this, name, action, operation, decision, shared](const PolkitAuthority::Verdict& verdict) {
            Decision answer = decision;
            answer.outcome = verdict.outcome;
            answer.allowed = verdict.outcome == Outcome::Granted;
            if (!answer.allowed) {
                answer.refusal = refusalFor(verdict, action, operation);
            }
            const Handler run = std::move(*shared);
            forget(name);  // ends the check; nothing of it is used after this
            if (run) {
                run(answer);
            }
        });
    if (check) {
        checks_.emplace(name, Waiting{std::move(check), user});
        ++perUser_[user];
    }
}

void DTAdministratorGate::callerLeft(const std::string& busName) {
    forget(busName);
}

void DTAdministratorGate::forget(const std::string& busName) {
    const auto it = checks_.find(busName);
    if (it == checks_.end()) {
        return;
    }
    if (const auto count = perUser_.find(it->second.user);
        count != perUser_.end() && --count->second == 0) {
        perUser_.erase(count);
    }
    checks_.erase(it);
}
