/*
 * Wraps a bus connection so that callers use typed calls and plain C++ values. Either connect()
 * opens the bus on the current thread's run loop and hands it to the private constructor, which
 * records the service's name and object path for later calls. Exported objects share that
 * connection, each under a path from nextPath(), and the caller passes the returned export to a
 * call so that the service learns the path. Replies that need converting pass on a call's error
 * first, then an absent value, then the converted one.
 */
#include "client/DeployToolClient.h"

#include <chrono>

#include "platform/loop/RunLoop.h"
#include "rights/PolkitAuthority.h"

DeployToolClient::DeployToolClient(std::unique_ptr<BusConnection> connection)
    : connection_(std::move(connection)),
      service_{std::string(kDeployToolServiceName), std::string(kDeployToolObjectPath)} {
    // Lets exported objects be served while a call of this client is still waiting. Without it, a
    // callback that arrives during the call would have to wait for the run loop.
    connection_->setServesWhileWaiting(true);
}

std::unique_ptr<DeployToolClient> DeployToolClient::connect(Error* error) {
    auto connection = BusConnection::openSystem(RunLoop::current(), error);
    if (!connection) {
        return nullptr;
    }
    // The constructor is private, so std::make_unique cannot reach it.
    return std::unique_ptr<DeployToolClient>(new DeployToolClient(std::move(connection)));
}

void DeployToolClient::setAllowsInteractiveAuthorization(bool allowed) {
    connection_->setAllowsInteractiveAuthorization(allowed);
    // The timeout is only ever raised here; passing false later clears the flag but keeps the
    // longer wait.
    if (allowed) {
        // A call may wait for a person typing a password: longer than the service waits.
        connection_->setCallTimeout(std::chrono::duration_cast<std::chrono::microseconds>(
            PolkitAuthority::kInteractiveTimeout + std::chrono::seconds(5)));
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

// One counter serves all kinds, so an observer and then a callback end in "/client/observer/1" and
// "/client/callback/2". Numbers are not reused, so a late call to a destroyed object cannot land
// on a newer one.
std::string DeployToolClient::nextPath(std::string_view kind) {
    return std::string(kDeployToolObjectPath) + "/client/" + std::string(kind) + "/" +
           std::to_string(++exported_);
}

// handler must hold a function, because it is called without a check. The reply goes back only
// after it returns, so a slow handler uses up the service's waiting time.
DeployToolClient::ExportedObject DeployToolClient::exportObserver(ObserverHandler handler) {
    using deploytool::IDeployToolObserver;
    return connection_->serve<IDeployToolObserver>(
        nextPath("observer"),
        bus::Handlers{
            [handler = std::move(handler)](
                IDeployToolObserver::deployTool, const IncomingCall&, const std::string& name,
                const plist::Dictionary& userInfo) -> IDeployToolObserver::deployTool::Reply {
                handler(name, userInfo);
                return {};
            }});
}

DeployToolClient::ExportedObject DeployToolClient::exportCallbackProxy(Callback callback) {
    using deploytool::IDeployToolCallbackProxy;
    return connection_->serve<IDeployToolCallbackProxy>(
        nextPath("callback"),
        bus::Handlers{
            [callback = std::move(callback)](
                IDeployToolCallbackProxy::invoke, const IncomingCall&,
                const std::optional<Error>& error) -> IDeployToolCallbackProxy::invoke::Reply {
                // An empty callback is allowed: the service still gets its reply and the result is
                // ignored.
                if (callback) {
                    callback(error);
                }
                return {};
            }});
}

Expected<std::optional<std::set<std::string>>> DeployToolClient::makeAutorunList(
    const plist::Data& form) {
    auto list = call<IDeployTool::makeAutorunList>(form);
    if (!list) {
        return std::move(list).error();
    }
    // No list and an empty list are different answers, so the absent one is returned as an empty
    // optional and not as an empty set.
    if (!*list) {
        return std::optional<std::set<std::string>>();
    }
    // The set sorts the programs and merges duplicates, so the order of the reply is lost.
    return std::optional(std::set<std::string>((*list)->begin(), (*list)->end()));
}

// Builds the same keyed dictionary that XNTVersion decodes, so the keys must match the ones
// initWithCoder reads. The build date's key is left out when the service sent none.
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

Expected<std::optional<XNTVersion>> DeployToolClient::deployedVersion() {
    auto fields = call<IDeployTool::deployedVersion>();
    if (!fields) {
        return std::move(fields).error();
    }
    if (!*fields) {
        return std::optional<XNTVersion>();
    }
    // The result can be empty here too, if initWithCoder makes no version from the fields.
    return versionFromFields(**fields);
}
