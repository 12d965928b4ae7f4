// The client's half of obtaining a right: asks the daemon's authority object on the system
// bus (AuthorityBusInterface.h) to extend an authorization this process holds. The daemon
// asks polkit for this process and records the grant as root.
//
// A call that allows a password prompt carries the allow-interactive-authorization flag
// and waits as long as the daemon lets polkit take (a person typing); otherwise the bus's
// usual bound.
//
// Threading: blocking; any thread (it opens a connection of its own).
#pragma once

#include <optional>
#include <string_view>

#include "rights/Authorization.h"
#include "platform/base/Error.h"

// The domain of a refusal: code EPERM, the daemon's sentence under
// "NSLocalizedDescription", the bus error's name under "BusErrorName".
inline constexpr std::string_view XNTRightsErrorDomain = "com.zentu.pro.deploy.Authority";

// Nothing once the daemon has recorded the grant; the refusal or failure otherwise.
std::optional<Error> requestRightsFromDaemon(const AuthorizationExternalForm& form,
                                             std::string_view rightName, bool interactive);
