// Tells the rest of the service when an application bundle with one of a set of bundle
// identifiers arrives in a Trash folder and when it leaves again.
//
// Watched: the Trash of every mounted volume (".Trashes" at its top) and of the active user's
// home directory (".Trash"), and, as a Linux desktop puts things away, "$HOME/.local/share/
// Trash/files" and each volume's "$MOUNT/.Trash-$UID/files" and "$MOUNT/.Trash/$UID/files" for
// the uid owning the active home directory. Changes come from the file-system observer,
// volumes from the mount observer, bundles from the bundle enumerator.
//
// Invariant: a path is a known bundle exactly from its appeared notification to its
// disappeared notification. Known bundles are bounded (kMaxKnownBundles): past the bound a
// bundle is not announced until others have left.
//
// The disk work (rescans, checks of the known bundles) is done off the main loop by a
// DTTrashScanner, in the order it was asked for; the decisions are taken on the main thread
// when the results come back, against the state then (watched identifiers, backups rule,
// known bundles). Requests already waiting are not repeated.
//
// A newly mounted volume is left alone for kVolumeSettle before its Trash folders are watched
// and scanned, and a volume unmounted meanwhile is never looked at: whoever mounted it may
// unmount it at once, and a descriptor of ours on it would make that fail. A volume being
// unmounted has its scans given up; results of scans of a folder no longer watched are
// dropped. For the same reason the two notifications are posted only once nothing of ours
// holds or is about to open a descriptor where they point: no scan running or waiting, and
// every watched tree settled (a walk holds its folders only within one turn of the loop,
// but goes on at the next). Until then they are held, in order, for at most kMaxHold (a
// bound for Trash folders that keep changing; the watch of a Trash of 5,000 folders settles in
// well under a second); so whoever hears of the application in a volume's Trash can unmount
// the volume at once.
//
// Threading: main thread only; notifications are posted there, with the observer as sender.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "observers/DTFSObserver.h"
#include "observers/DTMountObserver.h"
#include "observers/DTTrashScanner.h"
#include "platform/loop/NotificationCenter.h"

inline constexpr std::string_view DTTrashObserverBundleWithIDAppearedNotification =
    "DTTrashObserverBundleWithIDAppearedNotification";
inline constexpr std::string_view DTTrashObserverBundleWithIDDisappearedNotification =
    "DTTrashObserverBundleWithIDDisappearedNotification";
inline constexpr std::string_view DTTrashObserverBundleIDKey = "DTTrashObserverBundleIDKey";
inline constexpr std::string_view DTTrashObserverBundlePathKey = "DTTrashObserverBundlePathKey";

class DTTrashObserver final : public DTFSObserverDelegate {
  public:
    // Every known path is told again to each client that registers, so the bound stays well
    // inside what one client's notification queue holds.
    static constexpr std::size_t kMaxKnownBundles = 128;
    static constexpr std::chrono::milliseconds kVolumeSettle{500};
    static constexpr std::chrono::milliseconds kMaxHold{5000};

    // The process's observer, made on first use over the shared mount observer and never
    // released.
    static DTTrashObserver& sharedObserver();

    // Follows mountObserver's volumes (none when it is null); watches through service.
    explicit DTTrashObserver(DTMountObserver* mountObserver,
                             FSEventService& service = FSEventService::shared());
    DTTrashObserver(const DTTrashObserver&) = delete;
    DTTrashObserver& operator=(const DTTrashObserver&) = delete;
    ~DTTrashObserver() override;

    const std::set<std::string>& observedBundlesID() const { return observedBundlesID_; }
    void addObservedBundleID(const std::string& bundleID);
    void removeObservedBundleID(const std::string& bundleID);
    void removeAllObservedBundlesID();

    const std::string& activeUserHomeDirectory() const { return activeUserHomeDirectory_; }
    void setActiveUserHomeDirectory(const std::string& directory);

    bool isIgnoreTimeMachineBackups() const { return ignoreTimeMachineBackups_; }
    void setIgnoreTimeMachineBackups(bool ignore);

    const std::set<std::string>& observedTrashes() const { return fsObserver_.rootPaths(); }
    const std::map<std::string, std::string>& knownBundlesInTrashes() const {
        return knownBundlesID_;
    }

    static std::string trashPathOnVolume(const std::string& path);
    static std::string trashPathOnUserHomeDirectory(const std::string& path);
    // The Linux desktop's: "$MOUNT/.Trash-$UID/files" and "$MOUNT/.Trash/$UID/files".
    static std::vector<std::string> desktopTrashPathsOnVolume(const std::string& path, uid_t uid);
    // "$HOME/.local/share/Trash/files".
    static std::string desktopTrashPathOnUserHomeDirectory(const std::string& path);
    static bool isTimeMachineBackup(const std::string& path);

    void rescanPath(const std::string& path);
    void rescanAll();
    void removeMissedKnownBundles();

    void bundleAtPathAppeared(const std::string& path, const std::string& bundleID);
    void bundleAtPathDisappeared(const std::string& path, const std::string& bundleID);

    void fsObserver(DTFSObserver& observer, const std::string& pathChanged,
                    bool recursive) override;

    void volumeMountedNotification(const Notification& notification);
    void volumeRenamedNotification(const Notification& notification);
    void volumeUnmountedNotification(const Notification& notification);

    // No disk work is waiting or running, and no notification is held.
    bool isIdle() const {
        return pending_.empty() && !inFlight_ && !dispatch_ && settling_.empty() && held_.empty();
    }
    const DTFSObserver& fileSystemObserver() const { return fsObserver_; }

  private:
    std::vector<std::string> trashesOnVolume(const std::string& mountPath) const;
    std::vector<std::string> desktopTrashesOnVolume(const std::string& mountPath) const;
    static std::vector<std::string> trashesOnHome(const std::string& home);
    std::string trashRootOf(const std::string& path) const;
    void request(DTTrashScanner::Step step);
    void dispatchPending();
    void apply(const std::vector<DTTrashScanner::Step>& steps,
               std::vector<DTTrashScanner::Result> results);
    void applyRescan(const DTTrashScanner::Step& step, const DTTrashScanner::Result& result);
    void applyCheck(const DTTrashScanner::Result& result);
    void volumeSettled(std::string mountPath);
    // Posts the held notifications once nothing holds descriptors, or the hold is too long.
    void releaseHeld();

    DTMountObserver* mountObserver_;
    std::set<std::string> observedBundlesID_;
    std::string activeUserHomeDirectory_;
    std::optional<uid_t> activeUserUid_;
    DTFSObserver fsObserver_;
    std::map<std::string, std::string> knownBundlesID_;
    bool ignoreTimeMachineBackups_ = true;

    DTTrashScanner scanner_;
    std::deque<DTTrashScanner::Step> pending_;
    bool inFlight_ = false;
    EventSource dispatch_;
    std::map<std::string, EventSource> settling_;  // mount path to its settle timer
    FSEventService& service_;
    struct Held {
        std::string_view name;
        plist::Dictionary userInfo;
    };
    std::vector<Held> held_;
    std::chrono::steady_clock::time_point heldSince_;
    EventSource holdCheck_;
    std::vector<NotificationCenter::Subscription> subscriptions_;
};
