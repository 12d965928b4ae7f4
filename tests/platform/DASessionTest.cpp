// The Disk Arbitration stand-in on a real loop device carrying an ext4 image, mounted in a
// mount namespace of the test's own.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>

#include "../fsenum/TempTree.h"
#include "../observers/EventLoopHelpers.h"
#include "platform/disks/DASession.h"
#include "sandbox/SandboxProcess.h"

namespace {

using testloop::runUntil;
using testloop::sh;

// Given to mkfs.ext4, so the volume UUID in the disk's description can be compared with a known
// value.
constexpr const char* kUuid = "0f2a0c1e-77b4-4d1e-9a6b-0123456789ab";

// What the shell line printed on its standard output, without the last newlines.
std::string output(const std::string& line) {
    // Just the printed text is used here, not the exit status; a losetup that fails prints
    // nothing, and the test takes that as a reason to skip.
    std::string out = SandboxProcess::runApart({"/bin/sh", "-c", line}).output;
    while (!out.empty() && out.back() == '\n') {
        out.pop_back();
    }
    return out;
}

struct Heard {
    std::string what;  // "appeared", "changed", "disappeared"
    plist::Dictionary description;
};

TEST(DASessionTest, FollowsALoopDeviceFromAttachToDetach) {
    // The order matters: root is needed for the unshare, and the mounts are made private only
    // inside the new namespace. Without the recursive private flag, a shared root would pass this
    // test's mounts on to the namespace it came from.
    if (::geteuid() != 0 || ::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        GTEST_SKIP() << "needs root and a private mount namespace";
    }
    TempTree tree;
    const std::string image = tree.path("disk.img");
    sh("truncate -s 8M '" + image + "' && mkfs.ext4 -q -U " + kUuid + " '" + image + "'");
    const std::string loop = output("losetup -f --show '" + image + "' 2>/dev/null");
    if (loop.empty()) {
        GTEST_SKIP() << "no loop device to be had here";
    }
    // Turns a path such as /dev/loop7 into loop7, the form used in the disk identity and in the
    // BSD name key.
    const std::string name = loop.substr(loop.rfind('/') + 1);
    tree.dir("a");
    tree.dir("b");
    sh("mount " + loop + " '" + tree.path("a") + "'");

    RunLoop::markMainThread();
    auto session = DASession::create();
    ASSERT_TRUE(session);
    std::vector<Heard> heard;
    // Makes a callback that notes its event under the given word. Other disks of the machine are
    // reported as well, so anything but this loop device is dropped; the exact indexes and the
    // count below depend on that.
    const auto record = [&](const char* what) {
        return [&heard, what, name](const DADisk& disk) {
            if (disk.identity == "block:" + name) {
                heard.push_back({what, disk.description});
            }
        };
    };
    session->registerDiskAppearedCallback(record("appeared"));
    session->registerDiskDescriptionChangedCallback(record("changed"));
    session->registerDiskDisappearedCallback(record("disappeared"));
    session->scheduleWithRunLoop(RunLoop::current());
    // The missing path key becomes "(none)", so an unmounted volume can be compared like a mounted
    // one.
    const auto pathOf = [](const Heard& h) {
        const auto* path = plist::find<std::string>(h.description, kDADiskDescriptionVolumePathKey);
        return path != nullptr ? *path : std::string("(none)");
    };

    // Mounted before the session: reported once the loop runs, with everything known of it.
    ASSERT_TRUE(runUntil([&] { return !heard.empty(); }));
    EXPECT_EQ(heard[0].what, "appeared");
    EXPECT_EQ(pathOf(heard[0]), tree.path("a"));
    const auto& d = heard[0].description;
    EXPECT_EQ(*plist::find<bool>(d, kDADiskDescriptionVolumeMountableKey), true);
    EXPECT_EQ(*plist::find<bool>(d, kDADiskDescriptionVolumeNetworkKey), false);
    EXPECT_EQ(*plist::find<std::string>(d, kDADiskDescriptionVolumeUUIDKey), kUuid);
    EXPECT_EQ(*plist::find<std::string>(d, kDADiskDescriptionVolumeKindKey), "ext4");
    EXPECT_EQ(*plist::find<std::string>(d, kDADiskDescriptionMediaBSDNameKey), name);
    EXPECT_EQ(*plist::find<std::string>(d, kDADiskDescriptionMediaNameKey), "disk image");

    // A bind mount of a folder of it is not where it is mounted; a move is.
    sh("mkdir '" + tree.path("a/sub") + "' && mount --bind '" + tree.path("a/sub") + "' '" +
       tree.path("b") + "' && umount '" + tree.path("b") + "'");
    // The bind mount and its removal happen before the loop runs again, and must add no event of
    // their own: the second entry has to be this move.
    sh("mount --move '" + tree.path("a") + "' '" + tree.path("b") + "'");
    ASSERT_TRUE(runUntil([&] { return heard.size() >= 2; }));
    EXPECT_EQ(heard[1].what, "changed");
    EXPECT_EQ(pathOf(heard[1]), tree.path("b"));

    // The loop device is still attached, so the disk stays known and loses just its volume path.
    // It disappears only when losetup detaches it.
    sh("umount '" + tree.path("b") + "'");
    ASSERT_TRUE(runUntil([&] { return heard.size() >= 3; }));
    EXPECT_EQ(heard[2].what, "changed");
    EXPECT_EQ(pathOf(heard[2]), "(none)");

    sh("losetup -d " + loop);
    ASSERT_TRUE(runUntil([&] { return heard.size() >= 4; }));
    EXPECT_EQ(heard[3].what, "disappeared");
    // Appeared, moved, unmounted, detached: any event beyond these four would fail here.
    EXPECT_EQ(heard.size(), 4u);
}

}  // namespace
