/*
 * Serves the daemon's requests: it checks installs, uninstalls and application changes and hands
 * them to the deploy process, and it relays that process's notifications and the Trash observer's
 * to the registered observers through one queue. run brings the daemon up in a fixed order, from
 * the authorities directory through the bus connection and the start-up lock to the published
 * objects, and then stays in the main loop. The observer list and its counts per connection and
 * per user must change together, which addObserver and forgetObserver see to. Started, refused and
 * finished runs and gated operations leave audit entries.
 */
#include "service/DeployToolImpl.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <syslog.h>

#include <algorithm>
#include <any>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "broker/DTSocketServer.h"
#include "files/DTCopyFolders.h"
#include "files/DTStateFolder.h"
#include "files/DTTemporaries.h"
#include "fsenum/AutorunList.h"
#include "install/DTDeployConstants.h"
#include "install/DTDeployProcess.h"
#include "install/DTErrorValue.h"
#include "install/DTInstallJournal.h"
#include "kext/DTKextsObserver.h"
#include "kext/XNTKextPolicyDB.h"
#include "platform/base/AuditTrail.h"
#include "platform/base/Log.h"
#include "platform/bus/DeployToolBusInterface.h"
#include "platform/loop/DispatchQueue.h"
#include "platform/loop/RunLoop.h"
#include "rights/Authority.h"
#include "rights/AuthorizationsFolder.h"
#include "rights/DTAdministratorActions.h"
#include "rights/DTAuthorityService.h"
#include "rights/XNTAdminRights.h"
#include "service/DTStartupLock.h"
#include "service/ServiceManagerLink.h"
#include "service/XNTPOSIXSignalHandler.h"

namespace {

plist::Dictionary bundlePathInfo(const std::string& path) {
    return {{std::string(XNTApplicationBundlePathKey), plist::Value(path)}};
}

// deployTool(name, userInfo), made once for every observer it goes to.
std::shared_ptr<const DTNotificationQueue::Message> observerMessage(
    std::string_view name, const plist::Dictionary& userInfo) {
    return std::make_shared<const DTNotificationQueue::Message>(
        bus::request<deploytool::IDeployToolObserver::deployTool>(std::string(name), userInfo));
}

// Why an install or uninstall request did not start.
const std::string kFormRefusal =
    std::string("the authorization does not hold ") + kXNTAdminRightsName;
// These texts end up in the audit entry and its REASON field; over the bus the caller sees only
// false.
const std::string kBusyRefusal = "an install or uninstall is running already";
const std::string kNotStartedRefusal = "the run could not be started";

// An error in words for the journal: its own words or the system's, the path, and the raw
// domain and code.
std::string errorWords(const Error& error) {
    // POSIX code 2 with the path /opt/x, for example, gives "No such file or directory: /opt/x"
    // and then the domain and the 2 in brackets. The raw code stays at the end because the words
    // before it may come from the error itself and need not name it.
    std::string text;
    if (const auto* words = plist::find<std::string>(error.userInfo, "NSLocalizedDescription")) {
        text = *words;
    } else if ((error.domain == NSPOSIXErrorDomain || error.domain == NSOSStatusErrorDomain) &&
               error.code > 0 && error.code < 4096) {
        // Only codes from 1 to 4095 get here, so the cast to int loses nothing. Zero, negative and
        // larger codes are given as plain numbers below.
        text = std::strerror(static_cast<int>(error.code));
    } else {
        text = "error " + std::to_string(error.code);
    }
    if (const std::string path = error.filePath(); !path.empty()) {
        text += ": " + path;
    }
    return text + " [" + error.domain + " " + std::to_string(error.code) + "]";
}

audit::Caller auditCaller(const CallerCredentials& credentials) {
    return {credentials.uid, credentials.pid, credentials.busName};
}

std::string describeCaller(const CallerCredentials& credentials) {
    // A missing uid is kept apart from uid 0, so a caller the bus could not name is not written
    // down as root.
    return credentials.uid ? "uid " + std::to_string(*credentials.uid) : "an unknown caller";
}

// A path through a link a user could have made is refused before anything changes; the
// caller is told, while other outcomes are learnt from the file system.
std::optional<BusError> refusedForALink(std::string_view operation, const Error& error) {
    // The nullopt means "not refused for a link", not "no error". Both callers pass it on as it
    // is, so a failure of another kind reaches the client as a plain reply.
    if (error.domain != NSPOSIXErrorDomain || error.code != ELOOP) {
        return std::nullopt;
    }
    return BusError{std::string(kBusErrorFailed),
                    std::string(operation) + " refused: \"" + error.filePath() +
                        "\" passes through a link in a folder that a user can change"};
}

std::string interruptedRunText(const plist::Dictionary& entry) {
    return "an interrupted " + DTInstallJournal::describe(entry);
}

// The daemon's own state folder, then what copies that died left behind: swept in the
// background, since a folder a user can write may hold any amount, and a copy started
// meanwhile keeps its own temporaries locked. Under the start-up lock, so that no other
// daemon's copies are taken for dead ones.
void prepareState() {
    const std::string folder(DTStateFolder::kPath);
    if (auto error = DTStateFolder::prepare(folder)) {
        // Installs and uninstalls then fail before they change anything: their journal
        // cannot be written.
        NSLog("com.zentu.pro.deploy cannot keep its state in %s: %s", folder.c_str(),
              error->describe().c_str());
    } else {
        // Opened here, before the task below is queued, so the background sweep cannot reach the
        // shared list ahead of it. When the folder could not be prepared the list stays unopened,
        // and the sweep is queued all the same.
        DTCopyFolders::shared().open(folder);
    }
    // The folders are read while the lambda is being made, on the calling thread, so the worker
    // gets a finished list and does not touch the deploy process itself.
    BackgroundQueue::async([folders = DTDeployProcess::sharedInstance().temporaryFolders()] {
        DTTemporaries::sweep(folders);
        DTCopyFolders::shared().sweepListed();
    });
}

// The kext lookups' rows: the process's kext policy database, none when it is absent.
void sharedKextPolicy(const DeployToolImpl::KextVisitor& visitor) {
    // Without a reader the visitor is not called at all, so both kext lookups keep their starting
    // answer, false.
    if (XNTKextPolicyReader* reader = XNTKextPolicyDB::sharedDB()) {
        reader->enumirateKexts(visitor);
    }
}

}  // namespace

BusError DeployToolImpl::observersFull(std::string_view who) {
    return BusError{std::string(kBusErrorLimitsExceeded), "no more observers " + std::string(who)};
}

// Returns false when a step of the start-up or the loop itself fails, and true after a stop with
// status 0; a lost bus ends the process without coming back here. Locals go in reverse order of
// declaration, so the exports end before the service and the connection that their handlers use.
// Keep that order when adding a local.
bool DeployToolImpl::run() {
    RunLoop& loop = RunLoop::main();
    // Forms are checked against files there; a directory others could have prepared is not
    // trusted, and without it no form could ever pass. It is a small file system of its own
    // (the package's mount, or ours where that is absent), checked again once mounted.
    const Authority& authority = Authority::shared();
    if (!authority.prepareDirectory()) {
        return false;
    }
    // A value here is the error. The directory has already passed prepareDirectory, so the daemon
    // warns and goes on with it as it is.
    if (const auto unbounded = AuthorizationsFolder::bound(authority.directory())) {
        logMessage(LOG_WARNING, "the authorities directory " + authority.directory() +
                                    " cannot be made a file system of its own (" +
                                    unbounded->describe() + "): users can fill its file system");
    } else if (!authority.prepareDirectory()) {
        return false;
    }
    const AuthorizationsFolderKeeper keeper(authority.directory());
    // Opened ahead of the lock because the lock's wait asks this connection whether the service's
    // name has an owner.
    auto connection = BusConnection::openSystem(loop);
    if (!connection) {
        return false;
    }
    // Before anything of the product or of the daemon's state is looked at.
    const auto lock = DTStartupLock::acquire(std::string(DTStartupLock::kPath), [&connection] {
        return !connection->nameOwner(kDeployToolServiceName).empty();
    });
    // The lock is declared before the service and so outlives it: another daemon cannot get in
    // while this one is still taking itself apart.
    if (!lock) {
        return false;
    }
    prepareState();
    auto service = std::make_unique<DeployToolImpl>(*connection);
    service->setEnd([&loop, &connection](int status) {
        // Sends what is still queued on the connection, since after this either the loop stops or
        // the process ends.
        connection->flush();
        // Status 0 only stops the loop, so run returns and its locals are destroyed in the usual
        // way. Another status ends the process on the spot, which is why the steps below do by
        // hand what the normal way out would have done.
        if (status == 0) {
            loop.stop();
            return;
        }
        NSLog("com.zentu.pro.deploy lost its connection to the system bus: it ends");
        loop.runDeferred();  // the audit entries of acts already answered
        // quick_exit runs no destructors and no atexit handlers and need not write out buffered
        // output, so the streams are flushed first.
        std::fflush(nullptr);
        std::quick_exit(status);
    });
    const auto rootObject = service->publish();
    DTAuthorityService authorityService(*connection, service->gate());
    const auto authorityObject = authorityService.publish();
    // Both objects are published before the name is asked for, so a client that waits for the name
    // finds them in place. The order inside the condition matters too: if an export failed, the
    // name is not requested.
    if (!rootObject || !authorityObject || !connection->registerName(kDeployToolServiceName)) {
        return false;
    }
    if (!DTSocketServer::runWithLocalSocketPath(DTSocketServer::kDaemonSocketPath)) {
        return false;
    }
    // Kernel extensions: watch for their allowance at once when the gate kext is registered,
    // else wait for a registration first. The observer lives for the run.
    const auto kexts = DTKextsObserver::create();
    if (kexts->isVantaGateKextRegistered()) {
        kexts->observe();
    } else {
        kexts->waitForKextsRegistration();
    }
    // The name is owned and the observers are set up. What an earlier daemon left half done
    // is finished before the service manager counts the service as started; clients meanwhile
    // see a busy service.
    ServiceManagerLink serviceManager(DTDeployProcess::sharedInstance());
    DTDeployProcess::sharedInstance().resumeInterruptedRun();
    serviceManager.ready();
    // A negative result is a failure of the loop; a stop through setEnd's callback comes back as
    // zero or more.
    if (loop.run() < 0) {
        return false;
    }
    return true;
}

DeployToolImpl::DeployToolImpl(BusConnection& connection, DTDeployProcess* deployProcess,
                               KextEnumeration kexts)
    : DeployToolImpl(connection, deployProcess, std::move(kexts), Limits{}) {}

// A null deployProcess stands for the shared instance and an empty kexts for the process's own
// policy database, so a caller can put others in their place. The end given to the shutdown here
// stops the current loop and ignores the status; run replaces it through setEnd.
DeployToolImpl::DeployToolImpl(BusConnection& connection, DTDeployProcess* deployProcess,
                               KextEnumeration kexts, Limits limits)
    : connection_(connection),
      deployProcess_(deployProcess != nullptr ? *deployProcess : DTDeployProcess::sharedInstance()),
      kexts_(kexts ? std::move(kexts) : KextEnumeration(sharedKextPolicy)),
      limits_(limits),
      queue_(std::make_shared<DTNotificationQueue>(
          connection, [this](const RemoteReference& target) { notificationFailed(target); },
          limits.delivery)),
      gate_(std::make_unique<DTAdministratorGate>(connection)),
      shutdown_(std::make_unique<DTServiceShutdown>(
          deployProcess_, [this] { return queue_->isIdle(); },
          [](int) { RunLoop::current().stop(); })) {
    // Each subscription names the object it listens to, so the same notification from another
    // sender does not arrive here. The lambdas capture this, and subscriptions_ keeps the
    // registrations that belong to them.
    auto& center = NotificationCenter::defaultCenter();
    subscriptions_.push_back(
        center.addObserver(BusConnectionDidDisconnectNotification, &connection_,
                           [this](const Notification&) { shutdown_->busLost(); }));
    // Only this connection's peers: another connection of the process tells of its own, on
    // its own thread.
    subscriptions_.push_back(center.addObserver(
        NSConnectionDidDieNotification, &connection_, [this](const Notification& notification) {
            // The item holds the name of the connection that died. The pointer form of any_cast
            // gives null for another type, so such a notification is passed over instead of
            // throwing.
            if (const auto* name = std::any_cast<std::string>(&notification.item)) {
                connectionDied(*name);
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
        // Interception begins after the subscription, so a signal taken from here on finds its
        // handler waiting.
        handler->addInterceptedSignal(SIGTERM);
        handler->addInterceptedSignal(SIGINT);
    }
    // Comes after the two Trash subscriptions, so a bundle reported as soon as it is watched for
    // is not missed.
    trashObserver.addObservedBundleID(deployProcess_.mainBundleID());
}

DeployToolImpl::~DeployToolImpl() = default;

// MARK: - IDeployTool

bool DeployToolImpl::isBusy() const {
    return deployProcess_.isBusy();
}

bool DeployToolImpl::install(const plist::Data& form, bool esMode,
                             const std::string& mainBundlePath, std::int32_t pid) {
    // startInstall answers with a reason or with nothing, and nothing means started; the negation
    // turns that into a plain yes or no and drops the reason.
    return !startInstall(form, esMode, mainBundlePath, pid);
}

bool DeployToolImpl::uninstall(const plist::Data& form, std::int32_t pid) {
    return !startUninstall(form, pid);
}

std::optional<std::string> DeployToolImpl::startInstall(const plist::Data& form, bool esMode,
                                                        const std::string& mainBundlePath,
                                                        std::int32_t pid) {
    // The form is checked before the busy state, so a request without the right is recorded as
    // such even while a run is going on. An empty return means the run has started.
    uid_t holder = 0;
    if (!XNTAdminRights::checkExternalFormFor(DTAdministratorOperation::Install, form.bytes,
                                              Authority::shared(), &holder)) {
        return kFormRefusal;
    }
    // The running install records its bundle path when it ends: a refused request must not
    // change it.
    if (deployProcess_.isBusy()) {
        return kBusyRefusal;
    }
    // install is given only the pid and the mode, so the bundle path and the user have to be in
    // place before it is called.
    deployProcess_.setMainBundlePath(mainBundlePath);
    // A holder of 0 is passed on as no user at all, whether the form belongs to root or the check
    // left the value untouched; 1000 goes on as 1000.
    deployProcess_.setAuthorizedUser(holder != 0 ? std::optional<uid_t>(holder) : std::nullopt);
    if (!deployProcess_.install(pid, esMode)) {
        return kNotStartedRefusal;
    }
    return std::nullopt;
}

std::optional<std::string> DeployToolImpl::startUninstall(const plist::Data& form,
                                                          std::int32_t pid) {
    if (!XNTAdminRights::checkExternalFormFor(DTAdministratorOperation::Uninstall, form.bytes)) {
        return kFormRefusal;
    }
    // The same order as for an install: the right first, then the busy state, so the recorded
    // reason means the same for both.
    if (deployProcess_.isBusy()) {
        return kBusyRefusal;
    }
    if (!deployProcess_.uninstall(pid)) {
        return kNotStartedRefusal;
    }
    return std::nullopt;
}

// True says the request was taken, and a form without the right counts as taken because it is
// answered within this call. On false the caller has to answer itself, as the bus handler does
// with its limits error.
bool DeployToolImpl::makeAutorunList(const plist::Data& form, AutorunReply reply) {
    if (!XNTAdminRights::checkExternalFormFor(DTAdministratorOperation::AutorunList, form.bytes)) {
        reply(std::nullopt);
        return true;
    }
    if (!autorun_) {
        // Made at the first request that passes the check, and tied to the loop of the thread that
        // makes that request.
        autorun_ = std::make_unique<DTAutorunGatherer>(RunLoop::current());
    }
    // A list cut short by a bound holds what was read: nothing in it is false.
    return autorun_->request(
        [reply = std::move(reply)](const DTAutorunList& list) { reply(list.programs); });
}

std::optional<BusError> DeployToolImpl::addObserver(const RemoteReference& observer,
                                                    bool administrator) {
    // An observer that is registered already answers like a new one, but it is not counted twice
    // and gets no second replay.
    if (std::ranges::find(observers_, observer) != observers_.end()) {
        return std::nullopt;
    }
    // Nothing is stored until all four checks below and including this one have passed, so a
    // refusal leaves the list and the counts as they were. A limit of 4 lets the fourth observer
    // in, with 3 stored, and refuses the fifth, since 4 >= 4.
    if (observers_.size() >= limits_.observers) {
        return observersFull("for anyone");
    }
    const std::string& connection = observer.connectionForProxy();
    const auto known = observerConnections_.find(connection);
    // A connection that has an observer already keeps the uid found for its first one. When the
    // bus cannot tell, userOf gives kUnknownUser, so connections of unknown users share one count
    // per user.
    const uid_t user =
        known != observerConnections_.end() ? known->second.user : userOf(connection);
    // This holds for calls that do not come through the bus handler too, and for root without the
    // flag. An administrator's yes lifts only this check: the limits for the connection and the
    // user apply as before.
    if (observersNeedAdministrator() && !administrator && user != 0) {
        return observersFull("for anyone");
    }
    if (known != observerConnections_.end() &&
        known->second.observers >= limits_.observersPerConnection) {
        return observersFull("for this connection");
    }
    if (const auto count = observersPerUser_.find(user);
        count != observersPerUser_.end() && count->second >= limits_.observersPerUser) {
        return observersFull("for this user");
    }
    observers_.push_back(observer);
    // try_emplace leaves an existing entry alone, so a new connection goes from 0 to 1 and a known
    // one simply counts up.
    ++observerConnections_.try_emplace(connection, ObserverConnection{user, 0})
          .first->second.observers;
    ++observersPerUser_[user];

    static_assert(DTTrashObserver::kMaxKnownBundles + 1 < DTNotificationQueue::kMaxBacklog,
                  "the replay must fit a new observer's queue");
    // The replay goes first into the observer's queue, so it reaches the observer before
    // anything posted later; with room in the window it is sent before this call's reply.
    for (const auto& path : appPathsInTrash_) {
        if (!queue_->post(
                observer, user,
                observerMessage(DTApplicationAppearedInTrashNotification, bundlePathInfo(path)))) {
            // A post that fails drops all observers of this connection, the new one included, so
            // there is nobody left to tell of a running install. The call still answers without an
            // error.
            connectionClosed(connection);
            return std::nullopt;
        }
    }
    // The will-run of a run in progress went out before this observer was registered, so one is
    // made up for it from the process's present type and pid.
    if (deployProcess_.isBusy()) {
        postNotificationTo(
            observer, DTDeployProcessWillRunNotification,
            {{std::string(DTDeployProcessTypeKey), plist::Value(deployProcess_.processType())},
             {std::string(DTDeployProcessPIDKey), plist::Value(deployProcess_.initiatorPID())}});
    }
    return std::nullopt;
}

void DeployToolImpl::removeObserver(const RemoteReference& observer) {
    const auto it = std::ranges::find(observers_, observer);
    if (it != observers_.end()) {
        forgetObserver(it);
    }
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
    // A text that cannot be read as a version comes back as nullopt, not as an error.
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

bool DeployToolImpl::isKextAllowed(const std::string& bundleID) const {
    bool result = false;
    if (kexts_) {
        // The first row with the ID decides and ends the walk. An ID that is not listed answers
        // false, just like one that is listed but not allowed; isKextRegistered tells the two
        // apart.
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
    // The copy may end after this object is gone, so the callback holds the queue weakly and does
    // not capture this. For the same reason the user is looked up now: userOf needs this object's
    // maps and connection.
    const std::weak_ptr<DTNotificationQueue> queue = queue_;
    const uid_t user = userOf(callbackProxy.connectionForProxy());
    DTDeployProcess::copyApplicationFromDMG(
        source, location, [queue, callbackProxy, user](const std::optional<Error>& error) {
            // A client that is gone, or does not answer, changes nothing: the copy stands.
            if (const auto target = queue.lock()) {
                target->post(
                    callbackProxy, user,
                    std::make_shared<const DTNotificationQueue::Message>(
                        bus::request<deploytool::IDeployToolCallbackProxy::invoke>(error)));
            }
        });
}

std::optional<BusError> DeployToolImpl::moveApplicationFromTrash(const std::string& path,
                                                                 const std::string& location) {
    // An error that is not a link refusal falls out as nullopt, so from the reply alone a client
    // cannot tell that the move was made.
    if (auto error = DTDeployProcess::moveApplicationFromTrash(path, location)) {
        return refusedForALink("moveApplicationFromTrash", *error);
    }
    return std::nullopt;
}

std::string DeployToolImpl::systemDeployFilePath() const {
    return deployProcess_.systemDeployFilePath();
}

std::optional<BusError> DeployToolImpl::removePath(const std::string& path) {
    if (auto error = DTDeployProcess::removePath(path)) {
        return refusedForALink("removePath", *error);
    }
    return std::nullopt;
}

// MARK: - Observers

void DeployToolImpl::postNotificationTo(const RemoteReference& observer, std::string_view name,
                                        const plist::Dictionary& userInfo) {
    // A failed post costs the connection all its observers, not just this one, and each of them
    // leaves the counts through forgetObserver.
    if (!queue_->post(observer, userOf(observer.connectionForProxy()),
                      observerMessage(name, userInfo))) {
        connectionClosed(observer.connectionForProxy());
    }
}

void DeployToolImpl::postNotificationWithNameToAll(std::string_view name,
                                                   const plist::Dictionary& userInfo) {
    const auto message = observerMessage(name, userInfo);
    // A progress report is outdated by the next one, while will-run, did-finish and the Trash
    // changes each say something the next does not repeat. Only progress is therefore told as
    // LatestState.
    const auto telling = name == DTDeployProcessProgressChangedNotification
                             ? DTNotificationQueue::Telling::LatestState
                             : DTNotificationQueue::Telling::Note;
    // Failures are gathered during the walk and acted on after it. As a set it names a connection
    // once, even when three of its observers failed.
    std::set<std::string> failedConnections;
    // A copy: the walk must not depend on what a post could do to the list.
    const std::vector<RemoteReference> observers = observers_;
    for (const auto& observer : observers) {
        if (!queue_->post(observer, userOf(observer.connectionForProxy()), message, telling)) {
            failedConnections.insert(observer.connectionForProxy());
        }
    }
    for (const auto& connection : failedConnections) {
        connectionClosed(connection);
    }
}

void DeployToolImpl::connectionClosed(const std::string& connection) {
    // From the start after each removal, until a whole scan finds none.
    for (;;) {
        const auto it = std::ranges::find_if(observers_, [&](const RemoteReference& observer) {
            return observer.connectionForProxy() == connection;
        });
        if (it == observers_.end()) {
            return;
        }
        // Erasing from a vector makes this iterator invalid, so the next round searches anew
        // instead of stepping on from it.
        forgetObserver(it);
    }
}

void DeployToolImpl::connectionDied(const std::string& connection) {
    // The gate, the observer list and the queue each keep something by connection, so each is
    // told. connectionClosed also serves for connections whose post merely failed, which is why
    // the calls to the gate and the queue stand here and not in it.
    gate_->callerLeft(connection);
    connectionClosed(connection);
    queue_->connectionLeft(connection);
}

void DeployToolImpl::notificationFailed(const RemoteReference& target) {
    // A callback proxy that fails costs its client nothing more.
    if (std::ranges::find(observers_, target) != observers_.end()) {
        connectionClosed(target.connectionForProxy());
    }
}

void DeployToolImpl::forgetObserver(std::vector<RemoteReference>::iterator observer) {
    // A copy, because the erase below removes the element the iterator points to, while the queue
    // and the counts still need its name.
    const RemoteReference gone = *observer;
    observers_.erase(observer);
    queue_->remove(gone);
    const auto connection = observerConnections_.find(gone.connectionForProxy());
    if (connection == observerConnections_.end()) {
        return;
    }
    // Read before the decrement, since the entry that holds the uid may be erased next. A count
    // that falls from 2 to 1 keeps its entry and one that falls from 1 to 0 loses it, so neither
    // map gathers names without observers.
    const uid_t user = connection->second.user;
    if (--connection->second.observers == 0) {
        observerConnections_.erase(connection);
    }
    if (const auto count = observersPerUser_.find(user);
        count != observersPerUser_.end() && --count->second == 0) {
        observersPerUser_.erase(count);
    }
}

uid_t DeployToolImpl::userOf(const std::string& connection) {
    // The stored uid comes first: it still answers when the bus no longer knows the connection,
    // and it spares a question to the bus for each notification posted to an observer.
    if (const auto known = observerConnections_.find(connection);
        known != observerConnections_.end()) {
        return known->second.user;
    }
    return connection_.connectionUnixUser(connection).value_or(DTNotificationQueue::kUnknownUser);
}

// MARK: - Notification handlers

void DeployToolImpl::deployProcessNotification(const Notification& notification) {
    if (notification.name == DTDeployProcessDidFinishNotification) {
        // Before the relay: an uninstall's self-removal follows did-finish at once.
        recordFinish(notification.userInfo);
    }
    postNotificationWithNameToAll(notification.name, notification.userInfo);
}

void DeployToolImpl::trashObserverBundleWithIDAppeared(const Notification& notification) {
    const auto* path =
        plist::find<std::string>(notification.userInfo, DTTrashObserverBundlePathKey);
    if (path == nullptr) {
        return;
    }
    // Stored before it is told. addObserver replays this set, so an observer that registers later
    // learns of the same bundles as those that were there.
    appPathsInTrash_.insert(*path);
    postNotificationWithNameToAll(DTApplicationAppearedInTrashNotification, bundlePathInfo(*path));
}

void DeployToolImpl::trashObserverBundleWithIDDisappeared(const Notification& notification) {
    const auto* path =
        plist::find<std::string>(notification.userInfo, DTTrashObserverBundlePathKey);
    if (path == nullptr) {
        return;
    }
    // Taken out of the set so that a later observer is not told of a bundle that has left the
    // Trash; erasing a path that is not there does nothing.
    appPathsInTrash_.erase(*path);
    postNotificationWithNameToAll(DTApplicationDisappearedFromTrashNotification,
                                  bundlePathInfo(*path));
}

void DeployToolImpl::posixSignalOccured(const Notification&) {
    // SIGTERM and SIGINT both arrive here and are treated alike; a repeated signal is absorbed by
    // the shutdown, which starts only once.
    shutdown_->terminationRequested();
}

// MARK: - Administrators

DeferredReply DeployToolImpl::administratorOperation(const IncomingCall& call,
                                                     DTAdministratorOperation kind,
                                                     std::string_view operation, std::string target,
                                                     std::function<std::optional<BusError>()> act) {
    // The call is deferred before the gate is asked, so the reply belongs to the callback and can
    // go out after this function has returned.
    auto reply = std::make_shared<CallReply>(call.defer());
    // The operation and its paths go to polkit as details, for rules to narrow on.
    DTAdministratorGate::Request request{actionOf(kind),
                                         std::string(operation),
                                         {{"operation", std::string(operation)}, {"path", target}},
                                         call.allowsInteractiveAuthorization()};
    // The callback takes its own string from operation, which is only a view and may not outlive
    // this call. target is moved only here, after the request above has taken its copy.
    gate_->authorize(
        call, std::move(request),
        [reply, operation = std::string(operation), target = std::move(target),
         act = std::move(act)](const DTAdministratorGate::Decision& decision) {
            std::optional<BusError> failure;
            if (decision.allowed) {
                // The act runs only after a yes. Its error, if it has one, makes the outcome
                // "failed", which the audit keeps apart from polkit's "refused".
                failure = act();
            }
            // The outcome points to a string literal, so the deferred lambda may keep the bare
            // pointer after this callback has ended.
            const char* outcome = !decision.allowed ? "refused" : failure ? "failed" : "allowed";
            if (!decision.allowed) {
                reply->fail(decision.refusal);
            } else if (failure) {
                reply->fail(*failure);
            } else {
                reply->send({});
            }
            // Written once the answer is out, before the loop waits again (and when it stops).
            RunLoop::current().defer([operation, target, outcome, caller = decision.caller,
                                      allowed = decision.allowed && !failure] {
                audit::record(
                    audit::kAdministratorOperation, allowed ? LOG_NOTICE : LOG_WARNING,
                    operation + " " + target + " " + outcome + " for " + describeCaller(caller),
                    auditCaller(caller), operation, target, outcome);
            });
        });
    return DeferredReply{};
}

void DeployToolImpl::recordDeploy(const IncomingCall& call, bool install, std::string_view target,
                                  const std::optional<std::string>& refusal) {
    const CallerCredentials caller = call.callerCredentials();
    const std::string operation = install ? "install" : "uninstall";
    // Reads "install of /a/X.app" with a target and just "uninstall" without one.
    const std::string what = operation + (target.empty() ? "" : " of " + std::string(target));
    std::vector<JournalField> extra;
    // A run over one left interrupted says so: the product was not whole when it began.
    std::string over;
    if (refusal) {
        extra.push_back({"REASON", *refusal});
    } else {
        // Kept for recordFinish, which is handed only the notification and gets the caller and the
        // target from here. A refused request must not write it, because the run that is going on
        // may still need its own.
        startedRun_ = StartedRun{auditCaller(caller), std::string(target)};
        if (const auto& repairs = deployProcess_.runRepairs()) {
            over = interruptedRunText(*repairs);
            // The field gets the bare text and the sentence gets it with " over " in front, so the
            // field is filled before the string is extended. The sentence then reads like "install
            // of /a/X.app started for uid 1000 over an interrupted ...".
            extra.push_back({"INTERRUPTED_RUN", over});
            over = " over " + over;
        }
    }
    audit::record(install ? audit::kInstall : audit::kUninstall, refusal ? LOG_WARNING : LOG_NOTICE,
                  refusal ? what + " refused for " + describeCaller(caller) + ": " + *refusal
                          : what + " started for " + describeCaller(caller) + over,
                  auditCaller(caller), operation, target, refusal ? "refused" : "started",
                  std::move(extra));
}

void DeployToolImpl::recordFinish(const plist::Dictionary& userInfo) {
    const auto* type = plist::find<std::int64_t>(userInfo, DTDeployProcessTypeKey);
    // A notification without a type, or with one that is not a 64-bit integer, is recorded as an
    // install.
    const bool install = type == nullptr || *type == DTDeployProcessTypeInstall;
    const std::string operation = install ? "install" : "uninstall";
    // A finish without a recorded start, such as that of a run no bus call began, gets an empty
    // caller and an empty target.
    const StartedRun run = startedRun_.value_or(StartedRun{});
    // Cleared so that the next finish cannot be put down to this run's caller.
    startedRun_.reset();
    const std::string what = operation + (run.target.empty() ? "" : " of " + run.target);
    std::optional<Error> error;
    // The presence of the key marks the failure, whatever its value turns out to be.
    if (const auto it = userInfo.find(DTDeployProcessErrorKey); it != userInfo.end()) {
        error = errorFromValue(it->second);
        if (!error) {
            error = Error{"unknown", 0, {}};  // did-finish says it failed; the value is no error
        }
    }
    std::vector<JournalField> extra;
    if (error) {
        extra.push_back({"ERROR_DOMAIN", error->domain});
        extra.push_back({"ERROR_CODE", std::to_string(error->code)});
        if (const std::string path = error->filePath(); !path.empty()) {
            extra.push_back({"ERROR_PATH", path});
        }
        // Only in the POSIX domain is the code an errno; in another domain the same number means
        // something else and goes only into ERROR_CODE.
        if (error->domain == NSPOSIXErrorDomain) {
            extra.push_back({"ERRNO", std::to_string(error->code)});
        }
    }
    audit::record(install ? audit::kInstallFinished : audit::kUninstallFinished,
                  error ? LOG_ERR : LOG_NOTICE,
                  error ? what + " failed: " + errorWords(*error) : what + " succeeded", run.caller,
                  operation, run.target, error ? "failed" : "succeeded", std::move(extra));
}
