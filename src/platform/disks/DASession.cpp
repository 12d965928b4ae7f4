/*
 * Keeps a snapshot of the machine's disks and reports how each new snapshot differs from it.
 * Mount-table changes and block uevents both end in scheduleRefresh, which queues one refresh on
 * the run loop. That refresh rebuilds the disk map from the mount table and the block devices,
 * compares it with disks_, and then runs the callbacks. Uevents add nothing to the result
 * themselves: they mark entries of probes_ stale, so that the next refresh reads those devices
 * again.
 */
#include "platform/disks/DASession.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "platform/disks/MountTable.h"

namespace {

// The prefixes keep both kinds of disk apart in one map: "block:sda1" beside
// "network:57:/mnt/share".
constexpr const char* kBlockPrefix = "block:";
constexpr const char* kNetworkPrefix = "network:";

// Each block device's mount point: its first entry in the table whose root is "/". A file
// system on an anonymous device (btrfs) is found by its source.
std::map<dev_t, std::pair<std::string, std::string>> blockMounts(const MountTable& table) {
    std::map<dev_t, std::pair<std::string, std::string>> mounts;
    // An empty optional records a source that led to no block device, so a source is looked up at
    // most once per call.
    std::map<std::string, std::optional<dev_t>> sources;
    for (const auto& entry : table.entries()) {
        if (entry.root != "/") {
            continue;
        }
        dev_t device = entry.devno;
        // Major number 0 marks a file system without a block device number of its own, which would
        // match no disk. For example, an entry 0:45 with source /dev/sda2 (node 8:2) is filed
        // under 8:2, while one with source "tmpfs" is skipped.
        if (major(device) == 0) {
            auto [it, added] = sources.try_emplace(entry.source);
            if (added && entry.source.starts_with("/dev/")) {
                struct stat st {};
                if (::stat(entry.source.c_str(), &st) == 0 && S_ISBLK(st.st_mode)) {
                    it->second = st.st_rdev;
                }
            }
            if (!it->second) {
                continue;
            }
            device = *it->second;
        }
        // try_emplace leaves an existing key alone, which is what makes the first entry win: 8:1
        // mounted on /a and later on /b gives /a.
        mounts.try_emplace(device, entry.target, entry.fsType);
    }
    return mounts;
}

}  // namespace

std::unique_ptr<DASession> DASession::create() {
    // The table read here is thrown away: it only shows that reading works. Each refresh reads its
    // own.
    if (!MountTable::current()) {
        return nullptr;
    }
    // Without uevents the session still follows every mount; it only learns later of disks
    // that come and go unmounted, which change nothing for a volume.
    return std::unique_ptr<DASession>(new DASession(UeventSocket::open()));
}

DASession::DASession(std::unique_ptr<UeventSocket> uevents) : uevents_(std::move(uevents)) {}

DASession::~DASession() {
    if (loop_ != nullptr) {
        unscheduleFromRunLoop(*loop_);
    }
}

void DASession::scheduleWithRunLoop(RunLoop& loop) {
    if (loop_ != nullptr) {
        return;
    }
    // Set before the calls below, since armUevents and scheduleRefresh do nothing while loop_ is
    // null.
    loop_ = &loop;
    mountMonitor_ = MountTableMonitor::create(loop, [this] { scheduleRefresh(); });
    armUevents();
    scheduleRefresh();
}

void DASession::unscheduleFromRunLoop(RunLoop& loop) {
    if (loop_ != &loop) {
        return;
    }
    mountMonitor_.reset();
    ueventWait_.reset();
    refreshSource_.reset();
    // A null loop_ also stops a refresh that is in the middle of its callbacks. disks_ and probes_
    // stay, so scheduling again reports only what differs from the last refresh.
    loop_ = nullptr;
}

std::vector<DADisk> DASession::disks() const {
    std::vector<DADisk> list;
    for (const auto& [identity, disk] : disks_) {
        list.push_back(disk);
    }
    return list;
}

void DASession::armUevents() {
    if (uevents_ && loop_ != nullptr) {
        ueventWait_ = loop_->waitReadable(uevents_->fd(), [this] { onUevents(); });
    }
}

void DASession::onUevents() {
    bool overflowed = false;
    bool relevant = false;
    while (auto event = uevents_->receive(overflowed)) {
        if (event->subsystem != "block") {
            continue;
        }
        relevant = true;
        // Its media or contents may have changed: read it again.
        const auto it = probes_.find(event->devName);
        // A name without a probe needs no mark: refresh gives it a new Probed, which starts out
        // stale.
        if (it != probes_.end()) {
            it->second.stale = true;
        }
    }
    // The lost messages may have concerned any disk, so every probe has to be read again.
    if (overflowed) {
        for (auto& [name, probed] : probes_) {
            probed.stale = true;
        }
    }
    armUevents();
    if (relevant || overflowed) {
        scheduleRefresh();
    }
}

void DASession::scheduleRefresh() {
    // A burst of events (a mount brings several) makes one look at the machine.
    if (!refreshSource_ && loop_ != nullptr) {
        refreshSource_ = loop_->after(std::chrono::microseconds(0), [this] { refresh(); });
    }
}

void DASession::refresh() {
    // Cleared first, because scheduleRefresh does nothing while a source is set: a change seen
    // during this refresh can then queue the next one.
    refreshSource_.reset();
    const auto table = MountTable::current();
    // With no table there is nothing to compare, so the last snapshot stays and no disk is
    // reported as gone.
    if (!table) {
        return;
    }
    const auto mounts = blockMounts(*table);
    std::map<std::string, DADisk> next;
    std::map<std::string, Probed> probes;
    for (const auto& device : BlockDeviceProbe::devices()) {
        // A device without media is left out of the new map, so a drive that loses its media is
        // reported as disappeared.
        if (!device.hasMedia) {
            continue;
        }
        const auto mount = mounts.find(device.devno);
        // Works on a copy of the last probe. Only devices still present are carried into the new
        // map, so the probes of vanished ones go when it replaces probes_.
        Probed probed = probes_.contains(device.name) ? probes_[device.name] : Probed{};
        std::optional<std::string> mountPath;
        if (mount != mounts.end()) {
            mountPath = mount->second.first;
        }
        // The device is probed again only if a uevent marked it, its name now stands for another
        // device number, or its mount point changed. Otherwise the last contents are reused.
        if (probed.stale || probed.devno != device.devno || probed.mountPath != mountPath) {
            probed.devno = device.devno;
            probed.mountPath = mountPath;
            probed.contents = BlockDeviceProbe::probe(device.name, device.devno);
            probed.stale = false;
        }
        plist::Dictionary description;
        const bool fileSystem = probed.contents && probed.contents->fileSystem;
        description.emplace(kDADiskDescriptionVolumeMountableKey, fileSystem || mountPath);
        if (mountPath) {
            description.emplace(kDADiskDescriptionVolumePathKey, *mountPath);
        }
        if (probed.contents && !probed.contents->uuid.empty()) {
            description.emplace(kDADiskDescriptionVolumeUUIDKey, probed.contents->uuid);
        }
        // The probed type comes first and the mount table's type is the fallback. A device with
        // neither gets no kind key.
        if (probed.contents && !probed.contents->type.empty()) {
            description.emplace(kDADiskDescriptionVolumeKindKey, probed.contents->type);
        } else if (mount != mounts.end()) {
            description.emplace(kDADiskDescriptionVolumeKindKey, mount->second.second);
        }
        description.emplace(kDADiskDescriptionVolumeNetworkKey, false);
        description.emplace(kDADiskDescriptionMediaBSDNameKey, device.name);
        if (device.mediaName) {
            description.emplace(kDADiskDescriptionMediaNameKey, *device.mediaName);
        }
        const std::string identity = kBlockPrefix + device.name;
        next.emplace(identity, DADisk{identity, std::move(description)});
        probes.emplace(device.name, std::move(probed));
    }
    for (const auto& entry : table->entries()) {
        if (!MountTable::isNetworkType(entry.fsType)) {
            continue;
        }
        // A new mount id or target makes a new identity, so it is reported as one disk gone and
        // another appeared, not as a change.
        const std::string identity = kNetworkPrefix + std::to_string(entry.id) + ":" + entry.target;
        plist::Dictionary description{
            {std::string(kDADiskDescriptionVolumeMountableKey), true},
            {std::string(kDADiskDescriptionVolumePathKey), entry.target},
            {std::string(kDADiskDescriptionVolumeKindKey), entry.fsType},
            {std::string(kDADiskDescriptionVolumeNetworkKey), true},
        };
        next.emplace(identity, DADisk{identity, std::move(description)});
    }
    probes_ = std::move(probes);

    std::vector<DADisk> gone;
    std::vector<DADisk> changed;
    std::vector<DADisk> added;
    // A vanished disk is reported with its last known description, a changed one with its new
    // description.
    for (const auto& [identity, disk] : disks_) {
        const auto now = next.find(identity);
        if (now == next.end()) {
            gone.push_back(disk);
        } else if (now->second.description != disk.description) {
            changed.push_back(now->second);
        }
    }
    for (const auto& [identity, disk] : next) {
        if (!disks_.contains(identity)) {
            added.push_back(disk);
        }
    }
    // Replaced before any callback runs, so that disks() called from one already gives the new
    // state. The three lists hold their own copies.
    disks_ = std::move(next);
    // A callback may end the session: each step checks that it is still scheduled.
    for (const auto* list : {&gone, &changed, &added}) {
        const Callback& callback = list == &gone      ? disappeared_
                                   : list == &changed ? changed_
                                                      : appeared_;
        for (const auto& disk : *list) {
            if (loop_ == nullptr) {
                return;
            }
            if (callback) {
                callback(disk);
            }
        }
    }
}
