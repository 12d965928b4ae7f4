#include "service/DeployToolImpl.h"

#include <signal.h>

#include <algorithm>
#include <any>
#include <filesystem>
#include <initializer_list>
#include <utility>

#include "broker/DTSocketServer.h"
#include "deploy/DTDeployConstants.h"
#include "deploy/DTDeployProcess.h"
#include "fsenum/AutorunList.h"
#include "platform/Authority.h"
#include "platform/DeployToolBusInterface.h"
#include "platform/RemoteCallError.h"
#include "platform/RunLoop.h"
#include "rights/XNTAdminRights.h"
#include "service/XNTPOSIXSignalHandler.h"

namespace {

using bus::Argument;

plist::Dictionary bundlePathInfo(const std::string& path) {
    return {{std::string(XNTApplicationBundlePathKey), plist::Value(path)}};
}

std::vector<Argument> results() {
    return {};
}

template <class... T>
std::vector<Argument> results(T&&... values) {
    std::vector<Argument> list;
    (list.emplace_back(std::forward<T>(values)), ...);
    return list;
}

// Root acting on a path without any form: only for callers the bus knows as administrators.
bool callerIsAdministrator(const IncomingCall& call) {
    const auto uid = call.callerUid();
    return uid && Authority::isAdministrator(*uid);
}

BusError accessDenied(std::string_view operation) {
    return BusError{std::string(kBusErrorAccessDenied),
                    std::string(operation) + " is allowed to administrators only"};
}

// Root would resolve a relative path against its own working directory, not the caller's.
std::optional<BusError> relativePathIn(std::string_view operation,
                                       std::initializer_list<std::string> paths) {
    for (const auto& path : paths) {
        if (!std::filesystem::path(path).is_absolute()) {
            return BusError{
                std::string(kBusErrorInvalidArgs),
                std::string(operation) + " takes absolute paths only: \"" + path + "\""};
        }
    }
    return std::nullopt;
}

}  // namespace

bool DeployToolImpl::run() {
    RunLoop& loop = RunLoop::main();
    // Forms are checked against files there; a directory others could have prepared is not
    // trusted, and without it no form could ever pass.
    if (!Authority::shared().prepareDirectory()) {
        return false;
    }
    auto connection = BusConnection::openSystem(loop);
    if (!connection) {
        return false;
    }
    auto service = std::make_unique<DeployToolImpl>(*connection);
    const auto rootObject = service->publish();
    if (!rootObject || !connection->registerName(kDeployToolServiceName)) {
        return false;
    }
    if (!DTSocketServer::runWithLocalSocketPath(DTSocketServer::kDaemonSocketPath)) {
        return false;
    }
    // The kernel extension observer starts here: observe at once when the gate kext is
    // registered, else wait for the registration. It lands with the kext subsystem.
    if (loop.run() < 0) {
        return false;
    }
    return true;
}

DeployToolImpl::DeployToolImpl(BusConnection& connection, DTDeployProcess* deployProcess,
                               KextEnumeration kexts)
    : connection_(connection),
      deployProcess_(deployProcess != nullptr ? *deployProcess : DTDeployProcess::sharedInstance()),
      kexts_(std::move(kexts)) {
    auto& center = NotificationCenter::defaultCenter();
    subscriptions_.push_back(center.addObserver(
        NSConnectionDidDieNotification, nullptr, [this](const Notification& notification) {
            if (const auto* name = std::any_cast<std::string>(&notification.item)) {
                connectionClosed(*name);
            }
        }));
    for (const auto name :
         {DTDeployProcessWillRunNotification, DTDeployProcessProgressChangedNotification,
          DTDeployProcessDidFinishNotification}) {
        subscriptions_.push_back(center.addObserver(
            name, &deployProcess_,
            [this](const Notification& notification) { deployProcessNotification(notification); }));
    }
    DTTrashObserver& trashObserver = DTTrashObserver::sharedObserver();
    subscriptions_.push_back(center.addObserver(DTTrashObserverBundleWithIDAppearedNotification,
                                                &trashObserver,
                                                [this](const Notification& notification) {
                                                    trashObserverBundleWithIDAppeared(notification);
                                                }));
    subscriptions_.push_back(
        center.addObserver(DTTrashObserverBundleWithIDDisappearedNotification, &trashObserver,
                           [this](const Notification& notification) {
                               trashObserverBundleWithIDDisappeared(notification);
                           }));
    if (XNTPOSIXSignalHandler* handler = XNTPOSIXSignalHandler::sharedHandler()) {
        subscriptions_.push_back(center.addObserver(
            XNTPOSIXSignalOccuredNotification, handler,
            [this](const Notification& notification) { posixSignalOccured(notification); }));
        handler->addInterceptedSignal(SIGTERM);
        handler->addInterceptedSignal(SIGINT);
    }
    trashObserver.addObservedBundleID(deployProcess_.mainBundleID());
}

DeployToolImpl::~DeployToolImpl() = default;

// MARK: - IDeployTool

bool DeployToolImpl::isBusy() const {
    return deployProcess_.isBusy();
}

bool DeployToolImpl::install(const plist::Data& form, bool esMode,
                             const std::string& mainBundlePath, std::int32_t pid) {
    if (!XNTAdminRights::checkExternalForm(form.bytes)) {
        return false;
    }
    // The running install records its bundle path when it ends: a refused request must not
    // change it.
    if (deployProcess_.isBusy()) {
        return false;
    }
    deployProcess_.setMainBundlePath(mainBundlePath);
    return deployProcess_.install(pid, esMode);
}

bool DeployToolImpl::uninstall(const plist::Data& form, std::int32_t pid) {
    if (!XNTAdminRights::checkExternalForm(form.bytes)) {
        return false;
    }
    return deployProcess_.uninstall(pid);
}

std::optional<std::set<std::string>> DeployToolImpl::makeAutorunList(
    const plist::Data& form) const {
    if (!XNTAdminRights::checkExternalForm(form.bytes)) {
        return std::nullopt;
    }
    return collectAutorunPrograms();
}

void DeployToolImpl::addObserver(const RemoteReference& observer) {
    for (const auto& registered : observers_) {
        if (registered == observer) {
            return;
        }
    }
    observers_.push_back(observer);
    // A failed call drops the observer's connection: nothing more is sent to it then.
    const auto registered = [&] {
        return std::ranges::find(observers_, observer) != observers_.end();
    };
    for (const auto& path : appPathsInTrash_) {
        postNotificationTo(observer, DTApplicationAppearedInTrashNotification,
                           bundlePathInfo(path));
        if (!registered()) {
            return;
        }
    }
    if (deployProcess_.isBusy()) {
        postNotificationTo(
            observer, DTDeployProcessWillRunNotification,
            {{std::string(DTDeployProcessTypeKey), plist::Value(deployProcess_.processType())},
             {std::string(DTDeployProcessPIDKey), plist::Value(deployProcess_.initiatorPID())}});
    }
}

void DeployToolImpl::removeObserver(const RemoteReference& observer) {
    std::erase(observers_, observer);
}

std::optional<std::string> DeployToolImpl::mainBundlePath() const {
    return deployProcess_.mainBundlePathFromDeployFile();
}

void DeployToolImpl::setMainBundlePath(const std::string& path) {
    deployProcess_.updateDeployFileWithMainBundlePath(path);
}

void DeployToolImpl::setActiveUserHomeDirectory(const std::string& path) {
    DTTrashObserver::sharedObserver().setActiveUserHomeDirectory(path);
}

std::optional<XNTVersion> DeployToolImpl::deployedVersion() const {
    return XNTVersion::versionWithString(deployProcess_.deployVersion());
}

std::string DeployToolImpl::postInstallCommand() const {
    return DTDeployProcess::postInstallCommand();
}

std::string DeployToolImpl::publicConfigDSocketPath() const {
    return deployProcess_.configDPublicSocketPath();
}

std::string DeployToolImpl::adminConfigDSocketPath() const {
    return deployProcess_.configDAdminSocketPath();
}

// Both lookups read the kext policy database (XNTKextPolicyDB sharedDB, enumirateKexts);
// run() binds it here once the kext subsystem provides it.
bool DeployToolImpl::isKextAllowed(const std::string& bundleID) const {
    bool result = false;
    if (kexts_) {
        kexts_([&](const std::string& entryID, bool allowed, bool& stop) {
            if (entryID == bundleID) {
                result = allowed;
                stop = true;
            }
        });
    }
    return result;
}

bool DeployToolImpl::isKextRegistered(const std::string& bundleID) const {
    bool result = false;
    if (kexts_) {
        kexts_([&](const std::string& entryID, bool, bool& stop) {
            if (entryID == bundleID) {
                result = true;
                stop = true;
            }
        });
    }
    return result;
}

void DeployToolImpl::copyApplicationFromDMG(const std::string& source, const std::string& location,
                                            const RemoteReference& callbackProxy) {
    BusConnection* connection = &connection_;
    DTDeployProcess::copyApplicationFromDMG(
        source, location, [connection, callbackProxy](const std::optional<Error>& error) {
            try {
                connection->call(callbackProxy, kDeployToolCallbackProxyInterface,
                                 deploytool::callbackProxyMethod(), {error});
            } catch (...) {
                // The client is gone; the copy stands either way.
            }
        });
}

void DeployToolImpl::moveApplicationFromTrash(const std::string& path,
                                              const std::string& location) {
    DTDeployProcess::moveApplicationFromTrash(path, location);
}

std::string DeployToolImpl::systemDeployFilePath() const {
    return deployProcess_.systemDeployFilePath();
}

void DeployToolImpl::removePath(const std::string& path) {
    DTDeployProcess::removePath(path);
}

// MARK: - Observers

bool DeployToolImpl::sendTo(const RemoteReference& observer, std::string_view name,
                            const plist::Dictionary& userInfo) {
    try {
        connection_.call(observer, kDeployToolObserverInterface, deploytool::observerMethod(),
                         {std::string(name), userInfo});
        return true;
    } catch (...) {
        return false;
    }
}

void DeployToolImpl::postNotificationTo(const RemoteReference& observer, std::string_view name,
                                        const plist::Dictionary& userInfo) {
    if (!sendTo(observer, name, userInfo)) {
        connectionClosed(observer.connectionForProxy());
    }
}

void DeployToolImpl::postNotificationWithNameToAll(std::string_view name,
                                                   const plist::Dictionary& userInfo) {
    std::set<std::string> failedConnections;
    // A copy: the walk must not depend on what a call could do to the list.
    const std::vector<RemoteReference> observers = observers_;
    for (const auto& observer : observers) {
        if (!sendTo(observer, name, userInfo)) {
            failedConnections.insert(observer.connectionForProxy());
        }
    }
    for (const auto& connection : failedConnections) {
        connectionClosed(connection);
    }
}

void DeployToolImpl::connectionClosed(const std::string& connection) {
    std::erase_if(observers_, [&](const RemoteReference& observer) {
        return observer.connectionForProxy() == connection;
    });
}

// MARK: - Notification handlers

void DeployToolImpl::deployProcessNotification(const Notification& notification) {
    postNotificationWithNameToAll(notification.name, notification.userInfo);
}

void DeployToolImpl::trashObserverBundleWithIDAppeared(const Notification& notification) {
    const auto* path =
        plist::find<std::string>(notification.userInfo, DTTrashObserverBundlePathKey);
    if (path == nullptr) {
        return;
    }
    appPathsInTrash_.insert(*path);
    postNotificationWithNameToAll(DTApplicationAppearedInTrashNotification, bundlePathInfo(*path));
}

void DeployToolImpl::trashObserverBundleWithIDDisappeared(const Notification& notification) {
    const auto* path =
        plist::find<std::string>(notification.userInfo, DTTrashObserverBundlePathKey);
    if (path == nullptr) {
        return;
    }
    appPathsInTrash_.erase(*path);
    postNotificationWithNameToAll(DTApplicationDisappearedFromTrashNotification,
                                  bundlePathInfo(*path));
}

void DeployToolImpl::posixSignalOccured(const Notification&) {
    RunLoop::current().stop();
}

// MARK: - Bus

BusConnection::Export DeployToolImpl::publish() {
    return connection_.exportObject(std::string(kDeployToolObjectPath),
                                    std::string(kDeployToolInterface), methodTable());
}

std::vector<ExportedMethod> DeployToolImpl::methodTable() {
    using deploytool::method;
    const auto optional = [](std::string value) { return std::optional<std::string>(value); };
    return {
        {method("isBusy"),
         [this](const IncomingCall&) -> MethodResult { return results(isBusy()); }},
        {method("install"),
         [this](const IncomingCall& call) -> MethodResult {
             const auto bundlePath = call.argument<std::string>(2);
             if (auto error = relativePathIn("install", {bundlePath})) {
                 return *std::move(error);
             }
             return results(install(call.argument<plist::Data>(0), call.argument<bool>(1),
                                    bundlePath, call.argument<std::int32_t>(3)));
         }},
        {method("uninstall"),
         [this](const IncomingCall& call) -> MethodResult {
             return results(
                 uninstall(call.argument<plist::Data>(0), call.argument<std::int32_t>(1)));
         }},
        {method("makeAutorunList"),
         [this](const IncomingCall& call) -> MethodResult {
             std::optional<std::vector<std::string>> list;
             if (const auto programs = makeAutorunList(call.argument<plist::Data>(0))) {
                 list.emplace(programs->begin(), programs->end());
             }
             return results(std::move(list));
         }},
        {method("addObserver"),
         [this](const IncomingCall& call) -> MethodResult {
             addObserver(call.callerObject(call.argument<bus::ObjectPath>(0)));
             return results();
         }},
        {method("removeObserver"),
         [this](const IncomingCall& call) -> MethodResult {
             removeObserver(call.callerObject(call.argument<bus::ObjectPath>(0)));
             return results();
         }},
        {method("mainBundlePath"),
         [this](const IncomingCall&) -> MethodResult { return results(mainBundlePath()); }},
        {method("setMainBundlePath"),
         [this](const IncomingCall& call) -> MethodResult {
             if (!callerIsAdministrator(call)) {
                 return accessDenied("setMainBundlePath");
             }
             const auto path = call.argument<std::string>(0);
             if (auto error = relativePathIn("setMainBundlePath", {path})) {
                 return *std::move(error);
             }
             setMainBundlePath(path);
             return results();
         }},
        {method("setActiveUserHomeDirectory"),
         [this](const IncomingCall& call) -> MethodResult {
             if (!callerIsAdministrator(call)) {
                 return accessDenied("setActiveUserHomeDirectory");
             }
             setActiveUserHomeDirectory(call.argument<std::string>(0));
             return results();
         }},
        {method("deployedVersion"),
         [this](const IncomingCall&) -> MethodResult {
             std::optional<bus::VersionFields> fields;
             if (const auto version = deployedVersion()) {
                 fields = bus::VersionFields{version->verMajor(), version->verMinor(),
                                             version->verPatch(), version->buildDate(),
                                             version->buildNumber()};
             }
             return results(std::move(fields));
         }},
        {method("postInstallCommand"),
         [this, optional](const IncomingCall&) -> MethodResult {
             return results(optional(postInstallCommand()));
         }},
        {method("publicConfigDSocketPath"),
         [this, optional](const IncomingCall&) -> MethodResult {
             return results(optional(publicConfigDSocketPath()));
         }},
        {method("adminConfigDSocketPath"),
         [this, optional](const IncomingCall&) -> MethodResult {
             return results(optional(adminConfigDSocketPath()));
         }},
        {method("isKextAllowed"),
         [this](const IncomingCall& call) -> MethodResult {
             return results(isKextAllowed(call.argument<std::string>(0)));
         }},
        {method("isKextRegistered"),
         [this](const IncomingCall& call) -> MethodResult {
             return results(isKextRegistered(call.argument<std::string>(0)));
         }},
        {method("copyApplicationFromDMG"),
         [this](const IncomingCall& call) -> MethodResult {
             if (!callerIsAdministrator(call)) {
                 return accessDenied("copyApplicationFromDMG");
             }
             const auto source = call.argument<std::string>(0);
             const auto location = call.argument<std::string>(1);
             if (auto error = relativePathIn("copyApplicationFromDMG", {source, location})) {
                 return *std::move(error);
             }
             copyApplicationFromDMG(source, location,
                                    call.callerObject(call.argument<bus::ObjectPath>(2)));
             return results();
         }},
        {method("moveApplicationFromTrash"),
         [this](const IncomingCall& call) -> MethodResult {
             if (!callerIsAdministrator(call)) {
                 return accessDenied("moveApplicationFromTrash");
             }
             const auto path = call.argument<std::string>(0);
             const auto location = call.argument<std::string>(1);
             if (auto error = relativePathIn("moveApplicationFromTrash", {path, location})) {
                 return *std::move(error);
             }
             moveApplicationFromTrash(path, location);
             return results();
         }},
        {method("systemDeployFilePath"),
         [this, optional](const IncomingCall&) -> MethodResult {
             return results(optional(systemDeployFilePath()));
         }},
        {method("removePath"),
         [this](const IncomingCall& call) -> MethodResult {
             if (!callerIsAdministrator(call)) {
                 return accessDenied("removePath");
             }
             const auto path = call.argument<std::string>(0);
             if (auto error = relativePathIn("removePath", {path})) {
                 return *std::move(error);
             }
             removePath(path);
             return results();
         }},
    };
}
