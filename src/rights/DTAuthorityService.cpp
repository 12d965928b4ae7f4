/*
 * Answers a bus caller that wants a right added to an authorization it already holds. extendRights
 * checks the arguments, then who is calling, then that the caller holds the form, and only then
 * puts the question to the gate, which may answer at once or after polkit has replied. The outcome
 * comes back in a handler that records the grant, writes the audit entry and completes the
 * deferred reply, using the identity and holder read before the question.
 */
#include "rights/DTAuthorityService.h"

#include <syslog.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>

#include "platform/base/AuditTrail.h"
#include "rights/DTAdministratorActions.h"
#include "rights/XNTAdminRights.h"

namespace {

constexpr std::string_view kOperation = "extendRights";

// The rights a form may hold: the two of the product and the actions of the operations that
// take a form.
bool isGrantable(std::string_view right) {
    return right == kXNTAdminRightsName || right == kXNTConfigRightsName || isFormAction(right);
}

audit::Caller auditCaller(const CallerCredentials& credentials) {
    return {credentials.uid, credentials.pid, credentials.busName};
}

void recordOutcome(const CallerCredentials& caller, const std::string& right, bool granted,
                   const std::string& why) {
    // Tests whether a uid is known, not its value: uid 0 gives "uid 0", a missing one "an unknown
    // caller". The reason appears in refusals only, as in "right R refused to uid 1000: W".
    const std::string who = caller.uid ? "uid " + std::to_string(*caller.uid) : "an unknown caller";
    audit::record(granted ? audit::kRightGranted : audit::kRightRefused,
                  granted ? LOG_NOTICE : LOG_WARNING,
                  granted ? "right " + right + " granted to " + who
                          : "right " + right + " refused to " + who + ": " + why,
                  auditCaller(caller), kOperation, right, granted ? "granted" : "refused");
}

}  // namespace

DTAuthorityService::DTAuthorityService(BusConnection& connection, DTAdministratorGate& gate,
                                       const Authority& authority)
    : connection_(connection), gate_(gate), authority_(authority) {}

// The handler captures this, so the returned export must be dropped before the service is
// destroyed.
BusConnection::Export DTAuthorityService::publish() {
    using authority::AuthorityInterface;
    return connection_.serve<AuthorityInterface>(
        std::string(kAuthorityObjectPath),
        bus::Handlers{
            [this](AuthorityInterface::extendRights, const IncomingCall& call,
                   const plist::Data& form, const std::string& right,
                   std::uint32_t flags) { return extendRights(call, form, right, flags); }},
        {.knowCallersFirst = true});
}

bus::Reply<authority::AuthorityInterface::extendRights> DTAuthorityService::extendRights(
    const IncomingCall& call, const plist::Data& formData, const std::string& right,
    std::uint32_t flags) {
    const auto& bytes = formData.bytes;
    // Only the exact length passes: a longer form is refused, not cut.
    if (bytes.size() != kAuthorizationExternalFormLength) {
        return BusError{std::string(kBusErrorInvalidArgs), "not an authorization's external form"};
    }
    // The right is used below, unchanged, as the polkit action name, so this test bounds what a
    // client can have polkit asked. Both argument checks return before the caller is looked up and
    // write no audit entry.
    if (!isGrantable(right)) {
        return BusError{std::string(kBusErrorInvalidArgs),
                        "\"" + right + "\" is not a right this authority grants"};
    }
    AuthorizationExternalForm form{};
    std::copy_n(bytes.begin(), form.size(), form.begin());

    const CallerCredentials caller = call.callerCredentials();
    if (!caller.uid) {
        recordOutcome(caller, right, false, "the bus cannot tell who is calling");
        return BusError{std::string(kBusErrorAccessDenied),
                        "the bus cannot tell who is calling: no right is granted"};
    }
    Error error;
    const auto identity = authority_.heldBy(form, *caller.uid, &error);
    if (!identity) {
        recordOutcome(caller, right, false, "the caller does not hold that authorization");
        return BusError{std::string(kBusErrorAccessDenied),
                        "the caller does not hold that authorization"};
    }
    // The grant is bound to the process that asks, the holder: it dies with it.
    if (!caller.pid || !caller.startTime) {
        recordOutcome(caller, right, false, "the bus cannot tell which process is calling");
        return BusError{std::string(kBusErrorAccessDenied),
                        "the bus cannot tell which process is calling: no right is granted"};
    }
    // A pid can be reused after its process ends; the start time tells the two processes apart, so
    // both are needed.
    const AuthorizationHolder holder{*caller.pid, *caller.startTime};
    // The request's flag and the bus message's own permission must both be there. With the flag
    // set but the message not allowing a prompt, interactive is false, and a right that needs a
    // password is refused instead of asked for.
    const bool interactive = (flags & kAuthorizationFlagInteractionAllowed) != 0 &&
                             call.allowsInteractiveAuthorization();
    // Made before the gate is asked, because the handler may run inside authorize, as it does for
    // uid 0. std::function copies its target, so the copies share one reply.
    auto reply =
        std::make_shared<bus::LaterReply<authority::AuthorityInterface::extendRights>>(call);
    DTAdministratorGate::Request request{
        right, "obtain the right \"" + right + "\"", {}, interactive};
    gate_.authorize(call, std::move(request),
                    // The authority outlives the gate's checks; this object may not.
                    [&authority = authority_, reply, form, identity = *identity, holder,
                     right](const DTAdministratorGate::Decision& decision) {
                        if (!decision.allowed) {
                            recordOutcome(decision.caller, right, false, decision.refusal.message);
                            reply->fail(decision.refusal);
                            return;
                        }
                        Error recordError;
                        // A prompt can stay open for minutes, and the authorization may change
                        // meanwhile. Passing the identity seen before the question lets such a
                        // change surface here as ESTALE.
                        if (!authority.recordGrant(form, identity, holder, right, &recordError)) {
                            const std::string why =
                                recordError.code == ESTALE
                                    ? "the authorization changed while polkit was asked"
                                    : "the grant cannot be recorded (" + recordError.describe() +
                                          ")";
                            recordOutcome(decision.caller, right, false, why);
                            reply->fail(BusError{std::string(kBusErrorAccessDenied), why});
                            return;
                        }
                        recordOutcome(decision.caller, right, true, {});
                        reply->send();
                    });
    return DeferredReply{};
}
