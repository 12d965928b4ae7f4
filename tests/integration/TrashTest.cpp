// The real daemon in the sandbox telling clients when the main application arrives in a Trash
// and leaves it: the active user's Trash folders, volumes on loop devices, the home directory
// switched, and Trash folders filled with what a hostile user can put there.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "SandboxDaemon.h"
#include "sandbox/SandboxLog.h"
#include "sandbox/SandboxProcess.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using sandboxdaemon::Daemon;
using sandboxdaemon::runUntil;
using sandboxdaemon::sh;
using sandboxdaemon::TrashWatcher;

const std::string kDaemon = ZT_DAEMON_PATH;
const std::string kHome = "/Users/tester";
const std::string kTrash = kHome + "/.Trash";
constexpr uid_t kTester = 1000;
constexpr const char* kMainBundleID = "com.zentu.Zentu4Mac";

std::string infoPlist(const std::string& bundleID) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
           "<key>CFBundleIdentifier</key><string>" +
           bundleID + "</string></dict></plist>\n";
}

// Makes a bundle at staging, then renames it to path, as a desktop puts things in a Trash
// (copied where path is on another file system).
void putApp(const std::string& path, const std::string& bundleID = kMainBundleID) {
    const std::string staging = kHome + "/Desktop/staging.app";
    fs::remove_all(staging);
    fs::create_directories(staging + "/Contents");
    std::ofstream(staging + "/Contents/Info.plist") << infoPlist(bundleID);
    fs::create_directories(fs::path(path).parent_path());
    sh("mv '" + staging + "' '" + path + "'");
}

// A file-system image on a loop device, mounted where asked; detached when it goes, since
// loop devices belong to the whole machine.
class LoopVolume {
  public:
    // Empty when no loop device can be had here.
    static std::unique_ptr<LoopVolume> attach(const std::string& image) {
        if (std::system(
                ("truncate -s 16M '" + image + "' && mkfs.ext4 -q '" + image + "'").c_str()) != 0) {
            return nullptr;
        }
        std::string device = SandboxProcess::runApart({"losetup", "-f", "--show", image}).output;
        while (!device.empty() && device.back() == '\n') {
            device.pop_back();
        }
        if (device.empty()) {
            return nullptr;
        }
        return std::unique_ptr<LoopVolume>(new LoopVolume(device));
    }
    ~LoopVolume() {
        for (const auto& point : mounted_) {
            std::system(("umount -l '" + point + "' 2>/dev/null").c_str());
        }
        std::system(("losetup -d " + device_ + " 2>/dev/null").c_str());
    }
    void mount(const std::string& point) {
        fs::create_directories(point);
        sh("mount " + device_ + " '" + point + "'");
        mounted_.push_back(point);
    }
    void move(const std::string& from, const std::string& to) {
        fs::create_directories(to);
        sh("mount --move '" + from + "' '" + to + "'");
        std::erase(mounted_, from);
        mounted_.push_back(to);
    }
    void unmount(const std::string& point) {
        sh("umount '" + point + "'");
        std::erase(mounted_, point);
    }
    // One plain umount; false when it failed (a busy volume), and then it stays mounted.
    bool tryUnmount(const std::string& point) {
        if (std::system(("umount '" + point + "' 2>/dev/null").c_str()) != 0) {
            return false;
        }
        std::erase(mounted_, point);
        return true;
    }

  private:
    explicit LoopVolume(std::string device) : device_(std::move(device)) {}
    std::string device_;
    std::vector<std::string> mounted_;
};

class TrashTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!SandboxLog::inSandbox()) {
            GTEST_SKIP() << "needs tools/sandbox";
        }
        RunLoop::markMainThread();
        makeHome(kHome);
        client_ = DeployToolClient::connect();
        ASSERT_TRUE(client_);
        watcher_ = std::make_unique<TrashWatcher>(*client_);
    }

    static void makeHome(const std::string& home) {
        fs::create_directories(home + "/.Trash");
        fs::create_directories(home + "/Desktop");
        sh("chown -R " + std::to_string(kTester) + " '" + home + "'");
    }

    void startDaemon(const std::string& home = kHome) {
        daemon_.start();
        ASSERT_TRUE(daemon_.waitServing(*client_)) << daemon_.log();
        ASSERT_TRUE(watcher_->add());
        EXPECT_TRUE(client_->setActiveUserHomeDirectory(home));
    }

    // Puts a marker bundle in trash and waits for it: everything that happened in that Trash
    // before has been looked at by then.
    void sync(const std::string& trash = kTrash) {
        const std::string marker = trash + "/Marker" + std::to_string(++markers_) + ".app";
        putApp(marker);
        ASSERT_TRUE(watcher_->waitFor("+" + marker)) << ::testing::PrintToString(watcher_->heard);
    }

    // What was heard apart from the markers.
    std::vector<std::string> heardApartFromMarkers() const {
        std::vector<std::string> notes;
        for (const auto& note : watcher_->heard) {
            if (note.find("/Marker") == std::string::npos) {
                notes.push_back(note);
            }
        }
        return notes;
    }

    std::unique_ptr<DeployToolClient> client_;
    std::unique_ptr<TrashWatcher> watcher_;
    Daemon daemon_{kDaemon, "/run/daemon.log"};
    int markers_ = 0;
};

TEST_F(TrashTest, TheApplicationInTheUsersTrashIsAnnouncedOnceAndItsDepartureToo) {
    startDaemon();
    const std::string app = kTrash + "/Zentu.app";
    putApp(app);
    ASSERT_TRUE(watcher_->waitFor("+" + app));
    std::ofstream(kTrash + "/another file") << "x";
    sync();
    EXPECT_EQ(watcher_->count("+" + app), 1u);

    // Put back: gone, with the path it came with.
    fs::rename(app, "/Applications/Zentu.app");
    EXPECT_TRUE(watcher_->waitFor("-" + app));

    // The Linux desktop's Trash of the user, emptied.
    const std::string desktop = kHome + "/.local/share/Trash/files/Zentu.app";
    putApp(desktop);
    ASSERT_TRUE(watcher_->waitFor("+" + desktop));
    sh("rm -rf '" + kHome + "/.local/share/Trash/files'/*");
    EXPECT_TRUE(watcher_->waitFor("-" + desktop));
    sync();
    EXPECT_EQ(heardApartFromMarkers(),
              (std::vector<std::string>{"+" + app, "-" + app, "+" + desktop, "-" + desktop}));
}

TEST_F(TrashTest, ThreeLevelsBelowATrashAreLookedAtFourAreNot) {
    startDaemon();
    putApp(kHome + "/Desktop/tree/a/b/Three.app");
    putApp(kHome + "/Desktop/tree/a/b/c/Four.app");
    fs::rename(kHome + "/Desktop/tree/a", kTrash + "/a");
    ASSERT_TRUE(watcher_->waitFor("+" + kTrash + "/a/b/Three.app"));
    sync();
    EXPECT_EQ(heardApartFromMarkers(), std::vector<std::string>{"+" + kTrash + "/a/b/Three.app"});
}

TEST_F(TrashTest, BackupsInATrashAreIgnored) {
    startDaemon();
    putApp(kTrash + "/Backups.backupdb/Zentu.app");
    sync();
    EXPECT_TRUE(heardApartFromMarkers().empty()) << ::testing::PrintToString(watcher_->heard);
}

TEST_F(TrashTest, SwitchingTheHomeDirectoryWatchesTheOtherUsersTrash) {
    const std::string other = "/Users/other";
    makeHome(other);
    putApp(kTrash + "/Zentu.app");
    putApp(other + "/.Trash/Zentu.app");
    startDaemon();
    ASSERT_TRUE(watcher_->waitFor("+" + kTrash + "/Zentu.app"));
    EXPECT_TRUE(client_->setActiveUserHomeDirectory(other));
    ASSERT_TRUE(watcher_->waitFor("+" + other + "/.Trash/Zentu.app"));
    sync(other + "/.Trash");
    // Still there: still known, not announced as gone.
    EXPECT_EQ(watcher_->count("-" + kTrash + "/Zentu.app"), 0u);

    // No home directory: nothing of either user's is watched any more.
    EXPECT_TRUE(client_->setActiveUserHomeDirectory(""));
    putApp(other + "/.Trash/Later.app");
    const std::string third = "/Users/third";
    makeHome(third);
    EXPECT_TRUE(client_->setActiveUserHomeDirectory(third));
    sync(third + "/.Trash");
    EXPECT_EQ(watcher_->count("+" + other + "/.Trash/Later.app"), 0u);
}

// A client registering later is told every path known before its addObserver returns.
TEST_F(TrashTest, ALateClientIsToldEveryKnownPathBeforeAddObserverReturns) {
    putApp(kTrash + "/Zentu.app");
    putApp(kHome + "/.local/share/Trash/files/Zentu.app");
    startDaemon();
    ASSERT_TRUE(watcher_->waitFor("+" + kTrash + "/Zentu.app"));
    ASSERT_TRUE(watcher_->waitFor("+" + kHome + "/.local/share/Trash/files/Zentu.app"));

    std::vector<std::string> duringAdd;
    std::thread late([&] {
        auto client = DeployToolClient::connect();
        TrashWatcher watcher(*client);
        ASSERT_TRUE(watcher.add());
        duringAdd = watcher.heard;
    });
    late.join();
    std::sort(duringAdd.begin(), duringAdd.end());
    EXPECT_EQ(duringAdd,
              (std::vector<std::string>{"+" + kHome + "/.Trash/Zentu.app",
                                        "+" + kHome + "/.local/share/Trash/files/Zentu.app"}));
}

// A volume on a loop device: announced when mounted with the application in its Trash, gone
// when unmounted, again when mounted again; a move of its mount is a rename; one mounted
// before the daemon starts is announced too.
TEST_F(TrashTest, AVolumeOnALoopDeviceIsFollowedThroughMountsMovesAndUnmounts) {
    auto volume = LoopVolume::attach("/run/volume.img");
    if (!volume) {
        GTEST_SKIP() << "no loop device can be had here (losetup failed): volume test not run";
    }
    // Filled first, the way a disk comes with a Trash of its own.
    volume->mount("/run/fill");
    putApp("/run/fill/.Trashes/501/Zentu.app");
    putApp("/run/fill/.Trash-1000/files/Zentu.app");
    volume->unmount("/run/fill");

    startDaemon();
    volume->mount("/Volumes/Disk");
    const std::string onDisk = "/Volumes/Disk/.Trashes/501/Zentu.app";
    const std::string desktop = "/Volumes/Disk/.Trash-1000/files/Zentu.app";
    EXPECT_TRUE(watcher_->waitFor("+" + onDisk)) << ::testing::PrintToString(watcher_->heard);
    EXPECT_TRUE(watcher_->waitFor("+" + desktop));

    volume->unmount("/Volumes/Disk");
    EXPECT_TRUE(watcher_->waitFor("-" + onDisk));
    EXPECT_TRUE(watcher_->waitFor("-" + desktop));
    volume->mount("/Volumes/Disk");
    EXPECT_TRUE(runUntil([&] { return watcher_->count("+" + onDisk) == 2; }));

    volume->move("/Volumes/Disk", "/Volumes/Moved");
    const std::string moved = "/Volumes/Moved/.Trashes/501/Zentu.app";
    EXPECT_TRUE(watcher_->waitFor("+" + moved));
    EXPECT_TRUE(runUntil([&] { return watcher_->count("-" + onDisk) == 2; }));

    // Started while the volume is mounted: found once the daemon runs, told to a new client.
    daemon_.stop();
    watcher_ = std::make_unique<TrashWatcher>(*client_);
    startDaemon();
    EXPECT_TRUE(watcher_->waitFor("+" + moved)) << daemon_.log();
    volume->unmount("/Volumes/Moved");
    EXPECT_TRUE(watcher_->waitFor("-" + moved));
}

// Mounted and at once unmounted, forty times: every unmount succeeds on its first try, as
// the daemon holds nothing on a volume it has only just seen; in the end what the daemon told
// matches the volume's last state.
TEST_F(TrashTest, AVolumeUnmountedRightAfterItsMountIsNeverHeldBusy) {
    auto volume = LoopVolume::attach("/run/cycles.img");
    if (!volume) {
        GTEST_SKIP() << "no loop device can be had here (losetup failed): volume test not run";
    }
    volume->mount("/run/fill");
    putApp("/run/fill/.Trashes/501/Zentu.app");
    volume->unmount("/run/fill");
    startDaemon();
    sync();

    const std::string point = "/Volumes/Cycle";
    int busy = 0;
    for (int cycle = 0; cycle < 40; ++cycle) {
        volume->mount(point);
        if (!volume->tryUnmount(point)) {
            ++busy;
            ASSERT_TRUE(runUntil([&] { return volume->tryUnmount(point); }));
        }
    }
    EXPECT_EQ(busy, 0);

    const std::string app = point + "/.Trashes/501/Zentu.app";
    volume->mount(point);
    EXPECT_TRUE(watcher_->waitFor("+" + app)) << ::testing::PrintToString(watcher_->heard);
    volume->unmount(point);
    EXPECT_TRUE(watcher_->waitFor("-" + app));
    sync();
    EXPECT_EQ(watcher_->count("+" + app), watcher_->count("-" + app))
        << ::testing::PrintToString(watcher_->heard);
}

// Told of the application in a volume's Trash, a client unmounts the volume at once, forty
// times: each unmount succeeds on its first try, as the daemon reports only once nothing of
// its own is open on the volume, its watch of the Trash's many folders included. Half the
// times the application was in the Trash when the volume was mounted, half it was put there
// afterwards (events and rescans follow).
TEST_F(TrashTest, AVolumeUnmountedAsSoonAsItsTrashIsReportedIsNeverHeldBusy) {
    auto volume = LoopVolume::attach("/run/reported.img");
    if (!volume) {
        GTEST_SKIP() << "no loop device can be had here (losetup failed): volume test not run";
    }
    // Beside the application, a tree of folders that takes the watch many turns of the loop
    // to cover, while the rescan that finds the application looks only three levels down.
    volume->mount("/run/fill");
    putApp("/run/fill/.Trashes/501/Zentu.app");
    for (int i = 0; i < 3000; ++i) {
        fs::create_directories("/run/fill/.Trashes/501/Old/f" + std::to_string(i / 100) + "/d" +
                               std::to_string(i));
    }
    volume->unmount("/run/fill");
    startDaemon();
    sync();
    const std::string point = "/Volumes/Reported";
    const std::string app = point + "/.Trashes/501/Zentu.app";
    int busy = 0;
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        const std::size_t heard = watcher_->count("+" + app);
        volume->mount(point);
        if (round % 2 == 1) {
            fs::remove_all(app);
            putApp(app);
        }
        ASSERT_TRUE(runUntil([&] { return watcher_->count("+" + app) > heard; }))
            << ::testing::PrintToString(watcher_->heard);
        if (!volume->tryUnmount(point)) {
            ++busy;
            bool unmounted = false;
            ASSERT_TRUE(
                runUntil([&] { return unmounted = unmounted || volume->tryUnmount(point); }));
        }
        ASSERT_TRUE(runUntil([&] { return watcher_->count("-" + app) > heard; }));
    }
    EXPECT_EQ(busy, 0);
}

// A Trash holding what a user can put there: links to "/" and to another bundle's
// information, pipes and a 1 GiB file named "Info.plist", 100,000 entries, a deep tree, folders
// made and removed while they are looked at. Nothing is announced, and the daemon keeps answering
// meanwhile.
TEST_F(TrashTest, AHostileTrashAnnouncesNothingAndStallsNothing) {
    fs::create_directories(kHome + "/.local/share/Trash");
    fs::create_symlink("/", kHome + "/.local/share/Trash/files");
    fs::create_symlink("/", kTrash + "/root");
    fs::create_directory_symlink("/Applications", kTrash + "/Applications");
    putApp("/Applications/Zentu.app");
    fs::create_directories(kTrash + "/Borrowed.app");
    fs::create_directory_symlink("/Applications/Zentu.app/Contents",
                                 kTrash + "/Borrowed.app/Contents");
    fs::create_directories(kTrash + "/Pipe.app/Contents");
    ASSERT_EQ(::mkfifo((kTrash + "/Pipe.app/Contents/Info.plist").c_str(), 0644), 0);
    ASSERT_EQ(::mkfifo((kTrash + "/Pipe.app/Info.plist").c_str(), 0644), 0);
    fs::create_directories(kTrash + "/Huge.app/Contents");
    sh("truncate -s 1G '" + kTrash + "/Huge.app/Contents/Info.plist'");
    fs::create_directories(kTrash + "/many");
    for (int i = 0; i < 100000; ++i) {
        const std::string path = kTrash + "/many/f" + std::to_string(i);
        ::close(::open(path.c_str(), O_WRONLY | O_CREAT, 0644));
    }
    std::string deep = kTrash + "/deep";
    for (int i = 0; i < 200; ++i) {
        deep += "/d";
    }
    fs::create_directories(deep);
    // All of it is the user's, links included.
    sh("chown -R -h " + std::to_string(kTester) + " '" + kHome + "'");

    startDaemon();
    std::atomic<bool> churning{true};
    std::thread churn([&] {
        for (int i = 0; churning; ++i) {
            const std::string folder = kTrash + "/churn" + std::to_string(i % 4);
            std::error_code ignored;
            fs::create_directories(folder + "/a/b/c", ignored);
            fs::remove_all(folder, ignored);
        }
    });
    auto longest = 0us;
    for (int i = 0; i < 200; ++i) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(client_->isBusy(), false);
        longest = std::max(longest, std::chrono::duration_cast<std::chrono::microseconds>(
                                        std::chrono::steady_clock::now() - start));
        std::this_thread::sleep_for(1ms);
    }
    churning = false;
    churn.join();
    sync();
    RecordProperty("longest_isBusy_us", std::to_string(longest.count()));
    EXPECT_TRUE(heardApartFromMarkers().empty()) << ::testing::PrintToString(watcher_->heard);
    EXPECT_EQ(client_->isBusy(), false);
}

}  // namespace
