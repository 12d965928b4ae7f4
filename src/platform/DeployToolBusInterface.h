// The bus form of the deploy tool's remote protocol, shared by the service and its
// clients: names, paths, and each method's argument and result kinds (see BusValues.h for
// how each kind is carried).
//
// Observers and callback proxies live in the clients: a client exports them on its own
// connection and passes their object paths; the receiver pairs a path with the caller's
// unique name (IncomingCall::callerObject), so a client can only name its own objects.
#pragma once

#include <cstdlib>
#include <string_view>
#include <vector>

#include "platform/BusValues.h"

inline constexpr std::string_view kDeployToolServiceName = "com.zentu.pro.deploy";
inline constexpr std::string_view kDeployToolObjectPath = "/com/zentu/pro/deploy";
inline constexpr std::string_view kDeployToolInterface = "com.zentu.pro.deploy.IDeployTool";
inline constexpr std::string_view kDeployToolObserverInterface =
    "com.zentu.pro.deploy.IDeployToolObserver";
inline constexpr std::string_view kDeployToolCallbackProxyInterface =
    "com.zentu.pro.deploy.IDeployToolCallbackProxy";

namespace deploytool {

using bus::Kind;

// The IDeployTool methods in protocol order. Results that may be nil are optional kinds.
inline const std::vector<bus::MethodSpec>& methods() {
    static const std::vector<bus::MethodSpec> table = {
        {"isBusy", {}, {Kind::Bool}},
        // form, ES mode, main bundle path, initiator pid
        {"install", {Kind::Bytes, Kind::Bool, Kind::String, Kind::Int32}, {Kind::Bool}},
        // form, initiator pid
        {"uninstall", {Kind::Bytes, Kind::Int32}, {Kind::Bool}},
        // form; nil without rights
        {"makeAutorunList", {Kind::Bytes}, {Kind::OptionalStringList}},
        {"addObserver", {Kind::Object}, {}},
        {"removeObserver", {Kind::Object}, {}},
        {"mainBundlePath", {}, {Kind::OptionalString}},
        {"setMainBundlePath", {Kind::String}, {}},
        {"setActiveUserHomeDirectory", {Kind::String}, {}},
        {"deployedVersion", {}, {Kind::OptionalVersion}},
        {"postInstallCommand", {}, {Kind::OptionalString}},
        {"publicConfigDSocketPath", {}, {Kind::OptionalString}},
        {"adminConfigDSocketPath", {}, {Kind::OptionalString}},
        {"isKextAllowed", {Kind::String}, {Kind::Bool}},
        {"isKextRegistered", {Kind::String}, {Kind::Bool}},
        // source application, destination folder, callback proxy
        {"copyApplicationFromDMG", {Kind::String, Kind::String, Kind::Object}, {}},
        // path in the Trash, destination
        {"moveApplicationFromTrash", {Kind::String, Kind::String}, {}},
        {"systemDeployFilePath", {}, {Kind::OptionalString}},
        {"removePath", {Kind::String}, {}},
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
    static const bus::MethodSpec entry{"deployTool", {Kind::String, Kind::Dictionary}, {}};
    return entry;
}

// IDeployToolCallbackProxy: invoke(the finish error, or none).
inline const bus::MethodSpec& callbackProxyMethod() {
    static const bus::MethodSpec entry{"invoke", {Kind::OptionalError}, {}};
    return entry;
}

}  // namespace deploytool
