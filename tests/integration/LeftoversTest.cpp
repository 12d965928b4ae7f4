// The real daemon in the sandbox, killed in the middle of its copies, put onto a file system
// too small for an update, and run for a long life under the leak checker: nothing hidden is
// left behind, nothing is lost, nothing leaks.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>

#include "ProductBundle.h"
#include "SandboxDaemon.h"
#include "files/DTRoomCheck.h"
#include "install/DTErrorValue.h"
#include "rights/XNTAdminRights.h"
#include "sandbox/SandboxLog.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using sandboxdaemon::Daemon;
using sandboxdaemon::readFile;
using sandboxdaemon::runUntil;
using sandboxdaemon::sh;

const std::string kDaemon = ZT_DAEMON_PATH;
using productbundle::kAppSupport;
using productbundle::kBundle;
constexpr std::int32_t kPid = 4242;

#if defined(__SANITIZE_ADDRESS__)
constexpr int kLongLifeRounds = 200;
#else
constexpr int kLongLifeRounds = 25;
#endif

// The names in folder that carry the temporaries' mark (a missing folder has none).
std::vector<std::string> hiddenIn(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) {
        const std::string name = entry.path().filename().string();
        if (name.find(".dtcopy-") != std::string::npos) {
            names.push_back(name);
        }
    }
    return names;
}

// Everything below root as path -> kind, mode, owner and contents, to tell a tree unchanged.
std::map<std::string, std::string> snapshot(const std::string& root) {
    std::map<std::string, std::string> tree;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        struct stat info {};
        ::lstat(entry.path().c_str(), &info);
        std::string state = std::to_string(info.st_mode) + ":" + std::to_string(info.st_uid);
        if (S_ISREG(info.st_mode)) {
            state += ':';
            state += readFile(entry.path());
        }
        tree[entry.path().string()] = state;
    }
    return tree;
}

// What differs between two snapshots, one line a path, for a failure's message.
std::string differences(const std::map<std::string, std::string>& now,
                        const std::map<std::string, std::string>& before) {
    std::string text;
    for (const auto& [path, state] : now) {
        const auto old = before.find(path);
        if (old == before.end()) {
            text += "added " + path + "\n";
        } else if (old->second != state) {
            text += "changed " + path + " (" + old->second.substr(0, 40) + " -> " +
                    state.substr(0, 40) + ")\n";
        }
    }
    for (const auto& [path, state] : before) {
        if (!now.contains(path)) {
            text += "removed " + path + "\n";
        }
    }
    return text;
}

struct Outcome {
    bool finished = false;
    std::optional<Error> error;
};

class LeftoversTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!SandboxLog::inSandbox()) {
            GTEST_SKIP() << "needs tools/sandbox";
        }
        RunLoop::markMainThread();
        client_ = DeployToolClient::connect();
        ASSERT_TRUE(client_);
        observer_ = std::make_unique<DeployToolClient::ExportedObject>(
            client_->exportObserver([this](const std::string& name, const plist::Dictionary& info) {
                if (name != DTDeployProcessDidFinishNotification) {
                    return;
                }
                run_.finished = true;
                const auto it = info.find(DTDeployProcessErrorKey);
                run_.error = it == info.end() ? std::nullopt : errorFromValue(it->second);
            }));
    }

    void startDaemon() {
        daemon_.start();
        ASSERT_TRUE(daemon_.waitServing(*client_)) << daemon_.log();
        EXPECT_TRUE(client_->addObserver(*observer_));
    }

    plist::Data adminForm() {
        XNTAdminRights& rights = XNTAdminRights::sharedRights();
        EXPECT_TRUE(rights.obtain());
        const auto& form = rights.externalForm();
        return form ? plist::Data{{form->begin(), form->end()}} : plist::Data{};
    }

    // Installs from kBundle and waits for did-finish; its error.
    std::optional<Error> install() {
        run_ = {};
        EXPECT_EQ(client_->install(adminForm(), false, kBundle, kPid), true);
        EXPECT_TRUE(runUntil([&] { return run_.finished; }, 120s));
        // The post-install work (the record, the command lines) follows did-finish on the
        // service's main loop: a call answered there is answered after it.
        EXPECT_TRUE(client_->isBusy().has_value());
        return run_.error;
    }

    std::unique_ptr<DeployToolClient> client_;
    std::unique_ptr<DeployToolClient::ExportedObject> observer_;
    Daemon daemon_{kDaemon, "/run/daemon.log"};
    Outcome run_;
};

// Killed while it copies an application out of a disk image, at a few moments and by either
// signal, the daemon leaves a hidden copy; started again, it removes it, and the installed
// application is the old one or the whole new one.
TEST_F(LeftoversTest, ADiskImageCopyKilledAnyTimeLeavesNoHiddenCopyAfterARestart) {
    const std::string source = "/Volumes/Zentu/Zentu.app";
    for (int i = 0; i < 6000; ++i) {
        if (i % 500 == 0) {
            fs::create_directories(source + "/Contents/Resources/part" + std::to_string(i / 500));
        }
        std::ofstream(source + "/Contents/Resources/part" + std::to_string(i / 500) + "/f" +
                      std::to_string(i))
            << std::string(2048, 'n');
    }
    std::ofstream(source + "/Contents/Info.plist") << "new";
    struct Case {
        const char* what;
        int signal;
        std::chrono::milliseconds after;  // once the hidden copy has appeared
    };
    const Case cases[] = {
        {"kill -9 as the copy begins", SIGKILL, 0ms},
        {"kill -9 a little later", SIGKILL, 150ms},
        {"SIGTERM as the copy begins", SIGTERM, 0ms},
        {"SIGTERM a little later", SIGTERM, 150ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(kBundle);
        fs::create_directories(kBundle + "/Contents");
        std::ofstream(kBundle + "/Contents/Info.plist") << "old";
        startDaemon();
        auto proxy = client_->exportCallbackProxy([](const std::optional<Error>&) {});
        EXPECT_TRUE(client_->copyApplicationFromDMG(source, "/Applications", proxy));
        ASSERT_TRUE(runUntil([] { return !hiddenIn("/Applications").empty(); }, 10s));
        std::this_thread::sleep_for(c.after);
        daemon_.signal(c.signal);
        daemon_.waitExit();

        startDaemon();
        EXPECT_TRUE(runUntil([] { return hiddenIn("/Applications").empty(); }))
            << ::testing::PrintToString(hiddenIn("/Applications"));
        const std::string info = readFile(kBundle + "/Contents/Info.plist");
        EXPECT_TRUE(info == "old" || info == "new") << info;
        if (info == "new") {
            EXPECT_TRUE(fs::exists(kBundle + "/Contents/Resources/part11/f5999"));
        }
        daemon_.stop();
    }
}

// A copy out of a disk image into a folder of a user's own (~/Applications), killed in the
// middle: the folder is one the daemon remembered before the copy began, so the next start
// sweeps what the copy left there, as it does in its own folders.
TEST_F(LeftoversTest, ADiskImageCopyKilledInAUsersFolderIsSweptAtTheNextStart) {
    const std::string source = "/Volumes/Zentu/Zentu.app";
    for (int i = 0; i < 6000; ++i) {
        if (i % 500 == 0) {
            fs::create_directories(source + "/Contents/Resources/part" + std::to_string(i / 500));
        }
        std::ofstream(source + "/Contents/Resources/part" + std::to_string(i / 500) + "/f" +
                      std::to_string(i))
            << std::string(2048, 'n');
    }
    const std::string applications = "/Users/tester/Applications";
    fs::create_directories(applications);
    sh("chown -R 1000:1000 /Users/tester");
    startDaemon();
    auto proxy = client_->exportCallbackProxy([](const std::optional<Error>&) {});
    EXPECT_TRUE(client_->copyApplicationFromDMG(source, applications, proxy));
    ASSERT_TRUE(runUntil([&] { return !hiddenIn(applications).empty(); }, 10s));
    daemon_.signal(SIGKILL);
    daemon_.waitExit();
    ASSERT_FALSE(hiddenIn(applications).empty());

    startDaemon();
    EXPECT_TRUE(runUntil([&] { return hiddenIn(applications).empty(); }))
        << ::testing::PrintToString(hiddenIn(applications));
    daemon_.stop();
}

// An install killed while it copies a tree into Application Support leaves the tree's hidden
// temporary; the next start finishes the install, and an uninstall afterwards takes what is
// left with the rest.
TEST_F(LeftoversTest, AnInstallKilledDuringACopyThenUninstalledLeavesNothingHidden) {
    productbundle::make(kBundle, 20000);
    startDaemon();
    ASSERT_EQ(client_->install(adminForm(), false, kBundle, kPid), true);
    // The 20,000 files' folder: a small copy's temporary may be gone again before the kill.
    const auto copyingBases = [] {
        return std::ranges::any_of(hiddenIn(kAppSupport), [](const std::string& name) {
            return name.starts_with(".bases.dtcopy-");
        });
    };
    ASSERT_TRUE(runUntil(copyingBases, 60s));
    daemon_.signal(SIGKILL);
    daemon_.waitExit();
    ASSERT_FALSE(hiddenIn(kAppSupport).empty());

    startDaemon();
    // The interrupted install is finished first; the service takes nothing else meanwhile.
    ASSERT_TRUE(runUntil([&] { return client_->isBusy() == false; }, 120s));
    run_ = {};
    ASSERT_EQ(client_->uninstall(adminForm(), kPid), true);
    daemon_.waitExit();  // an uninstall ends with the service's own removal
    EXPECT_EQ(hiddenIn(kAppSupport), std::vector<std::string>{});
}

// Application Support on a small file system: the first install fits; with the file system
// then nearly full (less free than the product takes, but room for the margin), the same
// install again fits too, since each tree is deleted before its copy; an update that truly
// does not fit is refused before anything is deleted, naming the folder whose copy does not
// fit and what it lacks.
TEST_F(LeftoversTest, AnUpdateFitsWhereItsDeletesMakeRoomAndOneThatDoesNotIsRefusedFirst) {
    fs::create_directories(kAppSupport);
    constexpr std::uint64_t kSize = 12 << 20;
    sh("mount -t tmpfs -o size=12m,nr_inodes=8192 zentu-small '" + kAppSupport + "'");
    productbundle::make(kBundle, 1000);  // some 4 MB in 4 KiB blocks
    startDaemon();
    ASSERT_EQ(install(), std::nullopt);
    const auto freeBytes = [] {
        struct statvfs room {};
        EXPECT_EQ(::statvfs(kAppSupport.c_str(), &room), 0);
        return static_cast<std::uint64_t>(room.f_bavail) * room.f_frsize;
    };
    const std::uint64_t installed = kSize - freeBytes();
    // Free: the margin (1 MiB and 2%) and half the product, as another program would leave it.
    const std::uint64_t leave = (1 << 20) + installed / 50 + installed / 2;
    productbundle::writeFile(kAppSupport + "/.filler", std::string(freeBytes() - leave, 'f'), 0600);
    ASSERT_LT(freeBytes(), installed);

    SandboxLog::clearLogs();
    EXPECT_EQ(install(), std::nullopt) << "the same install again on a nearly full disk";
    const auto installed2 = snapshot(kAppSupport);
    const std::string record = readFile(kAppSupport + "/install.plist");
    ASSERT_FALSE(record.empty());

    productbundle::make(kBundle, 3000);  // some 12 MB in 4 KiB blocks
    SandboxLog::clearLogs();
    const auto error = install();
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->code, ENOSPC) << error->describe();
    EXPECT_EQ(error->filePath(), kAppSupport + "/bases");
    const auto* missing = plist::find<std::int64_t>(error->userInfo, DTRoomCheckMissingBytesKey);
    ASSERT_NE(missing, nullptr);
    // 3000 files of a block each, less what is free and what the deletes before free.
    EXPECT_GT(*missing, 4 << 20);
    EXPECT_EQ(differences(snapshot(kAppSupport), installed2), "");
    EXPECT_EQ(readFile(kAppSupport + "/install.plist"), record);
    EXPECT_EQ(client_->mainBundlePath(), kBundle);
    daemon_.stop();
    sh("umount '" + kAppSupport + "'");
}

// One daemon through a long life: installs, copies out of disk images, observers coming and
// going and the application moved in and out of a Trash, then an uninstall, which ends it.
// Under the leak checker (the sanitizer build) its exit reports any memory it lost; it must
// report none.
TEST_F(LeftoversTest, ALongLifeLeaksNothing) {
    productbundle::make(kBundle, 20);
    const std::string home = "/Users/tester";
    fs::create_directories(home + "/.Trash");
    fs::create_directories("/Volumes/Image/Zentu.app/Contents");
    std::ofstream("/Volumes/Image/Zentu.app/Contents/Info.plist")
        << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleIdentifier</key>"
           "<string>com.zentu.Zentu4Mac</string></dict></plist>";
    fs::create_directories("/Applications/Copies");
    startDaemon();
    EXPECT_TRUE(client_->setActiveUserHomeDirectory(home));
    sandboxdaemon::TrashWatcher trash(*client_);
    ASSERT_TRUE(trash.add());
    for (int round = 0; round < kLongLifeRounds; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(install(), std::nullopt);

        bool copied = false;
        auto proxy =
            client_->exportCallbackProxy([&](const std::optional<Error>&) { copied = true; });
        EXPECT_TRUE(client_->copyApplicationFromDMG("/Volumes/Image/Zentu.app",
                                                    "/Applications/Copies", proxy));
        ASSERT_TRUE(runUntil([&] { return copied; }));

        // An observer that comes and goes with its own connection.
        {
            auto other = DeployToolClient::connect();
            auto observer = other->exportObserver([](const std::string&, const auto&) {});
            EXPECT_TRUE(other->addObserver(observer));
            if (round % 2 == 0) {
                EXPECT_TRUE(other->removeObserver(observer));
            }
        }

        const std::string trashed = home + "/.Trash/Zentu " + std::to_string(round) + ".app";
        sh("mv /Applications/Copies/Zentu.app '" + trashed + "'");
        ASSERT_TRUE(trash.waitFor("+" + trashed));
        EXPECT_TRUE(client_->removePath(trashed));
        ASSERT_TRUE(trash.waitFor("-" + trashed));
    }
    ASSERT_EQ(client_->uninstall(adminForm(), kPid), true);
    const int status = daemon_.waitExit();
    EXPECT_EQ(status, 0) << daemon_.log();
    EXPECT_EQ(daemon_.log().find("LeakSanitizer"), std::string::npos) << daemon_.log();
}

}  // namespace
