// DeployToolImpl's methods as the bus calls them: each handler checks what the call brings
// (absolute paths, the caller's rights) and answers with the method's result or error.
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>

#include "install/DTDeployProcess.h"
#include "platform/bus/DeployToolBusInterface.h"
#include "service/ActiveSession.h"
#include "service/DeployToolImpl.h"

namespace {

// Root would resolve a relative path against its own working directory, not the caller's.
std::optional<BusError> relativePathIn(std::string_view operation,
                                       std::initializer_list<std::string> paths) {
    // The first path that is not absolute decides the answer and is the one quoted. An empty path
    // is not absolute either, so it is refused here too.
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

// A handler answers in one of three ways: with a value at once, with a BusError, or with a
// DeferredReply after it has passed the call on to something that answers later. The handlers
// capture this, so they may run only while the object lives.
BusConnection::Export DeployToolImpl::publish() {
    using deploytool::IDeployTool;
    using Call = const IncomingCall&;
    // Turns a plain string into an optional one, for the getters below that have a value to give
    // in every case.
    const auto present = [](std::string value) { return std::optional<std::string>(value); };
    return connection_.serve<IDeployTool>(
        std::string(kDeployToolObjectPath),
        bus::Handlers{
            [this](IDeployTool::isBusy, Call) { return isBusy(); },
            [this](IDeployTool::install, Call call, const plist::Data& form, bool esMode,
                   const std::string& bundlePath, std::int32_t pid) -> IDeployTool::install::Reply {
                if (auto error = relativePathIn("install", {bundlePath})) {
                    // A call refused for its path is recorded as well, so the audit has an entry
                    // for each install request that reaches this handler, started or not.
                    recordDeploy(call, true, bundlePath, error->message);
                    return *std::move(error);
                }
                // An empty refusal means the run has started, hence the negation in the reply. A
                // form without the right, a busy process and a failed start all answer false;
                // which of them it was goes only into the audit entry.
                const auto refusal = startInstall(form, esMode, bundlePath, pid);
                recordDeploy(call, true, bundlePath, refusal);
                if (!refusal) {
                    // Set only after a start: a refused call must not put its connection in the
                    // place of the one whose run is going on.
                    queue_->setOwnConnection(call.sender());
                }
                return !refusal;
            },
            [this](IDeployTool::uninstall, Call call, const plist::Data& form, std::int32_t pid) {
                const auto refusal = startUninstall(form, pid);
                // An uninstall names no bundle, so the target is empty and the entry's text leaves
                // out its "of ..." part.
                recordDeploy(call, false, {}, refusal);
                if (!refusal) {
                    queue_->setOwnConnection(call.sender());
                }
                return !refusal;
            },
            [this](IDeployTool::makeAutorunList, Call call, const plist::Data& form) {
                // Users' launch jobs are read on a worker; the loop serves everyone meanwhile.
                auto reply = std::make_shared<bus::LaterReply<IDeployTool::makeAutorunList>>(call);
                // The reply is shared because either side may need it: the callback sends the
                // list, or the code below fails the call when the request was not taken. A form
                // without the right counts as taken and comes back without a list, so the client
                // gets an empty optional and not an error.
                const bool taken =
                    makeAutorunList(form, [reply](std::optional<std::set<std::string>> programs) {
                        std::optional<std::vector<std::string>> list;
                        if (programs) {
                            // A set is sorted and free of duplicates, and the vector keeps that.
                            // An empty set still makes a list, so "nothing found" stays distinct
                            // from "no list".
                            list.emplace(programs->begin(), programs->end());
                        }
                        reply->send(std::move(list));
                    });
                if (!taken) {
                    reply->fail(BusError{std::string(kBusErrorLimitsExceeded),
                                         "too many autorun list requests wait already"});
                }
                // Also returned after the failure above: the answer goes through the reply object
                // in both cases, never through this return value.
                return DeferredReply{};
            },
            [this](IDeployTool::addObserver, Call call,
                   const bus::ObjectPath& path) -> IDeployTool::addObserver::Reply {
                const RemoteReference observer = call.callerObject(path);
                const auto uid = call.callerUid();
                // A caller whose uid is unknown does not count as root and takes the way through
                // the gate once the open places are gone.
                if (!observersNeedAdministrator() || (uid && *uid == 0)) {
                    return addObserver(observer);
                }
                // Only the administrators' places are left: polkit says, without a prompt.
                auto reply = std::make_shared<bus::LaterReply<IDeployTool::addObserver>>(call);
                gate_->authorize(
                    call,
                    {kXNTAdminRightsName, "use the administrators' observer places", {}, false},
                    [this, reply, observer](const DTAdministratorGate::Decision& decision) {
                        // A yes from polkit does not promise a place: addObserver still applies
                        // its limits for the whole list, the connection and the user. A no is
                        // worded like a full list, so the client gets the same error for both.
                        auto refused = decision.allowed
                                           ? addObserver(observer, true)
                                           : std::optional(observersFull("for anyone"));
                        if (refused) {
                            reply->fail(*refused);
                        } else {
                            reply->send();
                        }
                    });
                return DeferredReply{};
            },
            [this](IDeployTool::removeObserver, Call call,
                   const bus::ObjectPath& path) -> IDeployTool::removeObserver::Reply {
                // An observer that was not registered is passed over, and the reply is the same
                // empty one.
                removeObserver(call.callerObject(path));
                return {};
            },
            [this](IDeployTool::mainBundlePath, Call) { return mainBundlePath(); },
            [this](IDeployTool::setMainBundlePath, Call call,
                   const std::string& path) -> IDeployTool::setMainBundlePath::Reply {
                // Checked before the gate, so nobody is asked to authorize a call that would be
                // refused for its path anyway.
                if (auto error = relativePathIn("setMainBundlePath", {path})) {
                    return *std::move(error);
                }
                return administratorOperation(call, DTAdministratorOperation::SetMainBundlePath,
                                              "setMainBundlePath", path,
                                              [this, path]() -> std::optional<BusError> {
                                                  // The lambda holds its own copy of the path, since
                                                  // it runs when the gate has decided and the
                                                  // handler's arguments may be gone by then.
                                                  setMainBundlePath(path);
                                                  return std::nullopt;
                                              });
            },
            [this](IDeployTool::setActiveUserHomeDirectory, Call call,
                   const std::string& path) -> IDeployTool::setActiveUserHomeDirectory::Reply {
                // The user in front of the machine may point the Trash watch at her own
                // home; anyone else, and any other folder, needs polkit's yes.
                if (const auto uid = call.callerUid(); uid &&
                                                       ActiveSession::isOwnHome(*uid, path) &&
                                                       ActiveSession::isActiveLocalUser(*uid)) {
                    // The uid must be known, the folder must be that user's home and the user must
                    // be the active local one; if one of these is missing, the call goes to the
                    // gate. This way does not pass through administratorOperation, so it leaves no
                    // entry for an administrator's operation.
                    setActiveUserHomeDirectory(path);
                    return {};
                }
                return administratorOperation(call, DTAdministratorOperation::WatchOtherHome,
                                              "setActiveUserHomeDirectory", path,
                                              [this, path]() -> std::optional<BusError> {
                                                  setActiveUserHomeDirectory(path);
                                                  return std::nullopt;
                                              });
            },
            [this](IDeployTool::deployedVersion, Call) {
                std::optional<bus::VersionFields> fields;
                if (const auto version = deployedVersion()) {
                    // The fields are filled only when the version text could be read as a version;
                    // otherwise the reply is an empty optional and not a version of zeros.
                    fields = bus::VersionFields{version->verMajor(), version->verMinor(),
                                                version->verPatch(), version->buildDate(),
                                                version->buildNumber()};
                }
                return fields;
            },
            [this, present](IDeployTool::postInstallCommand, Call) {
                return present(postInstallCommand());
            },
            [this, present](IDeployTool::publicConfigDSocketPath, Call) {
                return present(publicConfigDSocketPath());
            },
            [this, present](IDeployTool::adminConfigDSocketPath, Call) {
                return present(adminConfigDSocketPath());
            },
            [this](IDeployTool::isKextAllowed, Call, const std::string& bundleID) {
                return isKextAllowed(bundleID);
            },
            [this](IDeployTool::isKextRegistered, Call, const std::string& bundleID) {
                return isKextRegistered(bundleID);
            },
            [this](IDeployTool::copyApplicationFromDMG, Call call, const std::string& source,
                   const std::string& location,
                   const bus::ObjectPath& proxy) -> IDeployTool::copyApplicationFromDMG::Reply {
                // Both file paths are checked. The proxy is an object path on the caller's own
                // connection, so this rule is not for it.
                if (auto error = relativePathIn("copyApplicationFromDMG", {source, location})) {
                    return *std::move(error);
                }
                // Source and destination go in as one target, so polkit's "path" detail and the
                // audit entry both read like "/a/X.app -> /b". A polkit rule that compares that
                // detail has to expect this form.
                return administratorOperation(
                    call, DTAdministratorOperation::PlaceApplication, "copyApplicationFromDMG",
                    source + " -> " + location,
                    [this, source, location,
                     callbackProxy = call.callerObject(proxy)]() -> std::optional<BusError> {
                        copyApplicationFromDMG(source, location, callbackProxy);
                        // Success here says only that the copy was handed over. An error of the
                        // copy itself is told through the callback proxy, not in the reply to this
                        // call.
                        return std::nullopt;
                    });
            },
            [this](IDeployTool::moveApplicationFromTrash, Call call, const std::string& path,
                   const std::string& location) -> IDeployTool::moveApplicationFromTrash::Reply {
                if (auto error = relativePathIn("moveApplicationFromTrash", {path, location})) {
                    return *std::move(error);
                }
                return administratorOperation(
                    call, DTAdministratorOperation::PlaceApplication, "moveApplicationFromTrash",
                    path + " -> " + location,
                    [this, path, location] { return moveApplicationFromTrash(path, location); });
            },
            [this, present](IDeployTool::systemDeployFilePath, Call) {
                return present(systemDeployFilePath());
            },
            [this](IDeployTool::removePath, Call call,
                   const std::string& path) -> IDeployTool::removePath::Reply {
                if (auto error = relativePathIn("removePath", {path})) {
                    return *std::move(error);
                }
                return administratorOperation(call, DTAdministratorOperation::RemovePath,
                                              "removePath", path,
                                              [this, path] { return removePath(path); });
            },
            [this](IDeployTool::installedVersion, Call) {
                // Both values are taken in one handler call, so the client need not put together
                // answers from two moments.
                return std::tuple{deployProcess_.isInstalled(), deployProcess_.installedVersion()};
            },
            [this](IDeployTool::interruptedRun, Call) {
                // No interrupted run answers as an empty dictionary, so a client tells the two
                // apart by whether it has entries.
                return deployProcess_.interruptedRun().value_or(plist::Dictionary{});
            },
        },
        // Every call knows its caller before it runs: the gate and the audit need it.
        {.knowCallersFirst = true});
}
