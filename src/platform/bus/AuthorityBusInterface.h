// The bus form of the daemon's authority object, shared by the service and its clients: a
// client that holds an authorization asks it to extend the authorization by a right; the
// daemon asks polkit for the caller and records the grant (see Authority.h).
//
//   extendRights(form: ay, rightName: s, flags: i) -> ()
//     flags: bit 0 (kAuthorizationFlagInteractionAllowed) allows a password prompt, if the
//     call also carries the allow-interactive-authorization flag.
//     Errors: AccessDenied (refused, in words), InteractiveAuthorizationRequired (a prompt
//     was needed and not allowed), InvalidArgs (not a form, not a right the authority
//     grants), LimitsExceeded (another check of the caller's is waiting).
#pragma once

#include <string_view>
#include <vector>

#include "platform/bus/BusValues.h"

inline constexpr std::string_view kAuthorityObjectPath = "/com/zentu/pro/deploy/Authority";
inline constexpr std::string_view kAuthorityInterface = "com.zentu.pro.deploy.Authority";

namespace authority {

inline constexpr std::size_t kMaxFormLength = 4096;
inline constexpr std::size_t kMaxRightNameLength = 255;

inline const std::vector<bus::MethodSpec>& methods() {
    static const std::vector<bus::MethodSpec> table = {
        {"extendRights",
         {{"form", bus::Kind::Bytes, kMaxFormLength},
          {"rightName", bus::Kind::String, kMaxRightNameLength},
          {"flags", bus::Kind::Int32}},
         {}},
    };
    return table;
}

inline const bus::MethodSpec& extendRightsMethod() {
    return methods().front();
}

}  // namespace authority
