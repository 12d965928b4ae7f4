/*
 * Turns disk events into a table of mounted volumes and posts a notification for each change to
 * it. Each of the three device callbacks first reduces its disk to a Volume through volumeOf,
 * which drops disks that do not count, then compares the mount path in the event with the one in
 * mountedDevices_ to choose between mounted, unmounted and renamed. The volume methods change the
 * tables and then post synchronously, so handlers run inside the disk callback. The description
 * helpers are static and keep no state, and uid ties an event to its earlier entry.
 */
#include "observers/DTMountObserver.h"

#include <cctype>

#include "platform/loop/NotificationCenter.h"
#include "platform/loop/RunLoop.h"

namespace {

// Mount paths carry no trailing separator ("/" stays itself).
std::string withoutTrailingSeparator(std::string path) {
    // The size test keeps "/" whole, while "/Volumes/A//" becomes "/Volumes/A". Paths are later
    // compared as exact strings, so a leftover separator would look like a rename.
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    return path;
}

// An empty string counts as missing, which lets uid fall through to its next source and stops an
// empty path from passing for a mount point. The pointer refers into description and lives no
// longer than it.
const std::string* text(const plist::Dictionary& description, std::string_view key) {
    const auto* value = plist::find<std::string>(description, key);
    return value != nullptr && !value->empty() ? value : nullptr;
}

}  // namespace

DTMountObserver* DTMountObserver::sharedObserver() {
    // Never released: it lives for the process.
    static DTMountObserver* shared = nullptr;
    // Tested on every call rather than left to the static's one-time initializer, which would keep
    // a null for good after one failed attempt.
    if (shared == nullptr) {
        shared = init().release();
    }
    return shared;
}

void DTMountObserver::load() {
    sharedObserver();
}

std::unique_ptr<DTMountObserver> DTMountObserver::init() {
    auto session = DASession::create();
    if (!session) {
        return nullptr;
    }
    return std::make_unique<DTMountObserver>(std::move(session));
}

DTMountObserver::DTMountObserver(std::unique_ptr<DASession> session)
    : sessionRef_(std::move(session)) {
    if (sessionRef_) {
        sessionRef_->scheduleWithRunLoop(RunLoop::current());
        // The callbacks capture this, so the session must not outlive the observer. The observer
        // owns it and cannot be copied.
        sessionRef_->registerDiskAppearedCallback([this](const DADisk& d) { deviceAppeared(d); });
        sessionRef_->registerDiskDisappearedCallback(
            [this](const DADisk& d) { deviceDisappeared(d); });
        sessionRef_->registerDiskDescriptionChangedCallback(
            [this](const DADisk& d) { deviceDescriptionChanged(d); });
    }
}

DTMountObserver::~DTMountObserver() {
    if (sessionRef_) {
        // This names the run loop of the destroying thread, so the observer has to be destroyed on
        // the thread that built it.
        sessionRef_->unscheduleFromRunLoop(RunLoop::current());
    }
}

bool DTMountObserver::isNerworkVolume(const std::string& uid) const {
    return mountedNetworkDevices_.contains(uid);
}

std::optional<std::string> DTMountObserver::uid(const plist::Dictionary& description) {
    if (const auto* uuid = text(description, kDADiskDescriptionVolumeUUIDKey)) {
        std::string upper = *uuid;
        for (char& c : upper) {
            // The cast to unsigned char matters: toupper is undefined for negative char values.
            // One spelling in upper case makes the same UUID find the same table key whatever its
            // case in the event.
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
        return upper;
    }
    if (auto name = device(description)) {
        return name;
    }
    return mountPoint(description);
}

std::optional<std::string> DTMountObserver::mountPoint(const plist::Dictionary& description) {
    if (const auto* path = text(description, kDADiskDescriptionVolumePathKey)) {
        return withoutTrailingSeparator(*path);
    }
    return std::nullopt;
}

std::optional<std::string> DTMountObserver::device(const plist::Dictionary& description) {
    if (const auto* name = text(description, kDADiskDescriptionMediaBSDNameKey)) {
        return *name;
    }
    return std::nullopt;
}

bool DTMountObserver::isNetwork(const plist::Dictionary& description) {
    // A missing flag counts as false, here and in isMountableDevice, so a disk whose description
    // says nothing about mounting is ignored.
    const auto* flag = plist::find<bool>(description, kDADiskDescriptionVolumeNetworkKey);
    return flag != nullptr && *flag;
}

bool DTMountObserver::isMountableDevice(const plist::Dictionary& description) {
    const auto* flag = plist::find<bool>(description, kDADiskDescriptionVolumeMountableKey);
    return flag != nullptr && *flag;
}

std::optional<plist::Dictionary> DTMountObserver::deviceDescription(const DADisk& disk) {
    return disk.description;
}

std::optional<DTMountObserver::Volume> DTMountObserver::volumeOf(const DADisk& disk) {
    const auto description = deviceDescription(disk);
    if (!description || !isMountableDevice(*description)) {
        return std::nullopt;
    }
    auto id = uid(*description);
    if (!id) {
        return std::nullopt;
    }
    // A missing path is kept as nullopt, not treated as a failure: it means mountable but not
    // mounted, which deviceDescriptionChanged needs to recognise an unmount.
    return Volume{std::move(*id), mountPoint(*description), isNetwork(*description)};
}

void DTMountObserver::deviceAppeared(const DADisk& disk) {
    const auto volume = volumeOf(disk);
    if (!volume) {
        return;
    }
    // Recorded even without a mount path, as an empty string. knownDevices_ can therefore hold
    // volumes that mountedDevices_ does not.
    knownDevices_[volume->uid] = volume->path.value_or("");
    if (volume->path) {
        volumeMounted(volume->uid, *volume->path, volume->network);
    }
}

void DTMountObserver::deviceDisappeared(const DADisk& disk) {
    const auto volume = volumeOf(disk);
    if (!volume) {
        return;
    }
    // Looked up in the mounted table because the path to report is the last one recorded there;
    // the disappearing disk's own path is not used. A volume that was known but not mounted goes
    // without a notification.
    const auto mounted = mountedDevices_.find(volume->uid);
    knownDevices_.erase(volume->uid);
    if (mounted != mountedDevices_.end()) {
        volumeUnmounted(volume->uid, mounted->second, volume->network);
    }
}

// Compares the recorded path with the event's. With "/Volumes/A" recorded, no path means
// unmounted, "/Volumes/B" means renamed, and "/Volumes/A" again posts nothing, since some other
// property changed. With nothing recorded, a path means mounted.
void DTMountObserver::deviceDescriptionChanged(const DADisk& disk) {
    const auto volume = volumeOf(disk);
    if (!volume) {
        return;
    }
    const auto mounted = mountedDevices_.find(volume->uid);
    if (mounted != mountedDevices_.end()) {
        if (!volume->path) {
            volumeUnmounted(volume->uid, mounted->second, volume->network);
        } else if (*volume->path != mounted->second) {
            volumeRenamed(volume->uid, *volume->path, mounted->second, volume->network);
        }
    } else if (volume->path) {
        volumeMounted(volume->uid, *volume->path, volume->network);
    }
}

void DTMountObserver::volumeMounted(const std::string& uid, const std::string& path,
                                    bool isNetwork) {
    // Assignment, not insertion: a second mount under the same uid replaces the path, and the
    // notification is posted again.
    mountedDevices_[uid] = path;
    if (isNetwork) {
        mountedNetworkDevices_.insert(uid);
    }
    NotificationCenter::defaultCenter().post(
        DTMountObserverVolumeDidMountNotification, this,
        {{std::string(DTMountObserverVolumeUUIDKey), uid},
         {std::string(DTMountObserverVolumePathKey), path},
         {std::string(DTMountObserverVolumeIsNetworkKey), isNetwork}});
}

void DTMountObserver::volumeUnmounted(const std::string& uid, const std::string& path,
                                      bool isNetwork) {
    // The path may be the table's own entry: keep a copy past the erase.
    const std::string oldPath = path;  // NOLINT(performance-unnecessary-copy-initialization)
    mountedDevices_.erase(uid);
    if (isNetwork) {
        mountedNetworkDevices_.erase(uid);
    }
    NotificationCenter::defaultCenter().post(
        DTMountObserverVolumeDidUnmountNotification, this,
        {{std::string(DTMountObserverVolumeUUIDKey), uid},
         {std::string(DTMountObserverVolumePathKey), oldPath},
         {std::string(DTMountObserverVolumeIsNetworkKey), isNetwork}});
}

void DTMountObserver::volumeRenamed(const std::string& uid, const std::string& path,
                                    const std::string& oldPath, bool isNetwork) {
    // The old path may be the table's own entry, about to be replaced.
    const std::string previous = oldPath;  // NOLINT(performance-unnecessary-copy-initialization)
    // The key stays the same, so the entry is overwritten in place and mountedNetworkDevices_,
    // which holds only uids, needs no change.
    mountedDevices_[uid] = path;
    NotificationCenter::defaultCenter().post(
        DTMountObserverVolumeDidRenameNotification, this,
        {{std::string(DTMountObserverVolumeUUIDKey), uid},
         {std::string(DTMountObserverVolumePathKey), path},
         {std::string(DTMountObserverVolumeOldPathKey), previous},
         {std::string(DTMountObserverVolumeIsNetworkKey), isNetwork}});
}
