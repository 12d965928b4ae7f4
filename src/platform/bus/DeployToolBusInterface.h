// The bus form of the deploy tool's remote protocol, shared by the service and its
// clients: names, paths, and each method's arguments and results with their names and
// length bounds (see BusValues.h for how each kind is carried). It is the one description
// of the three interfaces: the service and the clients serve and call from it, exported
// objects answer Introspect from it, and the interface files in packaging/ are made from it.
//
// Observers and callback proxies live in the clients: a client exports them on its own
// connection and passes their object paths; the receiver pairs a path with the caller's
// unique name (IncomingCall::callerObject), so a client can only name its own objects.
//
// Every argument that is kept or used as a path, a name or a form has a length bound; a
// call with a longer one gets InvalidArgs and does nothing.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "platform/bus/BusValues.h"

inline constexpr std::string_view kDeployToolServiceName = "com.zentu.pro.deploy";
inline constexpr std::string_view kDeployToolObjectPath = "/com/zentu/pro/deploy";
inline constexpr std::string_view kDeployToolInterface = "com.zentu.pro.deploy.IDeployTool";
inline constexpr std::string_view kDeployToolObserverInterface =
    "com.zentu.pro.deploy.IDeployToolObserver";
inline constexpr std::string_view kDeployToolCallbackProxyInterface =
    "com.zentu.pro.deploy.IDeployToolCallbackProxy";

namespace deploytool {

using bus::Kind;

// A file-system path, without the terminating NUL that PATH_MAX counts.
inline constexpr std::size_t kMaxPathLength = PATH_MAX - 1;
// An object path naming an observer or a callback proxy.
inline constexpr std::size_t kMaxObjectPathLength = 255;
// A bundle identifier.
inline constexpr std::size_t kMaxNameLength = 255;
// An external authorization form (32 bytes from a well-formed client).
inline constexpr std::size_t kMaxFormLength = 4096;

// The IDeployTool methods in protocol order. Results that may be nil are optional kinds.
inline const std::vector<bus::MethodSpec>& methods() {
    static const bus::ArgumentSpec form{"form", Kind::Bytes, kMaxFormLength};
    static const bus::ArgumentSpec pid{"pid", Kind::Int32};
    const auto path = [](std::string_view name) {
        return bus::ArgumentSpec{name, Kind::String, kMaxPathLength};
    };
    const auto object = [](std::string_view name) {
        return bus::ArgumentSpec{name, Kind::Object, kMaxObjectPathLength};
    };
    const auto result = [](std::string_view name, Kind kind) {
        return bus::ArgumentSpec{name, kind};
    };
    static const std::vector<bus::MethodSpec> table = {
        {"isBusy", {}, {result("busy", Kind::Bool)}},
        {"install",
         {form, {"esMode", Kind::Bool}, path("mainBundlePath"), pid},
         {result("started", Kind::Bool)}},
        {"uninstall", {form, pid}, {result("started", Kind::Bool)}},
        // nil without rights
        {"makeAutorunList", {form}, {result("programs", Kind::OptionalStringList)}},
        {"addObserver", {object("observer")}, {}},
        {"removeObserver", {object("observer")}, {}},
        {"mainBundlePath", {}, {result("path", Kind::OptionalString)}},
        {"setMainBundlePath", {path("path")}, {}},
        {"setActiveUserHomeDirectory", {path("path")}, {}},
        {"deployedVersion", {}, {result("version", Kind::OptionalVersion)}},
        {"postInstallCommand", {}, {result("command", Kind::OptionalString)}},
        {"publicConfigDSocketPath", {}, {result("path", Kind::OptionalString)}},
        {"adminConfigDSocketPath", {}, {result("path", Kind::OptionalString)}},
        {"isKextAllowed",
         {{"bundleID", Kind::String, kMaxNameLength}},
         {result("allowed", Kind::Bool)}},
        {"isKextRegistered",
         {{"bundleID", Kind::String, kMaxNameLength}},
         {result("registered", Kind::Bool)}},
        {"copyApplicationFromDMG", {path("source"), path("location"), object("callbackProxy")}, {}},
        {"moveApplicationFromTrash", {path("path"), path("location")}, {}},
        {"systemDeployFilePath", {}, {result("path", Kind::OptionalString)}},
        {"removePath", {path("path")}, {}},
    };
    return table;
}

// The method named name; every name used in code is in the table.
inline const bus::MethodSpec& method(std::string_view name) {
    for (const auto& entry : methods()) {
        if (entry.name == name) {
            return entry;
        }
    }
    std::abort();
}

// IDeployToolObserver: deployTool(notification name, user info).
inline const bus::MethodSpec& observerMethod() {
    static const bus::MethodSpec entry{
        "deployTool", {{"notification", Kind::String}, {"userInfo", Kind::Dictionary}}, {}};
    return entry;
}

// IDeployToolCallbackProxy: invoke(the finish error, or none).
inline const bus::MethodSpec& callbackProxyMethod() {
    static const bus::MethodSpec entry{"invoke", {{"error", Kind::OptionalError}}, {}};
    return entry;
}

}  // namespace deploytool
