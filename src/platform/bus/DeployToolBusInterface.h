// The bus form of the deploy tool's remote protocol, shared by the service and its
// clients: names, paths, and the three interfaces with each method's arguments and results,
// their names and their length bounds (BusInterface.h says how the types work, BusValues.h
// how each type is carried). This is the one description of the protocol: the service
// serves it (a method without a handler does not compile), the clients call it by type
// (IDeployTool::install), exported objects answer Introspect from it, and the interface
// files the package installs are printed from it (com.zentu.pro.deploy --bus-introspect).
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
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/Error.h"
#include "platform/base/PlistValue.h"
#include "platform/bus/BusInterface.h"

namespace deploytool {

using bus::Arg;
using bus::In;
using bus::Out;

// A file-system path, without the terminating NUL that PATH_MAX counts.
inline constexpr std::size_t kMaxPathLength = PATH_MAX - 1;
// An object path naming an observer or a callback proxy.
inline constexpr std::size_t kMaxObjectPathLength = 255;
// A bundle identifier.
inline constexpr std::size_t kMaxNameLength = 255;
// An external authorization form (32 bytes from a well-formed client).
inline constexpr std::size_t kMaxFormLength = 4096;

using Form = Arg<"form", plist::Data, kMaxFormLength>;
using Pid = Arg<"pid", std::int32_t>;
template <bus::Name N>
using Path = Arg<N, std::string, kMaxPathLength>;
template <bus::Name N>
using Object = Arg<N, bus::ObjectPath, kMaxObjectPathLength>;
template <bus::Name N>
using BundleID = Arg<N, std::string, kMaxNameLength>;
// Results that may be nil are optional types.
template <bus::Name N>
using OptionalPath = Arg<N, std::optional<std::string>>;

// The service's root object.
struct IDeployTool {
    static constexpr std::string_view name = "com.zentu.pro.deploy.IDeployTool";
    template <bus::Name N, class Arguments, class Results = Out<>>
    using Method = bus::Method<IDeployTool, N, Arguments, Results>;

    using isBusy = Method<"isBusy", In<>, Out<Arg<"busy", bool>>>;
    using install = Method<"install", In<Form, Arg<"esMode", bool>, Path<"mainBundlePath">, Pid>,
                           Out<Arg<"started", bool>>>;
    using uninstall = Method<"uninstall", In<Form, Pid>, Out<Arg<"started", bool>>>;
    // nil without rights
    using makeAutorunList = Method<"makeAutorunList", In<Form>,
                                   Out<Arg<"programs", std::optional<std::vector<std::string>>>>>;
    using addObserver = Method<"addObserver", In<Object<"observer">>>;
    using removeObserver = Method<"removeObserver", In<Object<"observer">>>;
    using mainBundlePath = Method<"mainBundlePath", In<>, Out<OptionalPath<"path">>>;
    using setMainBundlePath = Method<"setMainBundlePath", In<Path<"path">>>;
    using setActiveUserHomeDirectory = Method<"setActiveUserHomeDirectory", In<Path<"path">>>;
    using deployedVersion =
        Method<"deployedVersion", In<>, Out<Arg<"version", std::optional<bus::VersionFields>>>>;
    using postInstallCommand =
        Method<"postInstallCommand", In<>, Out<Arg<"command", std::optional<std::string>>>>;
    using publicConfigDSocketPath =
        Method<"publicConfigDSocketPath", In<>, Out<OptionalPath<"path">>>;
    using adminConfigDSocketPath =
        Method<"adminConfigDSocketPath", In<>, Out<OptionalPath<"path">>>;
    using isKextAllowed =
        Method<"isKextAllowed", In<BundleID<"bundleID">>, Out<Arg<"allowed", bool>>>;
    using isKextRegistered =
        Method<"isKextRegistered", In<BundleID<"bundleID">>, Out<Arg<"registered", bool>>>;
    using copyApplicationFromDMG =
        Method<"copyApplicationFromDMG",
               In<Path<"source">, Path<"location">, Object<"callbackProxy">>>;
    using moveApplicationFromTrash =
        Method<"moveApplicationFromTrash", In<Path<"path">, Path<"location">>>;
    using systemDeployFilePath = Method<"systemDeployFilePath", In<>, Out<OptionalPath<"path">>>;
    using removePath = Method<"removePath", In<Path<"path">>>;
    // Whether the product is installed, and which version (nil when not known: while a run
    // goes on, after one that failed, or for an install older than this record).
    using installedVersion =
        Method<"installedVersion", In<>,
               Out<Arg<"installed", bool>, Arg<"version", std::optional<std::string>>>>;
    // The install or uninstall that did not end whole (killed, stopped, failed), as the
    // install journal tells it, while no run goes on; empty when there is none.
    using interruptedRun = Method<"interruptedRun", In<>, Out<Arg<"run", plist::Dictionary>>>;

    // Protocol order.
    using Methods =
        bus::Methods<isBusy, install, uninstall, makeAutorunList, addObserver, removeObserver,
                     mainBundlePath, setMainBundlePath, setActiveUserHomeDirectory, deployedVersion,
                     postInstallCommand, publicConfigDSocketPath, adminConfigDSocketPath,
                     isKextAllowed, isKextRegistered, copyApplicationFromDMG,
                     moveApplicationFromTrash, systemDeployFilePath, removePath, installedVersion,
                     interruptedRun>;
};

// An observer a client exports: deployTool(notification name, user info).
struct IDeployToolObserver {
    static constexpr std::string_view name = "com.zentu.pro.deploy.IDeployToolObserver";
    using deployTool =
        bus::Method<IDeployToolObserver, "deployTool",
                    In<Arg<"notification", std::string>, Arg<"userInfo", plist::Dictionary>>,
                    Out<>>;
    using Methods = bus::Methods<deployTool>;
};

// A callback proxy a client exports: invoke(the finish error, or none).
struct IDeployToolCallbackProxy {
    static constexpr std::string_view name = "com.zentu.pro.deploy.IDeployToolCallbackProxy";
    using invoke = bus::Method<IDeployToolCallbackProxy, "invoke",
                               In<Arg<"error", std::optional<Error>>>, Out<>>;
    using Methods = bus::Methods<invoke>;
};

}  // namespace deploytool

inline constexpr std::string_view kDeployToolServiceName = "com.zentu.pro.deploy";
inline constexpr std::string_view kDeployToolObjectPath = "/com/zentu/pro/deploy";
inline constexpr std::string_view kDeployToolInterface = deploytool::IDeployTool::name;
inline constexpr std::string_view kDeployToolObserverInterface =
    deploytool::IDeployToolObserver::name;
inline constexpr std::string_view kDeployToolCallbackProxyInterface =
    deploytool::IDeployToolCallbackProxy::name;
