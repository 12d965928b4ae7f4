// The client side of the deploy tool: a connection to the service, its IDeployTool calls,
// and the objects a client exports for the service to call back (observers and callback
// proxies).
//
// Every call is typed by its method (DeployToolBusInterface.h): call<IDeployTool::isBusy>()
// for any method, and the named operations below for the protocol's own, some of which
// convert what travels (a set of programs, a version, an exported object). Each returns
// an Expected: the results, or the Error of a failed call (BusCallError.h: no service, an
// error reply, a broken connection).
//
// Threading: a client belongs to the thread that made it; its exported objects are served
// on that thread, from its run loop and, while a call of its own waits for the reply, from
// inside that call, so an observer hears the service's replay during the client's own
// addObserver. The service never waits for a handler, so a handler may call the service;
// it must answer within the service's bound (DTNotificationQueue::kReplyTimeout), or the
// client's observers are dropped.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "platform/base/Error.h"
#include "platform/base/Expected.h"
#include "platform/base/PlistValue.h"
#include "platform/bus/BusConnection.h"
#include "platform/bus/DeployToolBusInterface.h"
#include "service/XNTVersion.h"

class DeployToolClient {
  public:
    using IDeployTool = deploytool::IDeployTool;
    // Called with the notification name and its user information.
    using ObserverHandler =
        std::function<void(const std::string& name, const plist::Dictionary& userInfo)>;
    // Called with the finish error of the operation, or none.
    using Callback = std::function<void(const std::optional<Error>& result)>;
    // An exported object; the service can reach it until it is destroyed.
    using ExportedObject = BusConnection::Export;

    // Connects to the system bus (DBUS_SYSTEM_BUS_ADDRESS when set), or to address, on the
    // calling thread's run loop. Nullptr and error when the bus cannot be reached; the
    // service itself is first reached by the first call.
    static std::unique_ptr<DeployToolClient> connect(Error* error = nullptr);
    static std::unique_ptr<DeployToolClient> connect(const std::string& address,
                                                     Error* error = nullptr);

    BusConnection& connection() { return *connection_; }
    // Whether the service may have polkit prompt for a password during a call (the calls'
    // allow-interactive-authorization flag); off until set. Allowed, calls wait as long as
    // the service lets polkit take.
    void setAllowsInteractiveAuthorization(bool allowed);

    // Objects for the service to call. Paths are unique within the client.
    ExportedObject exportObserver(ObserverHandler handler);
    ExportedObject exportCallbackProxy(Callback callback);

    // Any IDeployTool method, with its typed arguments.
    template <class M, class... V>
    requires bus::isMethodOf<IDeployTool, M> Expected<bus::ResultsOf<M>> call(V&&... arguments) {
        return connection_->call<M>(service_, std::forward<V>(arguments)...);
    }

    // The IDeployTool operations, in protocol order. A form is an external authorization
    // form (32 bytes).
    Expected<bool> isBusy() { return call<IDeployTool::isBusy>(); }
    Expected<bool> install(const plist::Data& form, bool esMode, const std::string& mainBundlePath,
                           std::int32_t pid) {
        return call<IDeployTool::install>(form, esMode, mainBundlePath, pid);
    }
    Expected<bool> uninstall(const plist::Data& form, std::int32_t pid) {
        return call<IDeployTool::uninstall>(form, pid);
    }
    Expected<std::optional<std::set<std::string>>> makeAutorunList(const plist::Data& form);
    Expected<void> addObserver(const ExportedObject& observer) {
        return call<IDeployTool::addObserver>(bus::ObjectPath{observer.path()});
    }
    Expected<void> removeObserver(const ExportedObject& observer) {
        return call<IDeployTool::removeObserver>(bus::ObjectPath{observer.path()});
    }
    Expected<std::optional<std::string>> mainBundlePath() {
        return call<IDeployTool::mainBundlePath>();
    }
    Expected<void> setMainBundlePath(const std::string& path) {
        return call<IDeployTool::setMainBundlePath>(path);
    }
    Expected<void> setActiveUserHomeDirectory(const std::string& path) {
        return call<IDeployTool::setActiveUserHomeDirectory>(path);
    }
    Expected<std::optional<XNTVersion>> deployedVersion();
    Expected<std::optional<std::string>> postInstallCommand() {
        return call<IDeployTool::postInstallCommand>();
    }
    Expected<std::optional<std::string>> publicConfigDSocketPath() {
        return call<IDeployTool::publicConfigDSocketPath>();
    }
    Expected<std::optional<std::string>> adminConfigDSocketPath() {
        return call<IDeployTool::adminConfigDSocketPath>();
    }
    Expected<bool> isKextAllowed(const std::string& bundleID) {
        return call<IDeployTool::isKextAllowed>(bundleID);
    }
    Expected<bool> isKextRegistered(const std::string& bundleID) {
        return call<IDeployTool::isKextRegistered>(bundleID);
    }
    Expected<void> copyApplicationFromDMG(const std::string& source, const std::string& location,
                                          const ExportedObject& callbackProxy) {
        return call<IDeployTool::copyApplicationFromDMG>(source, location,
                                                         bus::ObjectPath{callbackProxy.path()});
    }
    Expected<void> moveApplicationFromTrash(const std::string& path, const std::string& location) {
        return call<IDeployTool::moveApplicationFromTrash>(path, location);
    }
    Expected<std::optional<std::string>> systemDeployFilePath() {
        return call<IDeployTool::systemDeployFilePath>();
    }
    Expected<void> removePath(const std::string& path) {
        return call<IDeployTool::removePath>(path);
    }
    // Empty when no install or uninstall was left interrupted (DTInstallJournal.h's keys).
    Expected<plist::Dictionary> interruptedRun() { return call<IDeployTool::interruptedRun>(); }

    // The version carried by the bus's version fields.
    static std::optional<XNTVersion> versionFromFields(const bus::VersionFields& fields);

  private:
    explicit DeployToolClient(std::unique_ptr<BusConnection> connection);
    std::string nextPath(std::string_view kind);

    std::unique_ptr<BusConnection> connection_;
    RemoteReference service_;
    std::uint64_t exported_ = 0;
};
