// Follows the volumes of the machine through the disk-arbitration session and turns its disk
// events into three notifications: a volume was mounted, unmounted, or moved to another mount
// path (a rename). Keeps the table of mounted volumes by volume identifier (uid) and the set
// of those that are network volumes; the tables are updated before each notification is
// posted, so an observer reading mountedVolumes() sees the new state.
//
// uid: the volume UUID in upper case, else the kernel's device name, else the mount path.
// Disks that are not mountable, and disks for which no uid can be formed, are ignored.
//
// Threading: main thread only. The session is scheduled on the main run loop; notifications
// are posted synchronously there, with the observer as the sender.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "platform/disks/DADisk.h"
#include "platform/disks/DASession.h"
#include "platform/base/PlistValue.h"

inline constexpr std::string_view DTMountObserverVolumeDidMountNotification =
    "DTMountObserverVolumeDidMountNotification";
inline constexpr std::string_view DTMountObserverVolumeDidUnmountNotification =
    "DTMountObserverVolumeDidUnmountNotification";
inline constexpr std::string_view DTMountObserverVolumeDidRenameNotification =
    "DTMountObserverVolumeDidRenameNotification";
inline constexpr std::string_view DTMountObserverVolumeUUIDKey = "DTMountObserverVolumeUUIDKey";
inline constexpr std::string_view DTMountObserverVolumePathKey = "DTMountObserverVolumePathKey";
inline constexpr std::string_view DTMountObserverVolumeOldPathKey =
    "DTMountObserverVolumeOldPathKey";
inline constexpr std::string_view DTMountObserverVolumeIsNetworkKey =
    "DTMountObserverVolumeIsNetworkKey";

class DTMountObserver {
  public:
    // The shared observer, made on the first call that can make one; null while the
    // session cannot be created (the next call tries again).
    static DTMountObserver* sharedObserver();
    // Makes the shared observer; the process entry calls it before start-up.
    static void load();
    // An observer with an open session scheduled on the current run loop, or null.
    static std::unique_ptr<DTMountObserver> init();

    // An observer over session, scheduled on the current run loop; without a session it
    // hears only what is handed to its device calls.
    explicit DTMountObserver(std::unique_ptr<DASession> session);
    DTMountObserver(const DTMountObserver&) = delete;
    DTMountObserver& operator=(const DTMountObserver&) = delete;
    // Unschedules and releases the session; posts nothing.
    ~DTMountObserver();

    const std::map<std::string, std::string>& mountedVolumes() const { return mountedDevices_; }
    const std::map<std::string, std::string>& knownDevices() const { return knownDevices_; }
    // Spelled so by the interface it keeps.
    bool isNerworkVolume(const std::string& uid) const;

    static std::optional<std::string> uid(const plist::Dictionary& description);
    static std::optional<std::string> mountPoint(const plist::Dictionary& description);
    static std::optional<std::string> device(const plist::Dictionary& description);
    static bool isNetwork(const plist::Dictionary& description);
    static bool isMountableDevice(const plist::Dictionary& description);
    static std::optional<plist::Dictionary> deviceDescription(const DADisk& disk);

    void deviceAppeared(const DADisk& disk);
    void deviceDisappeared(const DADisk& disk);
    void deviceDescriptionChanged(const DADisk& disk);

    void volumeMounted(const std::string& uid, const std::string& path, bool isNetwork);
    void volumeUnmounted(const std::string& uid, const std::string& path, bool isNetwork);
    void volumeRenamed(const std::string& uid, const std::string& path, const std::string& oldPath,
                       bool isNetwork);

  private:
    struct Volume {
        std::string uid;
        std::optional<std::string> path;
        bool network = false;
    };
    // The disk's uid, mount path and network flag; nullopt when the event is to be ignored.
    static std::optional<Volume> volumeOf(const DADisk& disk);

    std::map<std::string, std::string> knownDevices_;
    std::map<std::string, std::string> mountedDevices_;
    std::set<std::string> mountedNetworkDevices_;
    std::unique_ptr<DASession> sessionRef_;
};
