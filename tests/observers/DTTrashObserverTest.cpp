// The Trash observer on real folders: the application arriving in and leaving Trash folders
// of a home directory and of volumes handed over by a mount observer.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "../fsenum/TempTree.h"
#include "EventLoopHelpers.h"
#include "observers/DTTrashObserver.h"

namespace {

using namespace std::chrono_literals;
using testloop::runUntil;
using testloop::sh;

constexpr const char* kID = "com.zentu.Zentu4Mac";

struct Note {
    bool appeared;
    std::string path;
    std::string bundleID;
    friend bool operator==(const Note&, const Note&) = default;
};

std::ostream& operator<<(std::ostream& out, const Note& note) {
    return out << (note.appeared ? "+" : "-") << note.path << " " << note.bundleID;
}

class DTTrashObserverTest : public ::testing::Test {
  protected:
    void SetUp() override {
        RunLoop::markMainThread();
        auto& center = NotificationCenter::defaultCenter();
        for (const bool appeared : {true, false}) {
            subscriptions_.push_back(center.addObserver(
                appeared ? DTTrashObserverBundleWithIDAppearedNotification
                         : DTTrashObserverBundleWithIDDisappearedNotification,
                trash_.get(), [this, appeared](const Notification& n) {
                    notes_.push_back(
                        {appeared,
                         *plist::find<std::string>(n.userInfo, DTTrashObserverBundlePathKey),
                         *plist::find<std::string>(n.userInfo, DTTrashObserverBundleIDKey)});
                }));
        }
        tree_.dir("home");
        tree_.dir("home/.Trash");
        tree_.dir("out");
    }

    std::string r(std::string_view relative) const { return tree_.path(relative); }
    // A bundle made outside any Trash, then renamed to where it goes, as a Trash is filled.
    void putBundle(const std::string& relative, const std::string& bundleID = kID) {
        const std::string staging = r("out/staging");
        sh("rm -rf '" + staging + "' && mkdir -p '" + staging + "/Contents'");
        tree_.plist("out/staging/Contents/Info.plist",
                    plist::Dictionary{{"CFBundleIdentifier", bundleID}});
        sh("mkdir -p \"$(dirname '" + r(relative) + "')\" && mv '" + staging + "' '" + r(relative) +
           "'");
    }
    bool heard(const Note& note) {
        return runUntil([&] { return std::ranges::find(notes_, note) != notes_.end(); });
    }
    bool heardAppeared(const std::string& relative) { return heard({true, r(relative), kID}); }
    std::size_t count(const Note& note) const { return std::ranges::count(notes_, note); }
    std::set<std::string> known() const {
        std::set<std::string> paths;
        for (const auto& [path, bundleID] : trash_->knownBundlesInTrashes()) {
            paths.insert(path);
        }
        return paths;
    }
    void watch() {
        trash_->addObservedBundleID(kID);
        trash_->setActiveUserHomeDirectory(r("home"));
    }

    TempTree tree_;
    FSEventService service_{RunLoop::current()};
    DTMountObserver mounts_{nullptr};
    std::unique_ptr<DTTrashObserver> trash_ = std::make_unique<DTTrashObserver>(&mounts_, service_);
    std::vector<Note> notes_;
    std::vector<NotificationCenter::Subscription> subscriptions_;
};

TEST_F(DTTrashObserverTest, AnnouncesTheApplicationOnceAndItsDepartureWithTheSameIdentifier) {
    watch();
    putBundle("home/.Trash/Zentu.app");
    ASSERT_TRUE(heardAppeared("home/.Trash/Zentu.app"));
    tree_.file("home/.Trash/another change");
    putBundle("home/.Trash/Marker.app");
    ASSERT_TRUE(heardAppeared("home/.Trash/Marker.app"));
    EXPECT_EQ(count({true, r("home/.Trash/Zentu.app"), kID}), 1u);
    EXPECT_EQ(known(),
              (std::set<std::string>{r("home/.Trash/Zentu.app"), r("home/.Trash/Marker.app")}));

    // Emptied: gone, with the path and identifier it came with.
    sh("rm -rf '" + r("home/.Trash") + "'/*");
    EXPECT_TRUE(heard({false, r("home/.Trash/Zentu.app"), kID}));
    EXPECT_TRUE(heard({false, r("home/.Trash/Marker.app"), kID}));
    EXPECT_TRUE(known().empty());
    EXPECT_EQ(notes_.size(), 4u);
}

// Found down to three levels below the Trash folder, whichever of its folders a change comes
// from, and never inside another bundle.
TEST_F(DTTrashObserverTest, FindsBundlesDownToThreeLevelsBelowATrashAndNoneInsideABundle) {
    const struct {
        std::string path;
        bool found;
        bool inPlace = false;  // a folder first; its information list is written later
    } cases[] = {
        {"One.app", true},
        {"a/Two.app", true},
        {"a/b/Three.app", true},
        {"a/b/c/Four.app", false},
        {"a/Outer.app", true},
        {"a/Outer.app/Contents/Inner.app", false},
        {"a/Outer.app/Contents/Resources/Deep.app", false},
        {"a/Flat.app", true},
        // Only the change inside the bundle tells of these: the walk starts at the bundle.
        {"a/b/Late.app", true, true},
        {"a/b/c/Late.app", false, true},
    };
    // Its marker tells that the changes before it were handled, without a rescan from the top.
    tree_.dir("home/.Trash/sync");
    watch();
    // Each renamed to its place in the Trash, the folders on the way made there just before.
    for (const auto& c : cases) {
        if (c.inPlace) {
            tree_.dir("home/.Trash/" + c.path);
        } else {
            putBundle("home/.Trash/" + c.path);
        }
    }
    // A flat bundle: its information list at the top.
    sh("rm -rf '" + r("home/.Trash/a/Flat.app/Contents") + "'");
    tree_.plist("home/.Trash/a/Flat.app/Info.plist",
                plist::Dictionary{{"CFBundleIdentifier", kID}});
    ASSERT_TRUE(heardAppeared("home/.Trash/a/b/Three.app"));
    putBundle("home/.Trash/sync/Before.app");
    ASSERT_TRUE(heardAppeared("home/.Trash/sync/Before.app"));
    // Changes in every folder, the deepest ones and those inside bundles too.
    for (const auto& folder : {"a/b/c", "a/b/c/Four.app/Contents", "a/Outer.app",
                               "a/Outer.app/Contents", "a/Outer.app/Contents/Resources"}) {
        tree_.file(std::string("home/.Trash/") + folder + "/touched");
    }
    tree_.plist("home/.Trash/a/Outer.app/Contents/Info.plist",
                plist::Dictionary{{"CFBundleIdentifier", kID}, {"Changed", true}});
    for (const auto& c : cases) {
        if (c.inPlace) {
            tree_.plist("home/.Trash/" + c.path + "/Info.plist",
                        plist::Dictionary{{"CFBundleIdentifier", kID}});
        }
    }
    putBundle("home/.Trash/sync/Marker.app");
    ASSERT_TRUE(heardAppeared("home/.Trash/sync/Marker.app"));
    for (const auto& c : cases) {
        EXPECT_EQ(count({true, r("home/.Trash/" + c.path), kID}), c.found ? 1u : 0u) << c.path;
    }
    EXPECT_EQ(count({true, r("home/.Trash/a/Outer.app/Contents"), kID}), 0u);

    // Renamed in whole, a tree is looked at from the Trash folder down.
    putBundle("out/tree/b/Three.app");
    putBundle("out/tree/b/c/Four.app");
    sh("mv '" + r("out/tree") + "' '" + r("home/.Trash/tree") + "'");
    EXPECT_TRUE(heardAppeared("home/.Trash/tree/b/Three.app"));
    putBundle("home/.Trash/Marker2.app");
    ASSERT_TRUE(heardAppeared("home/.Trash/Marker2.app"));
    EXPECT_EQ(count({true, r("home/.Trash/tree/b/c/Four.app"), kID}), 0u);
}

TEST_F(DTTrashObserverTest, BackupsAreIgnoredWhileTheRuleHolds) {
    watch();
    putBundle("home/.Trash/Backups.backupdb/Zentu.app");
    putBundle("home/.Trash/Marker.app");
    ASSERT_TRUE(heardAppeared("home/.Trash/Marker.app"));
    EXPECT_EQ(known(), std::set<std::string>{r("home/.Trash/Marker.app")});

    trash_->setIgnoreTimeMachineBackups(false);
    EXPECT_TRUE(heardAppeared("home/.Trash/Backups.backupdb/Zentu.app"));
    trash_->setIgnoreTimeMachineBackups(true);
    EXPECT_TRUE(heard({false, r("home/.Trash/Backups.backupdb/Zentu.app"), kID}));
    EXPECT_EQ(known(), std::set<std::string>{r("home/.Trash/Marker.app")});
    EXPECT_TRUE(DTTrashObserver::isTimeMachineBackup("/V/Backups.backupdb"));
    EXPECT_FALSE(DTTrashObserver::isTimeMachineBackup("/V/Backups.backupdb.old/x"));
}

// Volumes come and go through the mount observer: their Trash folders are watched while they
// are mounted, the desktop's too for the owner of the active home directory.
TEST_F(DTTrashObserverTest, FollowsMountsRenamesAndUnmountsOfVolumes) {
    const auto volume = [&](std::optional<std::string> path) {
        plist::Dictionary d{{std::string(kDADiskDescriptionVolumeMountableKey), true},
                            {std::string(kDADiskDescriptionVolumeUUIDKey), "UUID-V"}};
        if (path) {
            d.emplace(kDADiskDescriptionVolumePathKey, r(*path));
        }
        return DADisk{"block:v", d};
    };
    const std::string desktop = ".Trash-" + std::to_string(::geteuid()) + "/files";
    putBundle("V/.Trashes/501/Zentu.app");
    putBundle("V/" + desktop + "/Zentu.app");
    watch();
    mounts_.deviceAppeared(volume("V"));
    EXPECT_TRUE(heardAppeared("V/.Trashes/501/Zentu.app"));
    EXPECT_TRUE(heardAppeared("V/" + desktop + "/Zentu.app"));
    EXPECT_TRUE(trash_->observedTrashes().contains(
        r("V/.Trash/" + std::to_string(::geteuid()) + "/files")));

    // Unmounted: what was on it is gone from its path.
    sh("mv '" + r("V") + "' '" + r("out/V") + "'");
    mounts_.deviceDescriptionChanged(volume({}));
    EXPECT_TRUE(heard({false, r("V/.Trashes/501/Zentu.app"), kID}));
    EXPECT_TRUE(heard({false, r("V/" + desktop + "/Zentu.app"), kID}));
    EXPECT_FALSE(trash_->observedTrashes().contains(r("V/.Trashes")));
    sh("mv '" + r("out/V") + "' '" + r("V") + "'");
    mounts_.deviceDescriptionChanged(volume("V"));
    EXPECT_TRUE(runUntil([&] { return count({true, r("V/.Trashes/501/Zentu.app"), kID}) == 2; }));

    // Moved: the bundles are found at the new path and gone from the old one.
    sh("mv '" + r("V") + "' '" + r("W") + "'");
    mounts_.deviceDescriptionChanged(volume("W"));
    EXPECT_TRUE(heardAppeared("W/.Trashes/501/Zentu.app"));
    EXPECT_TRUE(heard({false, r("V/.Trashes/501/Zentu.app"), kID}));
    EXPECT_TRUE(trash_->observedTrashes().contains(r("W/.Trashes")));
    EXPECT_FALSE(trash_->observedTrashes().contains(r("V/.Trashes")));
}

// A volume unmounted within its settle time is never looked at; one that stays is looked at
// once the settle time has passed, and its bundles are announced then.
TEST_F(DTTrashObserverTest, AVolumeIsLookedAtOnlyAfterItHasSettled) {
    const auto volume = [&](bool mounted) {
        plist::Dictionary d{{std::string(kDADiskDescriptionVolumeMountableKey), true},
                            {std::string(kDADiskDescriptionVolumeUUIDKey), "UUID-S"}};
        if (mounted) {
            d.emplace(kDADiskDescriptionVolumePathKey, r("S"));
        }
        return DADisk{"block:s", d};
    };
    putBundle("S/.Trashes/501/Zentu.app");
    watch();
    ASSERT_TRUE(runUntil([&] { return trash_->isIdle(); }));
    for (int cycle = 0; cycle < 5; ++cycle) {
        mounts_.deviceAppeared(volume(true));
        mounts_.deviceDescriptionChanged(volume(false));
    }
    const auto quiet = std::chrono::steady_clock::now() + 2 * DTTrashObserver::kVolumeSettle;
    runUntil([&] { return std::chrono::steady_clock::now() > quiet; });
    EXPECT_FALSE(trash_->observedTrashes().contains(r("S/.Trashes")));
    EXPECT_TRUE(notes_.empty());

    const auto mounted = std::chrono::steady_clock::now();
    mounts_.deviceDescriptionChanged(volume(true));
    EXPECT_FALSE(trash_->observedTrashes().contains(r("S/.Trashes")));
    EXPECT_TRUE(heardAppeared("S/.Trashes/501/Zentu.app"));
    EXPECT_GE(std::chrono::steady_clock::now() - mounted, DTTrashObserver::kVolumeSettle);
    EXPECT_EQ(notes_.size(), 1u);
}

TEST_F(DTTrashObserverTest, SwitchingTheHomeDirectoryWatchesTheNewUsersTrashOnly) {
    tree_.dir("other");
    putBundle("home/.Trash/Zentu.app");
    putBundle("other/.local/share/Trash/files/Zentu.app");
    watch();
    ASSERT_TRUE(heardAppeared("home/.Trash/Zentu.app"));
    trash_->setActiveUserHomeDirectory(r("other"));
    EXPECT_TRUE(heardAppeared("other/.local/share/Trash/files/Zentu.app"));
    // Still there: still known, though its Trash is no longer watched.
    EXPECT_TRUE(known().contains(r("home/.Trash/Zentu.app")));
    EXPECT_FALSE(trash_->observedTrashes().contains(r("home/.Trash")));

    // No home: nothing watched for it.
    trash_->setActiveUserHomeDirectory("");
    EXPECT_EQ(trash_->observedTrashes(), std::set<std::string>{""});
    putBundle("other/.local/share/Trash/files/Later.app");
    EXPECT_FALSE(runUntil([&] { return notes_.size() > 2; }, 500ms));
    EXPECT_EQ(service_.watchCount(), 0u);
}

TEST_F(DTTrashObserverTest, RemovingTheLastIdentifierStopsAndAnnouncesEveryKnownBundleGone) {
    putBundle("home/.Trash/Zentu.app");
    putBundle("home/.Trash/Other.app", "com.example.other");
    watch();
    trash_->addObservedBundleID("com.example.other");
    ASSERT_TRUE(heardAppeared("home/.Trash/Zentu.app"));
    ASSERT_TRUE(heard({true, r("home/.Trash/Other.app"), "com.example.other"}));

    trash_->removeObservedBundleID(kID);
    EXPECT_TRUE(heard({false, r("home/.Trash/Zentu.app"), kID}));
    EXPECT_TRUE(trash_->fileSystemObserver().isRun());
    trash_->removeObservedBundleID("com.example.other");
    EXPECT_TRUE(heard({false, r("home/.Trash/Other.app"), "com.example.other"}));
    EXPECT_FALSE(trash_->fileSystemObserver().isRun());
    EXPECT_TRUE(known().empty());
}

// A watched Trash folder swapped for a link leads nowhere: its bundle is gone, though the
// link's target holds one of the same name, and nothing behind the link is announced.
TEST_F(DTTrashObserverTest, ATrashSwappedForALinkHasItsBundleGoneAndNothingBehindIt) {
    putBundle("home/.Trash/Zentu.app");
    putBundle("out/elsewhere/Zentu.app");
    putBundle("out/elsewhere/Other.app");
    putBundle("out/elsewhere/inner/Inner.app");
    sh("mkdir -p '" + r("home/.local/share/Trash/files") + "'");
    // The home is its user's, so a link in it is one a user made.
    if (::geteuid() == 0) {
        sh("chown -R -h 1000:1000 '" + r("home") + "'");
    }
    watch();
    ASSERT_TRUE(heardAppeared("home/.Trash/Zentu.app"));

    sh("mv '" + r("home/.Trash") + "' '" + r("out/old-trash") + "' && ln -s '" +
       r("out/elsewhere") + "' '" + r("home/.Trash") + "'");
    EXPECT_TRUE(heard({false, r("home/.Trash/Zentu.app"), kID}));
    putBundle("out/elsewhere/Later.app");
    // As for a change reported in a folder of the Trash just before the swap.
    trash_->rescanPath(r("home/.Trash/inner"));
    // Told after everything before it, in the home's other Trash.
    putBundle("home/.local/share/Trash/files/Marker.app");
    ASSERT_TRUE(heardAppeared("home/.local/share/Trash/files/Marker.app"));
    EXPECT_EQ(notes_,
              (std::vector<Note>{{true, r("home/.Trash/Zentu.app"), kID},
                                 {false, r("home/.Trash/Zentu.app"), kID},
                                 {true, r("home/.local/share/Trash/files/Marker.app"), kID}}));
    EXPECT_EQ(known(), std::set<std::string>{r("home/.local/share/Trash/files/Marker.app")});
}

// What a user puts in a Trash costs the observer neither a stall nor a wrong announcement,
// and its known bundles stay bounded.
TEST_F(DTTrashObserverTest, HostileTrashContentsAnnounceNothingAndKnownBundlesAreBounded) {
    tree_.dir("home/.Trash/Fifo.app");
    tree_.dir("home/.Trash/Fifo.app/Contents");
    tree_.fifo("home/.Trash/Fifo.app/Contents/Info.plist");
    tree_.fifo("home/.Trash/Fifo.app/Info.plist");
    tree_.dir("home/.Trash/Huge.app");
    sh("truncate -s 1G '" + r("home/.Trash/Huge.app/Info.plist") + "'");
    tree_.dir("elsewhere");
    putBundle("elsewhere/Zentu.app");
    tree_.link(r("elsewhere"), "home/.Trash/Linked");
    tree_.link(r("elsewhere/Zentu.app"), "home/.Trash/Linked.app");
    tree_.dir("home/.Trash/Borrowed.app");
    tree_.link(r("elsewhere/Zentu.app/Contents"), "home/.Trash/Borrowed.app/Contents");
    tree_.dir("home/.Trash/BorrowedList.app");
    tree_.link(r("elsewhere/Zentu.app/Contents/Info.plist"),
               "home/.Trash/BorrowedList.app/Info.plist");
    // The desktop's Trash folder is a link to the top of the tree.
    sh("mkdir -p '" + r("home/.local/share/Trash") + "' && ln -s / '" +
       r("home/.local/share/Trash/files") + "'");
    // A home and its Trash belong to their user: links in them are the user's.
    if (::geteuid() == 0) {
        sh("chown -R -h 1000:1000 '" + r("home") + "'");
    }
    watch();
    putBundle("home/.Trash/Marker.app");
    ASSERT_TRUE(heardAppeared("home/.Trash/Marker.app"));
    EXPECT_EQ(notes_.size(), 1u) << ::testing::PrintToString(notes_);

    // Past the bound on known bundles the rest waits for room.
    tree_.dir("out/many");
    for (std::size_t i = 0; i < DTTrashObserver::kMaxKnownBundles + 5; ++i) {
        const std::string bundle = "out/many/b" + std::to_string(i) + ".app";
        tree_.dir(bundle);
        tree_.plist(bundle + "/Info.plist", plist::Dictionary{{"CFBundleIdentifier", kID}});
    }
    sh("mv '" + r("out/many") + "' '" + r("home/.Trash/many") + "'");
    EXPECT_TRUE(runUntil([&] { return known().size() == DTTrashObserver::kMaxKnownBundles; }));
    sh("rm -rf '" + r("home/.Trash/Marker.app") + "'");
    EXPECT_TRUE(heard({false, r("home/.Trash/Marker.app"), kID}));
    tree_.file("home/.Trash/many/poke");
    EXPECT_TRUE(runUntil([&] {
        return known().size() == DTTrashObserver::kMaxKnownBundles &&
               !known().contains(r("home/.Trash/Marker.app"));
    }));
}

}  // namespace

// A home reached through a link only root can change (/home -> /var/home) is watched, and a
// Trash full of unrelated bundles still announces the application: only bundles of a watched
// identifier count toward a rescan's bound.
TEST_F(DTTrashObserverTest, TrustedLinkToAHomeAndUnrelatedBundlesNeverHideTheApplication) {
    ::chmod(r("").c_str(), 0755);
    tree_.dir("var");
    tree_.dir("var/home");
    tree_.dir("var/home/.Trash");
    tree_.link(r("var/home"), "homes");
    for (std::size_t i = 0; i < DTTrashScanner::kMaxBundlesPerRescan + 76; ++i) {
        const std::string bundle = "var/home/.Trash/u" + std::to_string(i) + ".app";
        tree_.dir(bundle);
        tree_.plist(bundle + "/Info.plist", plist::Dictionary{{"CFBundleIdentifier", "org.other"}});
    }
    putBundle("var/home/.Trash/Zentu.app");
    trash_->addObservedBundleID(kID);
    trash_->setActiveUserHomeDirectory(r("homes"));
    EXPECT_TRUE(heardAppeared("homes/.Trash/Zentu.app"));
    // Arrivals later are seen through the link too.
    putBundle("var/home/.Trash/Later.app");
    EXPECT_TRUE(heardAppeared("homes/.Trash/Later.app"));
}
