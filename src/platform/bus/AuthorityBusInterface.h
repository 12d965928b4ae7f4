// The bus form of the daemon's authority object, shared by the service and its clients: a
// client that holds an authorization asks it to extend the authorization by a right; the
// daemon asks polkit for the caller and records the grant (see Authority.h).
//
//   extendRights(form: ay, rightName: s, flags: u) -> ()
//     flags: bit 0 (kAuthorizationFlagInteractionAllowed) allows a password prompt, if the
//     call also carries the allow-interactive-authorization flag.
//     Errors: AccessDenied (refused, in words), InteractiveAuthorizationRequired (a prompt
//     was needed and not allowed), InvalidArgs (not a form, not a right the authority
//     grants), LimitsExceeded (another check of the caller's is waiting).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/PlistValue.h"
#include "platform/bus/BusInterface.h"

inline constexpr std::string_view kAuthorityObjectPath = "/com/zentu/pro/deploy/Authority";

namespace authority {

inline constexpr std::size_t kMaxFormLength = 4096;
inline constexpr std::size_t kMaxRightNameLength = 255;

struct AuthorityInterface {
    static constexpr std::string_view name = "com.zentu.pro.deploy.Authority";

    using extendRights =
        bus::Method<AuthorityInterface, "extendRights",
                    bus::In<bus::Arg<"form", plist::Data, kMaxFormLength>,
                            bus::Arg<"rightName", std::string, kMaxRightNameLength>,
                            bus::Arg<"flags", std::uint32_t>>,
                    bus::Out<>>;
    using Methods = bus::Methods<extendRights>;
};

}  // namespace authority

inline constexpr std::string_view kAuthorityInterface = authority::AuthorityInterface::name;
