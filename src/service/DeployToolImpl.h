// The daemon's root object: the IDeployTool operations that clients call over the bus, and
// the registry of the clients' observers, to which every deploy event and every arrival or
// departure of the main application in a Trash is relayed.
//
// The object forwards almost everything: to the deploy process, the autorun list, the kext
// policy database and the Trash observer. Operations that take a form answer false (or nil)
// and do nothing when the form does not pass as administrator rights. The ones that make
// root act on paths without a form (setMainBundlePath, copyApplicationFromDMG,
// moveApplicationFromTrash, removePath, and setActiveUserHomeDirectory unless it is the
// caller's own home and the caller the user of the active local session) ask polkit for the
// caller at each call, each for its own action (DTAdministratorGate), and are answered once
// it has answered; a refused caller gets an error reply in words and nothing happens. Each
// such call, each install and each uninstall request (started, or refused with the reason)
// and the end of each install and uninstall run (its outcome and error) leave one audit
// entry. Paths sent over the bus must be absolute; a relative one gets an invalid-arguments
// error reply and changes nothing.
//
// Observers are bounded: kMaxObserversPerConnection per client connection,
// kMaxObserversPerUser per user (so that no one user can take every place) and
// kMaxObservers in all, of which the last kAdministratorObservers are kept for
// administrators' clients: root's, or those of a caller polkit lets have
// com.zentu.adminRights without a prompt (asked only when the caller needs those places).
// Past a bound addObserver answers LimitsExceeded and keeps nothing.
// Calls to observers and callback proxies go through a DTNotificationQueue: they never
// wait, each observer gets its notifications in order, and an observer that fails (error
// reply, no reply within the bound, a full backlog) is dropped with every observer of its
// connection, as when its client leaves the bus.
//
// Threading: main thread only. Every operation, every notification handler and every
// reply from an observer runs there. Walks over the observer list go over a copy, so
// nothing a post leads to can change the list under them.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fsenum/AutorunList.h"
#include "observers/DTTrashObserver.h"
#include "platform/base/AuditTrail.h"
#include "platform/base/PlistValue.h"
#include "platform/bus/BusConnection.h"
#include "platform/bus/RemoteReference.h"
#include "platform/loop/NotificationCenter.h"
#include "rights/DTAdministratorActions.h"
#include "rights/DTAdministratorGate.h"
#include "rights/XNTAdminRights.h"
#include "service/DTNotificationQueue.h"
#include "service/DTServiceShutdown.h"
#include "service/XNTVersion.h"

class DTDeployProcess;

class DeployToolImpl {
  public:
    // The kext policy database's enumeration: calls the visitor once per entry with the
    // bundle identifier and the allowed flag, until the visitor sets stop.
    using KextVisitor = std::function<void(const std::string& bundleID, bool allowed, bool& stop)>;
    using KextEnumeration = std::function<void(const KextVisitor& visitor)>;

    static constexpr std::size_t kMaxObserversPerConnection = 16;
    static constexpr std::size_t kMaxObserversPerUser = 64;
    static constexpr std::size_t kMaxObservers = 1024;
    static constexpr std::size_t kAdministratorObservers = 64;

    struct Limits {
        std::size_t observersPerConnection = kMaxObserversPerConnection;
        std::size_t observersPerUser = kMaxObserversPerUser;
        std::size_t observers = kMaxObservers;
        std::size_t administratorObservers = kAdministratorObservers;
        DTNotificationQueue::Limits delivery{};
    };

    // Takes the start-up lock (DTStartupLock.h), sweeps what copies that died left, publishes
    // the service on the system bus, starts the socket broker, finishes an install or
    // uninstall an earlier daemon left interrupted (DTDeployProcess::resumeInterruptedRun)
    // and runs the main run loop until SIGTERM or SIGINT stops it: true then; false when the
    // lock is another daemon's, the name cannot be claimed or the broker cannot start. A
    // stop lets a running install or uninstall reach its next row boundary first; a lost
    // bus does the same and then ends the process with DTServiceShutdown::kLostBusStatus.
    // Call on the main thread before any other thread exists, so that the intercepted
    // signals are blocked everywhere.
    static bool run();

    // Subscribes to the deploy process, the Trash observer, the signal handler and the loss
    // of connection and intercepts SIGTERM and SIGINT. Observers are called over connection,
    // which outlives the object. The kext lookups read kexts, by default
    // XNTKextPolicyDB::sharedDB(). A stop (or the bus lost) ends by stopping the current run
    // loop, until setEnd says otherwise.
    explicit DeployToolImpl(BusConnection& connection, DTDeployProcess* deployProcess = nullptr,
                            KextEnumeration kexts = {});
    DeployToolImpl(BusConnection& connection, DTDeployProcess* deployProcess, KextEnumeration kexts,
                   Limits limits);
    DeployToolImpl(const DeployToolImpl&) = delete;
    DeployToolImpl& operator=(const DeployToolImpl&) = delete;
    ~DeployToolImpl();

    // The object on the bus at the service's path; the object must outlive the export.
    BusConnection::Export publish();

    // IDeployTool, in protocol order. A form is an external authorization form.
    bool isBusy() const;
    bool install(const plist::Data& form, bool esMode, const std::string& mainBundlePath,
                 std::int32_t pid);
    bool uninstall(const plist::Data& form, std::int32_t pid);
    // Answers later, on the main loop, once a worker has gathered the list (AutorunList.h);
    // at once with nothing for a form that does not pass. False (reply not called) when too
    // many requests wait already.
    using AutorunReply = std::function<void(std::optional<std::set<std::string>> programs)>;
    bool makeAutorunList(const plist::Data& form, AutorunReply reply);
    // An error (LimitsExceeded) when a bound refuses the observer. The administrators'
    // places are open to root's connections and, with administrator, to the caller polkit
    // said yes for.
    std::optional<BusError> addObserver(const RemoteReference& observer,
                                        bool administrator = false);
    // Whether an observer more would take one of the administrators' places.
    bool observersNeedAdministrator() const {
        return observers_.size() + limits_.administratorObservers >= limits_.observers;
    }
    void removeObserver(const RemoteReference& observer);
    std::optional<std::string> mainBundlePath() const;
    void setMainBundlePath(const std::string& path);
    void setActiveUserHomeDirectory(const std::string& path);
    std::optional<XNTVersion> deployedVersion() const;
    std::string postInstallCommand() const;
    std::string publicConfigDSocketPath() const;
    std::string adminConfigDSocketPath() const;
    bool isKextAllowed(const std::string& bundleID) const;
    bool isKextRegistered(const std::string& bundleID) const;
    void copyApplicationFromDMG(const std::string& source, const std::string& location,
                                const RemoteReference& callbackProxy);
    // An error when a link in a folder a user can change stood on either path (nothing was
    // moved); other outcomes are learnt from the file system.
    std::optional<BusError> moveApplicationFromTrash(const std::string& path,
                                                     const std::string& location);
    std::string systemDeployFilePath() const;
    // The same for the removal.
    std::optional<BusError> removePath(const std::string& path);

    const std::vector<RemoteReference>& observers() const { return observers_; }
    const std::set<std::string>& appPathsInTrash() const { return appPathsInTrash_; }
    const DTNotificationQueue& notificationQueue() const { return *queue_; }
    // polkit's checks for this object's callers, shared with the authority object.
    DTAdministratorGate& gate() { return *gate_; }
    // What ends the service once a stop or a lost bus has let the running run end.
    void setEnd(DTServiceShutdown::End end) { shutdown_->setEnd(std::move(end)); }

  private:
    struct ObserverConnection {
        uid_t user;
        std::size_t observers;
    };

    void postNotificationTo(const RemoteReference& observer, std::string_view name,
                            const plist::Dictionary& userInfo);
    void postNotificationWithNameToAll(std::string_view name, const plist::Dictionary& userInfo);
    void connectionClosed(const std::string& connection);
    // The client left the bus: its observers go, and its calls stop counting.
    void connectionDied(const std::string& connection);
    void notificationFailed(const RemoteReference& target);
    void forgetObserver(std::vector<RemoteReference>::iterator observer);
    // The uid of connection on the bus, or DTNotificationQueue::kUnknownUser.
    uid_t userOf(const std::string& connection);

    void deployProcessNotification(const Notification& notification);
    void trashObserverBundleWithIDAppeared(const Notification& notification);
    void trashObserverBundleWithIDDisappeared(const Notification& notification);
    void posixSignalOccured(const Notification& notification);

    // Runs act once polkit lets call's caller have root perform operation on target, and
    // answers the call then, with act's error if it gives one; a refusal answers its error
    // and runs nothing.
    DeferredReply administratorOperation(const IncomingCall& call, DTAdministratorOperation kind,
                                         std::string_view operation, std::string target,
                                         std::function<std::optional<BusError>()> act);
    // Why an install (install) or uninstall would not start now; nothing when it starts.
    std::optional<std::string> startInstall(const plist::Data& form, bool esMode,
                                            const std::string& mainBundlePath, std::int32_t pid);
    std::optional<std::string> startUninstall(const plist::Data& form, std::int32_t pid);
    // The audit entry of a request to install or uninstall: started, or refused and why.
    void recordDeploy(const IncomingCall& call, bool install, std::string_view target,
                      const std::optional<std::string>& refusal);
    // The audit entry of a run's end, from its did-finish notification.
    void recordFinish(const plist::Dictionary& userInfo);

    BusConnection& connection_;
    DTDeployProcess& deployProcess_;
    KextEnumeration kexts_;
    Limits limits_;
    std::set<std::string> appPathsInTrash_;
    std::vector<RemoteReference> observers_;
    std::map<std::string, ObserverConnection> observerConnections_;
    std::map<uid_t, std::size_t> observersPerUser_;
    // Shared with the callbacks of background copies, which may outlive the object.
    std::shared_ptr<DTNotificationQueue> queue_;
    std::unique_ptr<DTAutorunGatherer> autorun_;
    // Who started the running install or uninstall, and what it installs, for its end's entry.
    struct StartedRun {
        audit::Caller caller;
        std::string target;
    };
    std::optional<StartedRun> startedRun_;
    // After what its checks' continuations use, so that they go first.
    std::unique_ptr<DTAdministratorGate> gate_;
    std::unique_ptr<DTServiceShutdown> shutdown_;
    std::vector<NotificationCenter::Subscription> subscriptions_;  // last: ends first
};
