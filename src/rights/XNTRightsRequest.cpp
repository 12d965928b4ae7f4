#include "rights/XNTRightsRequest.h"

#include <systemd/sd-bus.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "rights/Authority.h"
#include "rights/PolkitAuthority.h"
#include "platform/bus/AuthorityBusInterface.h"
#include "platform/bus/DeployToolBusInterface.h"

namespace {

Error refusal(int code, const std::string& name, const std::string& message) {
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
    sd_bus* bus = nullptr;
    int r = sd_bus_open_system(&bus);
    if (r < 0) {
        return refusal(-r, {}, "the system bus cannot be reached");
    }
    const std::string service(kDeployToolServiceName);
    const std::string path(kAuthorityObjectPath);
    const std::string interface(kAuthorityInterface);
    const std::string right(rightName);
    sd_bus_message* request = nullptr;
    r = sd_bus_message_new_method_call(bus, &request, service.c_str(), path.c_str(),
                                       interface.c_str(), "extendRights");
    if (r >= 0) {
        r = sd_bus_message_append_array(request, 'y', form.data(), form.size());
    }
    if (r >= 0) {
        r = sd_bus_message_append(
            request, "si", right.c_str(),
            interactive ? static_cast<int>(kAuthorizationFlagInteractionAllowed) : 0);
    }
    if (r >= 0) {
        r = sd_bus_message_set_allow_interactive_authorization(request, interactive ? 1 : 0);
    }
    sd_bus_error busError = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    if (r >= 0) {
        // Longer than the daemon's own bound on polkit, so that its answer is the one seen.
        const auto bound = interactive
                               ? PolkitAuthority::kInteractiveTimeout + std::chrono::seconds(5)
                               : PolkitAuthority::kCheckTimeout + std::chrono::seconds(5);
        r = sd_bus_call(bus, request, std::chrono::microseconds(bound).count(), &busError, &reply);
    }
    std::optional<Error> refused;
    if (r < 0) {
        const std::string name = busError.name != nullptr ? busError.name : "";
        const std::string message =
            busError.message != nullptr ? busError.message : "the daemon cannot be asked";
        refused = refusal(sd_bus_error_is_set(&busError) ? EPERM : -r, name, message);
    }
    sd_bus_error_free(&busError);
    sd_bus_message_unref(reply);
    sd_bus_message_unref(request);
    sd_bus_flush_close_unref(bus);
    return refused;
}
