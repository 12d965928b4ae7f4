/*
 * Carries one extendRights call to the daemon over a connection opened for that call, and turns
 * the outcome into nothing or an Error. The interactive flag steers three things that must agree:
 * the permission set on the connection, the length of the wait and the flags the daemon receives.
 * Failures to connect and failures of the call both leave through refusal(), so they share one
 * domain.
 */
#include "rights/XNTRightsRequest.h"

#include <cerrno>
#include <chrono>
#include <string>

#include "platform/bus/AuthorityBusInterface.h"
#include "platform/bus/BusConnection.h"
#include "platform/bus/DeployToolBusInterface.h"
#include "rights/Authority.h"
#include "rights/PolkitAuthority.h"

namespace {

// The bus name is added only when there is one, so an Error without "BusErrorName" did not come
// from a named bus error.
Error refusal(std::int64_t code, const std::string& name, const std::string& message) {
    Error e;
    e.domain = std::string(XNTRightsErrorDomain);
    e.code = code;
    e.userInfo.emplace("NSLocalizedDescription", plist::Value(message));
    if (!name.empty()) {
        e.userInfo.emplace("BusErrorName", plist::Value(name));
    }
    return e;
}

}  // namespace

std::optional<Error> requestRightsFromDaemon(const AuthorizationExternalForm& form,
                                             std::string_view rightName, bool interactive) {
    using authority::AuthorityInterface;
    Error openError;
    const auto connection = BusConnection::openSystemForCalls(&openError);
    if (!connection) {
        return refusal(openError.code, {}, "the system bus cannot be reached");
    }
    connection->setAllowsInteractiveAuthorization(interactive);
    // Longer than the daemon's own bound on polkit, so that its answer is the one seen.
    connection->setCallTimeout(std::chrono::microseconds(
        interactive ? PolkitAuthority::kInteractiveTimeout + std::chrono::seconds(5)
                    : PolkitAuthority::kCheckTimeout + std::chrono::seconds(5)));
    const std::uint32_t flags = interactive ? kAuthorizationFlagInteractionAllowed : 0;
    const auto granted = connection->call<AuthorityInterface::extendRights>(
        RemoteReference{std::string(kDeployToolServiceName), std::string(kAuthorityObjectPath)},
        plist::Data{std::vector<std::uint8_t>(form.begin(), form.end())}, std::string(rightName),
        flags);
    if (granted) {
        return std::nullopt;
    }
    // A refusal in the daemon's words; a failure here keeps its errno.
    const std::string name = bus::errorName(granted.error());
    const std::string message = bus::errorMessage(granted.error());
    // An empty name marks a failure without a bus error: its code is kept, with a fixed sentence.
    // A named error becomes EPERM, whatever its code, with its own message.
    return refusal(name.empty() ? granted.error().code : EPERM, name,
                   name.empty() ? "the daemon cannot be asked" : message);
}
