// The client side of the deploy tool: a connection to the service, one call helper per
// IDeployTool operation, and the objects a client exports for the service to call back
// (observers and callback proxies).
//
// Threading: a client belongs to the thread that made it; its exported objects are served
// on that thread, from its run loop and, while a call of its own waits for the reply, from
// inside that call, so an observer hears the service's replay during the client's own
// addObserver. The service never waits for a handler, so a handler may call the service;
// it must answer within the service's bound (DTNotificationQueue::kReplyTimeout), or the
// client's observers are dropped.
//
// Every operation throws RemoteCallError when the call fails (no service, an error reply,
// a broken connection).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "platform/base/Error.h"
#include "platform/bus/BusConnection.h"
#include "platform/base/PlistValue.h"
#include "service/XNTVersion.h"

class DeployToolClient {
  public:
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

    // The IDeployTool operations, in protocol order. A form is an external authorization
    // form (32 bytes).
    bool isBusy();
    bool install(const plist::Data& form, bool esMode, const std::string& mainBundlePath,
                 std::int32_t pid);
    bool uninstall(const plist::Data& form, std::int32_t pid);
    std::optional<std::set<std::string>> makeAutorunList(const plist::Data& form);
    void addObserver(const ExportedObject& observer);
    void removeObserver(const ExportedObject& observer);
    std::optional<std::string> mainBundlePath();
    void setMainBundlePath(const std::string& path);
    void setActiveUserHomeDirectory(const std::string& path);
    std::optional<XNTVersion> deployedVersion();
    std::optional<std::string> postInstallCommand();
    std::optional<std::string> publicConfigDSocketPath();
    std::optional<std::string> adminConfigDSocketPath();
    bool isKextAllowed(const std::string& bundleID);
    bool isKextRegistered(const std::string& bundleID);
    void copyApplicationFromDMG(const std::string& source, const std::string& location,
                                const ExportedObject& callbackProxy);
    void moveApplicationFromTrash(const std::string& path, const std::string& location);
    std::optional<std::string> systemDeployFilePath();
    void removePath(const std::string& path);

    // The version carried by the bus's version fields.
    static std::optional<XNTVersion> versionFromFields(const bus::VersionFields& fields);

  private:
    explicit DeployToolClient(std::unique_ptr<BusConnection> connection);
    std::vector<bus::Argument> call(std::string_view method, std::vector<bus::Argument> arguments);
    bool callBool(std::string_view method, std::vector<bus::Argument> arguments);
    std::optional<std::string> callOptionalString(std::string_view method);
    std::string nextPath(std::string_view kind);

    std::unique_ptr<BusConnection> connection_;
    RemoteReference service_;
    std::uint64_t exported_ = 0;
};
