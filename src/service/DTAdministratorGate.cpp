/*
 * Decides whether a bus caller may do an operation and hands the Decision to a handler. Unknown
 * callers, root and callers over the limits are answered before authorize() returns; the others
 * are answered from polkit's verdict. checks_ holds the waiting checks by bus name, which allows
 * one per caller and lets callerLeft() end it.
 */
#include "service/DTAdministratorGate.h"

#include <memory>
#include <utility>

namespace {

using Outcome = PolkitAuthority::Outcome;

// operation has to be a verb phrase, because it is set after "only root may" and "not allowed to".
// Granted leaves the switch and gives an empty error.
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
                    "polkit refused \"" + action + "\": not allowed to " + operation};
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
    // With maxChecks_ at 2 and two other callers waiting, a third is refused at once; so is a
    // second request of a caller already waiting, whatever room is left.
    if (checks_.contains(name) || checks_.size() >= maxChecks_) {
        decision.outcome = Outcome::Refused;
        decision.refusal = {std::string(kBusErrorLimitsExceeded),
                            checks_.contains(name)
                                ? "another check for this caller is waiting for polkit"
                                : "too many checks are waiting for polkit"};
        handler(decision);
        return;
    }
    const std::string action(actionId);
    // Held through a pointer because the lambda is not mutable: its captures are const, yet the
    // handler behind the pointer can still be moved out.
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
            // Moved to a local first, because erasing the check may destroy the lambda along with
            // its captures.
            const Handler run = std::move(*shared);
            checks_.erase(name);  // ends the check; nothing of it is used after this
            if (run) {
                run(answer);
            }
        });
    if (check) {
        checks_.emplace(name, std::move(check));
    }
}

void DTAdministratorGate::callerLeft(const std::string& busName) {
    checks_.erase(busName);
}
