#include "client/DeployToolClient.h"

#include <systemd/sd-bus.h>

#include <chrono>

#include "rights/PolkitAuthority.h"
#include "platform/bus/DeployToolBusInterface.h"
#include "platform/loop/RunLoop.h"

namespace {

using bus::Argument;

// Results of an exported object's method: none.
MethodResult noResults() {
    return std::vector<Argument>{};
}

}  // namespace

DeployToolClient::DeployToolClient(std::unique_ptr<BusConnection> connection)
    : connection_(std::move(connection)),
      service_{std::string(kDeployToolServiceName), std::string(kDeployToolObjectPath)} {
    connection_->setServesWhileWaiting(true);
}

std::unique_ptr<DeployToolClient> DeployToolClient::connect(Error* error) {
    auto connection = BusConnection::openSystem(RunLoop::current(), error);
    if (!connection) {
        return nullptr;
    }
    return std::unique_ptr<DeployToolClient>(new DeployToolClient(std::move(connection)));
}

void DeployToolClient::setAllowsInteractiveAuthorization(bool allowed) {
    sd_bus_set_allow_interactive_authorization(connection_->bus(), allowed ? 1 : 0);
    if (allowed) {
        // A call may wait for a person typing a password: longer than the service waits.
        const auto bound = std::chrono::duration_cast<std::chrono::microseconds>(
            PolkitAuthority::kInteractiveTimeout + std::chrono::seconds(5));
        sd_bus_set_method_call_timeout(connection_->bus(),
                                       static_cast<std::uint64_t>(bound.count()));
    }
}

std::unique_ptr<DeployToolClient> DeployToolClient::connect(const std::string& address,
                                                            Error* error) {
    auto connection = BusConnection::openAddress(address, RunLoop::current(), error);
    if (!connection) {
        return nullptr;
    }
    return std::unique_ptr<DeployToolClient>(new DeployToolClient(std::move(connection)));
}

std::string DeployToolClient::nextPath(std::string_view kind) {
    return std::string(kDeployToolObjectPath) + "/client/" + std::string(kind) + "/" +
           std::to_string(++exported_);
}

DeployToolClient::ExportedObject DeployToolClient::exportObserver(ObserverHandler handler) {
    return connection_->exportObject(
        nextPath("observer"), std::string(kDeployToolObserverInterface),
        {{deploytool::observerMethod(), [handler = std::move(handler)](const IncomingCall& call) {
              handler(call.argument<std::string>(0), call.argument<plist::Dictionary>(1));
              return noResults();
          }}});
}

DeployToolClient::ExportedObject DeployToolClient::exportCallbackProxy(Callback callback) {
    return connection_->exportObject(nextPath("callback"),
                                     std::string(kDeployToolCallbackProxyInterface),
                                     {{deploytool::callbackProxyMethod(),
                                       [callback = std::move(callback)](const IncomingCall& call) {
                                           if (callback) {
                                               callback(call.argument<std::optional<Error>>(0));
                                           }
                                           return noResults();
                                       }}});
}

std::vector<Argument> DeployToolClient::call(std::string_view method,
                                             std::vector<Argument> arguments) {
    return connection_->call(service_, kDeployToolInterface, deploytool::method(method), arguments);
}

bool DeployToolClient::callBool(std::string_view method, std::vector<Argument> arguments) {
    return std::get<bool>(call(method, std::move(arguments)).at(0));
}

std::optional<std::string> DeployToolClient::callOptionalString(std::string_view method) {
    return std::get<std::optional<std::string>>(call(method, {}).at(0));
}

bool DeployToolClient::isBusy() {
    return callBool("isBusy", {});
}

bool DeployToolClient::install(const plist::Data& form, bool esMode,
                               const std::string& mainBundlePath, std::int32_t pid) {
    return callBool("install", {form, esMode, mainBundlePath, pid});
}

bool DeployToolClient::uninstall(const plist::Data& form, std::int32_t pid) {
    return callBool("uninstall", {form, pid});
}

std::optional<std::set<std::string>> DeployToolClient::makeAutorunList(const plist::Data& form) {
    const auto list =
        std::get<std::optional<std::vector<std::string>>>(call("makeAutorunList", {form}).at(0));
    if (!list) {
        return std::nullopt;
    }
    return std::set<std::string>(list->begin(), list->end());
}

void DeployToolClient::addObserver(const ExportedObject& observer) {
    call("addObserver", {bus::ObjectPath{observer.path()}});
}

void DeployToolClient::removeObserver(const ExportedObject& observer) {
    call("removeObserver", {bus::ObjectPath{observer.path()}});
}

std::optional<std::string> DeployToolClient::mainBundlePath() {
    return callOptionalString("mainBundlePath");
}

void DeployToolClient::setMainBundlePath(const std::string& path) {
    call("setMainBundlePath", {path});
}

void DeployToolClient::setActiveUserHomeDirectory(const std::string& path) {
    call("setActiveUserHomeDirectory", {path});
}

std::optional<XNTVersion> DeployToolClient::versionFromFields(const bus::VersionFields& fields) {
    plist::Dictionary coder{
        {"major", static_cast<std::int64_t>(fields.verMajor)},
        {"minor", static_cast<std::int64_t>(fields.verMinor)},
        {"patch", static_cast<std::int64_t>(fields.verPatch)},
        {"buildNumber", static_cast<std::int64_t>(fields.buildNumber)},
    };
    if (fields.buildDate) {
        coder.emplace("buildDate", *fields.buildDate);
    }
    return XNTVersion::initWithCoder(coder);
}

std::optional<XNTVersion> DeployToolClient::deployedVersion() {
    const auto fields =
        std::get<std::optional<bus::VersionFields>>(call("deployedVersion", {}).at(0));
    if (!fields) {
        return std::nullopt;
    }
    return versionFromFields(*fields);
}

std::optional<std::string> DeployToolClient::postInstallCommand() {
    return callOptionalString("postInstallCommand");
}

std::optional<std::string> DeployToolClient::publicConfigDSocketPath() {
    return callOptionalString("publicConfigDSocketPath");
}

std::optional<std::string> DeployToolClient::adminConfigDSocketPath() {
    return callOptionalString("adminConfigDSocketPath");
}

bool DeployToolClient::isKextAllowed(const std::string& bundleID) {
    return callBool("isKextAllowed", {bundleID});
}

bool DeployToolClient::isKextRegistered(const std::string& bundleID) {
    return callBool("isKextRegistered", {bundleID});
}

void DeployToolClient::copyApplicationFromDMG(const std::string& source,
                                              const std::string& location,
                                              const ExportedObject& callbackProxy) {
    call("copyApplicationFromDMG", {source, location, bus::ObjectPath{callbackProxy.path()}});
}

void DeployToolClient::moveApplicationFromTrash(const std::string& path,
                                                const std::string& location) {
    call("moveApplicationFromTrash", {path, location});
}

std::optional<std::string> DeployToolClient::systemDeployFilePath() {
    return callOptionalString("systemDeployFilePath");
}

void DeployToolClient::removePath(const std::string& path) {
    call("removePath", {path});
}
