// The mount observer's tables and notifications, driven by disk descriptions as the
// disk-arbitration session hands them over.
#include <gtest/gtest.h>

#include "observers/DTMountObserver.h"
#include "platform/loop/NotificationCenter.h"

namespace {

// Hand-built disk descriptions go straight into the mount observer, and what it posts and
// remembers is compared with a table of expectations. The helper leaves out the key of an absent
// path, UUID or device name, but always sets the mountable and network flags. One test derives
// identifiers from single descriptions. The other replays event series on a fresh observer,
// turning each notification into a line of text. Subscriptions must be in place before the first
// event, as the results are checked right after the last one without running a loop.
plist::Dictionary disk(std::optional<std::string> path, std::optional<std::string> uuid = {},
                       std::optional<std::string> name = "loop0", bool network = false,
                       bool mountable = true) {
    plist::Dictionary d{{std::string(kDADiskDescriptionVolumeMountableKey), mountable},
                        {std::string(kDADiskDescriptionVolumeNetworkKey), network}};
    // An unmounted volume is a description without the path key, not one with an empty path.
    if (path) {
        d.emplace(kDADiskDescriptionVolumePathKey, *path);
    }
    if (uuid) {
        d.emplace(kDADiskDescriptionVolumeUUIDKey, *uuid);
    }
    if (name) {
        d.emplace(kDADiskDescriptionMediaBSDNameKey, *name);
    }
    return d;
}

// An empty UUID is a key that is present but counts as none, so the second row falls back to
// "sdb1". The third has only a path, whose trailing slash is dropped: "/mnt/a/" gives "/mnt/a".
// The device name must be passed as {} there, or its default "loop0" would be the answer.
TEST(DTMountObserverTest, UidIsTheUpperCaseUUIDElseTheDeviceElseTheMountPath) {
    const struct {
        plist::Dictionary description;
        std::optional<std::string> uid;
    } cases[] = {
        {disk("/mnt/a", "3f2a0c1e-77b4-4d1e-9a6b-0123456789ab"),
         "3F2A0C1E-77B4-4D1E-9A6B-0123456789AB"},
        {disk("/mnt/a", "", "sdb1"), "sdb1"},
        {disk("/mnt/a/", {}, {}, true), "/mnt/a"},
        {disk({}, {}, {}), std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DTMountObserver::uid(c.description), c.uid);
    }
    // With the keys missing altogether, both questions are answered with false.
    EXPECT_FALSE(DTMountObserver::isMountableDevice({}));
    EXPECT_FALSE(DTMountObserver::isNetwork({}));
}

// What a series of disk events posts, and the tables afterwards.
TEST(DTMountObserverTest, DiskEventsAnnounceMountsRenamesAndUnmountsOnce) {
    enum Kind { Appeared, Changed, Disappeared };
    struct Event {
        Kind kind;
        plist::Dictionary description;
    };
    struct Case {
        const char* name;
        std::vector<Event> events;
        std::vector<std::string> posted;
        std::map<std::string, std::string> mounted;
        bool network;  // for uid "loop0" at the end
    };
    // Already in upper case, so the identifier comes out unchanged and can serve as the expected
    // table key.
    const std::string U = "UUID-1";
    // Repeated states post nothing: in the move, the second event carries the same "/mnt/a" and is
    // silent, and the third gives one rename instead of an unmount and a mount. Detaching after an
    // unmount adds no second unmount.
    const Case cases[] = {
        {"mounted at start",
         {{Appeared, disk("/mnt/a", U)}},
         {"mount UUID-1 /mnt/a"},
         {{U, "/mnt/a"}},
         false},
        {"attached unmounted, then mounted",
         {{Appeared, disk({}, U)}, {Changed, disk({}, U)}, {Changed, disk("/mnt/a", U)}},
         {"mount UUID-1 /mnt/a"},
         {{U, "/mnt/a"}},
         false},
        {"moved to another mount path",
         {{Appeared, disk("/mnt/a", U)},
          {Changed, disk("/mnt/a", U)},
          {Changed, disk("/mnt/b", U)}},
         {"mount UUID-1 /mnt/a", "rename UUID-1 /mnt/b from /mnt/a"},
         {{U, "/mnt/b"}},
         false},
        {"unmounted but attached, then detached",
         {{Appeared, disk("/mnt/a", U)}, {Changed, disk({}, U)}, {Disappeared, disk({}, U)}},
         {"mount UUID-1 /mnt/a", "unmount UUID-1 /mnt/a"},
         {},
         false},
        {"detached while mounted",
         {{Appeared, disk("/mnt/a", U)}, {Disappeared, disk("/mnt/a", U)}},
         {"mount UUID-1 /mnt/a", "unmount UUID-1 /mnt/a"},
         {},
         false},
        {"not mountable", {{Appeared, disk("/mnt/a", U, "sda", false, false)}}, {}, {}, false},
        {"no uid at all", {{Appeared, disk({}, {}, {})}}, {}, {}, false},
        {"a network volume",
         {{Appeared, disk("/net/share", {}, "loop0", true)}},
         {"mount loop0 /net/share network"},
         {{"loop0", "/net/share"}},
         true},
        {"a network volume unmounted",
         {{Appeared, disk("/net/share", {}, "loop0", true)},
          {Changed, disk({}, {}, "loop0", true)}},
         {"mount loop0 /net/share network", "unmount loop0 /net/share network"},
         {},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DTMountObserver observer(nullptr);
        std::vector<std::string> posted;
        // Declared after the observer and the posted lines, so destroyed before them: the handlers
        // hold references to both.
        std::vector<NotificationCenter::Subscription> subscriptions;
        for (const auto& [name, word] :
             {std::pair{DTMountObserverVolumeDidMountNotification, "mount"},
              std::pair{DTMountObserverVolumeDidUnmountNotification, "unmount"},
              std::pair{DTMountObserverVolumeDidRenameNotification, "rename"}}) {
            // word is captured by a name of its own: clang 14 cannot capture a structured binding.
            subscriptions.push_back(NotificationCenter::defaultCenter().addObserver(
                name, &observer, [&, word = word](const Notification& n) {
                    const auto& info = n.userInfo;
                    // Path and identifier are dereferenced unchecked, so every notification must
                    // carry them. An unmount event may have no path itself, yet "/mnt/a" is
                    // expected in its line.
                    std::string line =
                        std::string(word) + " " +
                        *plist::find<std::string>(info, DTMountObserverVolumeUUIDKey) + " " +
                        *plist::find<std::string>(info, DTMountObserverVolumePathKey);
                    // Only a rename has an old path; on a mount or unmount the extra " from" would
                    // fail the comparison.
                    if (const auto* old =
                            plist::find<std::string>(info, DTMountObserverVolumeOldPathKey)) {
                        line += " from " + *old;
                    }
                    if (*plist::find<bool>(info, DTMountObserverVolumeIsNetworkKey)) {
                        line += " network";
                    }
                    // The tables are already up to date when the notification comes.
                    const auto uid = *plist::find<std::string>(info, DTMountObserverVolumeUUIDKey);
                    EXPECT_EQ(observer.mountedVolumes().contains(uid),
                              std::string(word) != "unmount");
                    posted.push_back(line);
                }));
        }
        for (const auto& event : c.events) {
            const DADisk d{"block:test", event.description};
            switch (event.kind) {
                case Appeared:
                    observer.deviceAppeared(d);
                    break;
                case Changed:
                    observer.deviceDescriptionChanged(d);
                    break;
                case Disappeared:
                    observer.deviceDisappeared(d);
                    break;
            }
        }
        // Whole lists are compared, so a missing, extra or reordered notification fails.
        EXPECT_EQ(posted, c.posted);
        EXPECT_EQ(observer.mountedVolumes(), c.mounted);
        // Volumes with a UUID are not filed under "loop0", hence false for them; a network
        // volume's entry must go when it is unmounted.
        EXPECT_EQ(observer.isNerworkVolume("loop0"), c.network);
    }
}

}  // namespace
