// The deployment engine inside tools/sandbox against what a user brings and what an
// interruption leaves: a user's disk image, a bundle a user can change or an administrator's,
// links where the record or a user's folder should be, a run without a thread, an install
// killed at any moment. Each run happens in a forked child that plays the daemon
// (DeploySandbox.h).
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "AclFixture.h"
#include "install/DTConflictingProducts.h"
#include "install/DTDeployProcess.h"
#include "install/DTErrorValue.h"
#include "install/DTLegacyRemoval.h"
#include "install/sandbox/DeploySandbox.h"
#include "platform/loop/NotificationCenter.h"
#include "platform/loop/RunLoop.h"
#include "platform/plist/PlistFile.h"
#include "sandbox/SandboxLog.h"

namespace {

using namespace deploysandbox;

// An administrator who is not root: a user of the sandbox's own (its /etc is private), in
// the group "sudo".
constexpr uid_t kAdministrator = 4242;
using SandboxProcess::kNobody;

void makeAdministrator() {
    if (::getpwuid(kAdministrator) == nullptr) {
        std::ofstream("/etc/passwd", std::ios::app)
            << "zentu-admin:x:4242:4242::/nonexistent:/usr/sbin/nologin\n";
    }
    std::string groups = readFile("/etc/group");
    const auto sudo = groups.find("\nsudo:");
    if (sudo == std::string::npos) {
        groups += "sudo:x:27:zentu-admin\n";
    } else if (groups.find("zentu-admin", sudo) > groups.find('\n', sudo + 1)) {
        const auto end = groups.find('\n', sudo + 1);
        groups.insert(end, groups[end - 1] == ':' ? "zentu-admin" : ",zentu-admin");
    }
    std::ofstream("/etc/group", std::ios::trunc) << groups;
}

// Outcome of DTDeployProcess::copyApplicationFromDMG, run in a child playing the daemon.
std::optional<Error> copyFromImage(const std::string& source, const std::string& location) {
    ::unlink(kObserved.c_str());
    SandboxProcess::Options options;
    options.capture = SandboxProcess::Capture::Inherit;
    options.timeLimit = kRunLimit;
    SandboxProcess::runFunction(
        [&] {
            RunLoop::markMainThread();
            DTDeployProcess::copyApplicationFromDMG(
                source, location, [](const std::optional<Error>& error) {
                    plist::Dictionary outcome;
                    if (error) {
                        outcome.emplace("error", errorValue(*error));
                    }
                    plist::writeFileAtomically(kObserved, outcome);
                    RunLoop::main().stop();
                });
            RunLoop::main().run();
            ::_exit(0);
            return 0;
        },
        options);
    const auto outcome = recordAt(kObserved);
    EXPECT_TRUE(outcome) << "the callback never heard the outcome";
    if (!outcome || outcome->count("error") == 0) {
        return std::nullopt;
    }
    return errorFromValue(outcome->at("error"));
}

// A user's disk image (mounted nosuid,nodev) is no trusted source: its set-id helper, foreign
// owners, capabilities and ACLs do not come into root's folders, a device node is refused,
// and a failed copy leaves the application there as it was. The same holds for a cross-volume
// move out of a Trash.
TEST_F(DeploySandboxTest, DiskImageCopyIsUntrustedAndReplacesTheApplicationOnlyWhenWhole) {
    const std::string image = "/Volumes/ZentuImage";
    Mount mount("mount -t tmpfs -o size=16m,nosuid,nodev tmpfs", image);
    if (!mount.mounted()) {
        GTEST_SKIP() << "no tmpfs mounts here";
    }
    const std::string source = image + "/Zentu.app";
    writeFile(source + "/Contents/Info.plist", "new info", 0644);
    writeFile(source + "/Contents/MacOS/helper", "#!/bin/sh\n", 0755);
    writeFile(source + "/Contents/Resources/data", "new data", 0664);
    // Any user may carry an ACL naming a user of their choice.
    const std::string userAcl = aclNamingUser(kNobody);
    const bool acl = ::setxattr((source + "/Contents/MacOS/helper").c_str(),
                                "system.posix_acl_access", userAcl.data(), userAcl.size(), 0) == 0;
    ASSERT_EQ(::chmod((source + "/Contents/MacOS/helper").c_str(), 04755), 0);
    ASSERT_EQ(::chown((source + "/Contents/Resources/data").c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(::setxattr((source + "/Contents/Resources/data").c_str(), "user.note", "kept", 4, 0),
              0);
    ASSERT_EQ(::mknod((source + "/Contents/Resources/null").c_str(), S_IFCHR | 0666, makedev(1, 3)),
              0);
    writeFile("/Applications/Zentu.app/Contents/Info.plist", "old info", 0644);
    const auto old = contents("/Applications/Zentu.app");

    auto error = copyFromImage(source, "/Applications");
    ASSERT_TRUE(error) << "a device node came into /Applications";
    EXPECT_EQ(error->code, EPERM);
    EXPECT_EQ(error->filePath(), source + "/Contents/Resources/null");
    EXPECT_EQ(contents("/Applications/Zentu.app"), old);
    EXPECT_EQ(temporariesBelow("/Applications"), std::vector<std::string>());
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/Applications")) {
        ++entries;
    }
    EXPECT_EQ(entries, 1u) << "a partial copy was left";

    ::unlink((source + "/Contents/Resources/null").c_str());
    error = copyFromImage(source, "/Applications");
    ASSERT_FALSE(error) << error->describe();
    const auto placed = "/Applications/Zentu.app";
    EXPECT_EQ(readFile(std::string(placed) + "/Contents/Info.plist"), "new info");
    const std::string helper = std::string(placed) + "/Contents/MacOS/helper";
    struct stat info {};
    ASSERT_EQ(::stat(helper.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0755u) << "the set-user-id bit came along";
    ASSERT_EQ(::stat((std::string(placed) + "/Contents/Resources/data").c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, 0u);
    EXPECT_EQ(info.st_gid, 0u);
    char note[8] = {};
    EXPECT_EQ(::getxattr((std::string(placed) + "/Contents/Resources/data").c_str(), "user.note",
                         note, sizeof note),
              4);
    if (acl) {
        EXPECT_LT(::getxattr(helper.c_str(), "system.posix_acl_access", nullptr, 0), 0)
            << "an ACL naming a user came along";
    }
    EXPECT_EQ(temporariesBelow("/Applications"), std::vector<std::string>());

    // Out of a Trash on the image into /Applications: another volume, so a copy.
    writeFile(image + "/.Trashes/0/Zentu Trash.app/Contents/MacOS/helper", "#!/bin/sh\n", 0755);
    ASSERT_EQ(::chmod((image + "/.Trashes/0/Zentu Trash.app/Contents/MacOS/helper").c_str(), 06755),
              0);
    DTDeployProcess::moveApplicationFromTrash(image + "/.Trashes/0/Zentu Trash.app",
                                              "/Applications");
    ASSERT_EQ(::stat("/Applications/Zentu Trash.app/Contents/MacOS/helper", &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0755u);
    EXPECT_FALSE(fs::exists(image + "/.Trashes/0/Zentu Trash.app"));
}

// A run that cannot get a thread still ends with did-finish carrying the error after its
// will-run, and the disk-image copy's callback hears the outcome.
TEST_F(DeploySandboxTest, RunWithoutAThreadStillEndsWithDidFinishAndTheCallback) {
    fs::create_directories(kBundle);
    fs::create_directories("/Applications/Elsewhere");
    SandboxProcess::Options options;
    // Thread creation fails under a process limit of 0 for anyone but root.
    options.user = &SandboxProcess::nobody();
    options.capture = SandboxProcess::Capture::Apart;
    options.timeLimit = std::chrono::seconds(60);  // a run that never ends says nothing at all
    const SandboxProcess::Output child = SandboxProcess::runFunction(
        [] {
            std::string heard;
            rlimit limit{};
            ::getrlimit(RLIMIT_NPROC, &limit);
            limit.rlim_cur = 0;
            if (::setrlimit(RLIMIT_NPROC, &limit) != 0) {
                heard = "no setup";
            } else {
                try {
                    std::thread([] {}).join();
                    heard = "threads start";
                } catch (const std::system_error&) {
                }
            }
            if (heard.empty()) {
                RunLoop::markMainThread();
                DTDeployProcess process;
                std::vector<NotificationCenter::Subscription> subscriptions;
                for (auto name :
                     {DTDeployProcessWillRunNotification, DTDeployProcessDidFinishNotification}) {
                    subscriptions.push_back(NotificationCenter::defaultCenter().addObserver(
                        name, &process, [&](const Notification& n) {
                            heard += n.name == DTDeployProcessWillRunNotification ? "will-run "
                                                                                  : "did-finish";
                            const auto it = n.userInfo.find("DTDeployProcessErrorKey");
                            if (it != n.userInfo.end()) {
                                heard +=
                                    ":" + std::to_string(errorFromValue(it->second)->code) + " ";
                            }
                            if (n.name == DTDeployProcessDidFinishNotification) {
                                RunLoop::main().stop();
                            }
                        }));
                }
                process.setMainBundlePath(kBundle);
                if (process.install(kPid, false)) {
                    RunLoop::main().run();
                }
                DTDeployProcess::copyApplicationFromDMG(
                    kBundle, "/Applications/Elsewhere", [&](const std::optional<Error>& error) {
                        heard += "copy:" + std::to_string(error ? error->code : 0);
                        RunLoop::main().stop();
                    });
                RunLoop::main().run();
            }
            (void)!::write(STDOUT_FILENO, heard.data(), heard.size());
            ::_exit(0);
            return 0;
        },
        options);
    const std::string& heard = child.output;
    if (heard == "threads start") {
        GTEST_SKIP() << heard;
    }
    EXPECT_EQ(heard,
              "will-run did-finish:" + std::to_string(EAGAIN) + " copy:" + std::to_string(EAGAIN));
}

// An interrupted writer's temporaries of the record go when the record is next written.
TEST_F(DeploySandboxTest, RecordTemporariesLeftByAKilledWriterAreRemoved) {
    makeFixtureBundle(kBundle, 10);
    writeFile(kAppSupport + "/install.plist.Ab12Cd", "<plist", 0600);
    writeFile(kBundle + "/install.plist.Zz9Yy8", "<plist", 0600);
    writeFile(kBundle + "/install.plist.notes", "mine", 0600);
    ASSERT_FALSE(didFinishError(install()));
    EXPECT_FALSE(fs::exists(kAppSupport + "/install.plist.Ab12Cd"));
    EXPECT_FALSE(fs::exists(kBundle + "/install.plist.Zz9Yy8"));
    EXPECT_TRUE(fs::exists(kBundle + "/install.plist.notes"));
    EXPECT_TRUE(recordAt(kBundle + "/install.plist"));
}

// An install killed at any moment leaves a tree that the next install makes the same as a
// clean one, and a record that is the old one or the new one, whole.
TEST_F(DeploySandboxTest, InstallKilledAtAnyMomentIsMadeWholeByTheNextOne) {
    makeFixtureBundle(kBundle, 300);
    // Copied without deleting first, and large enough to be copied in several steps: a kill
    // in the middle of it is likely.
    writeFile(kResources + "/zentu.ini", std::string(std::size_t{16} << 20, 'i'), 0600);
    const DaemonRun first = install();
    ASSERT_FALSE(didFinishError(first));
    const double duration = *plist::find<double>(first.observed, "finishedAfter");
    const auto clean = installedContents();
    const auto seed = std::random_device()();
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> jitter(0, 1);
    constexpr int kRounds = 20;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        // A random moment in each twentieth of the run, so that the kills cover all of it.
        const double moment = (round + jitter(random)) / kRounds * duration;
        // As on a first install: the rows that never delete first copy again.
        for (const auto& kept : {kAppSupport + "/zentu.ini", kAgentPlist, kDaemonPlist}) {
            removeIfThere(kept);
        }
        SandboxProcess::Child child = startDaemon(installing());
        std::this_thread::sleep_for(std::chrono::duration<double>(moment));
        child.signal(SIGKILL);
        ASSERT_TRUE(child.wait(kRunLimit));
        for (const auto& path : {kAppSupport + "/install.plist", kBundle + "/install.plist"}) {
            const auto record = recordAt(path);
            ASSERT_TRUE(record) << path << " is not a whole record";
            EXPECT_EQ(plist::find<std::string>(*record, "GUID")->size(), 36u);
            EXPECT_EQ(*plist::find<std::string>(*record, "Install Path"), kBundle);
        }
        ASSERT_FALSE(didFinishError(install()));
        EXPECT_EQ(installedContents(), clean);
        EXPECT_EQ(temporariesBelow(kBundle), std::vector<std::string>());
    }
}

// A bundle that a user who is not an administrator can change is refused with an error
// naming what they can change, before anything is deleted; the installed product, its
// record and the recorded bundle stay, and nothing is written into the refused bundle.
TEST_F(DeploySandboxTest, BundleThatAUserCanChangeIsRefusedBeforeAnythingChanges) {
    makeFixtureBundle(kBundle, 10);
    ASSERT_FALSE(didFinishError(install()));
    const auto installed = installedContents();
    const auto record = recordAt(kAppSupport + "/install.plist");
    const std::string other = "/Applications/Other.app";
    const std::string otherResources = other + "/Contents/Resources";
    struct Case {
        const char* what;
        std::string bundle;
        std::function<void()> prepare;
        std::string refused;
    };
    const Case cases[] = {
        {"a user owns the bundle", other, [&] { makeFixtureBundle(other, 10, kNobody, kNobody); },
         other},
        {"a user owns one file", other,
         [&] {
             makeFixtureBundle(other, 10);
             ::lchown((otherResources + "/bin/zentu-gated").c_str(), kNobody, 0);
         },
         otherResources + "/bin/zentu-gated"},
        {"one file anyone may write", other,
         [&] {
             makeFixtureBundle(other, 10);
             ::chmod((otherResources + "/zentu.ini").c_str(), 0606);
         },
         otherResources + "/zentu.ini"},
        {"a folder its users' group may write", other,
         [&] {
             makeFixtureBundle(other, 10);
             ::chown((otherResources + "/lib").c_str(), 0, kNobody);
             ::chmod((otherResources + "/lib").c_str(), 0770);
         },
         otherResources + "/lib"},
        {"an ACL letting a user write one file", other,
         [&] {
             makeFixtureBundle(other, 10);
             const std::string acl = aclNamingUser(kNobody, 6);
             ::setxattr((otherResources + "/version.zvl").c_str(), "system.posix_acl_access",
                        acl.data(), acl.size(), 0);
             ::chown((otherResources + "/version.zvl").c_str(), 0, 0);  // an admins' group
         },
         otherResources + "/version.zvl"},
        {"a folder above that anyone may write", "/Applications/Shared/Zentu.app",
         [] {
             makeFixtureBundle("/Applications/Shared/Zentu.app", 10);
             ::chmod("/Applications/Shared", 0777);
         },
         "/Applications/Shared"},
        {"a link to it in a folder anyone may write", "/Applications/Shared/Link.app",
         [] {
             makeFixtureBundle("/Applications/Real.app", 10);
             fs::create_directories("/Applications/Shared");
             fs::create_symlink("/Applications/Real.app", "/Applications/Shared/Link.app");
             ::chmod("/Applications/Shared", 01777);
             ::lchown("/Applications/Shared/Link.app", kNobody, kNobody);
         },
         "/Applications/Shared"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        removeIfThere(other);
        removeIfThere("/Applications/Shared");
        c.prepare();
        SandboxLog::clearLogs();
        const DaemonRun run = install(c.bundle);
        const auto error = didFinishError(run);
        ASSERT_TRUE(error) << "installed from " << c.bundle;
        EXPECT_EQ(error->code, EPERM);
        EXPECT_EQ(error->filePath(), c.refused);
        EXPECT_EQ(run.notifications().size(), 2u);
        EXPECT_EQ(installedContents(), installed);
        EXPECT_EQ(recordAt(kAppSupport + "/install.plist"), record);
        EXPECT_FALSE(fs::exists(c.bundle + "/install.plist"));
        EXPECT_EQ(*plist::find<std::string>(run.observed, "mainBundlePath"), kBundle);
        EXPECT_EQ(SandboxLog::readCommandLog(), kPostInstallLines);
    }
}

// The bundle of the user whose form was granted the right is installed, but its copy is
// root's and carries nothing that would give another user rights (an ACL naming one),
// unlike root's own bundle. Being in group sudo trusts nobody's bundle.
TEST_F(DeploySandboxTest, AdministratorsBundleIsInstalledAsRootsWithoutItsAcls) {
    makeAdministrator();
    {
        resetMachine();
        makeFixtureBundle(kBundle, 10, kAdministrator, kAdministrator);
        const DaemonRun run = runDaemon(installing(kBundle));
        const auto error = didFinishError(run);
        ASSERT_TRUE(error) << "a group member's bundle installed for root's form";
        EXPECT_EQ(error->code, EPERM);
    }
    struct Case {
        const char* what;
        uid_t owner;
        bool mountInside;  // another file system at its "lib": root no longer controls it alone
    };
    for (const Case& c :
         {Case{"an administrator's", kAdministrator, false}, Case{"root's", 0, false},
          Case{"root's, with a file system mounted inside", 0, true}}) {
        SCOPED_TRACE(c.what);
        resetMachine();
        makeFixtureBundle(kBundle, 10, c.owner, c.owner);
        std::optional<Mount> mount;
        if (c.mountInside) {
            mount.emplace("mount -t tmpfs -o size=1m,mode=0755 tmpfs", kResources + "/lib");
            if (!mount->mounted()) {
                std::cout << "passed over, no tmpfs mount here: " << c.what << "\n";
                continue;
            }
            writeFile(kResources + "/lib/libzentu.so", "lib", 0700);
            writeFile(kResources + "/lib/plugins/scan.so", "plugin", 0600);
        }
        const std::string library = kResources + "/lib/libzentu.so";
        const std::string userAcl = aclNamingUser(kNobody, 4);  // read only: accepted
        if (::setxattr(library.c_str(), "system.posix_acl_access", userAcl.data(), userAcl.size(),
                       0) != 0) {
            if (c.mountInside) {
                std::cout << "passed over, no ACLs on tmpfs here: " << c.what << "\n";
                continue;
            }
            GTEST_SKIP() << "no ACLs here";
        }
        const DaemonRun run = runDaemon(installing(kBundle, false, kAdministrator));
        ASSERT_FALSE(didFinishError(run)) << didFinishError(run)->describe();
        struct stat info {};
        ASSERT_EQ(::stat((kAppSupport + "/lib/libzentu.so").c_str(), &info), 0);
        EXPECT_EQ(info.st_uid, 0u);
        const bool hasAcl = ::getxattr((kAppSupport + "/lib/libzentu.so").c_str(),
                                       "system.posix_acl_access", nullptr, 0) > 0;
        EXPECT_EQ(hasAcl, c.owner == 0 && !c.mountInside)
            << "only what root alone controls is copied as cp -a would";
    }
    // A device node in a bundle root does not own alone is refused before anything changes.
    resetMachine();
    makeFixtureBundle(kBundle, 10, kAdministrator, kAdministrator);
    ASSERT_EQ(::mknod((kResources + "/bin/null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
    const DaemonRun run = runDaemon(installing(kBundle, false, kAdministrator));
    const auto error = didFinishError(run);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, EPERM);
    EXPECT_EQ(error->filePath(), kResources + "/bin/null");
    EXPECT_EQ(run.notifications().size(), 2u);
}

// The record's copy in the bundle is written relative to the bundle folder opened through
// the path resolver: a link in place of the record, or a link a user could have made in place
// of the bundle or a folder above it, is never written through; a link in a folder only root
// can change (/Apps -> /opt/apps) is followed, for an install and for a new bundle path.
TEST_F(DeploySandboxTest, RecordCopyFollowsRootsLinksButNeverAUsers) {
    makeFixtureBundle(kBundle, 10);
    writeFile("/Library/Victim/install.plist", "victim", 0600);
    fs::create_symlink("/Library/Victim/install.plist", kBundle + "/install.plist");
    ASSERT_FALSE(didFinishError(install()));
    EXPECT_EQ(readFile("/Library/Victim/install.plist"), "victim");
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(kBundle + "/install.plist")));

    fs::create_directories("/Library/Open");
    fs::permissions("/Library/Open", fs::perms::all);
    fs::create_symlink("/Library/Victim", "/Library/Open/Linked.app");
    fs::create_symlink("/Library/Open", "/Library/OpenLink");
    DTDeployProcess process;
    for (const char* linked : {"/Library/Open/Linked.app", "/Library/OpenLink/Linked.app"}) {
        SCOPED_TRACE(linked);
        process.updateDeployFileWithMainBundlePath(std::string(linked));
        EXPECT_EQ(process.mainBundlePathFromDeployFile(), linked);
    }
    EXPECT_EQ(readFile("/Library/Victim/install.plist"), "victim");
    EXPECT_EQ(*plist::find<std::string>(*recordAt(kBundle + "/install.plist"), "Install Path"),
              kBundle);

    fs::create_directories("/opt/apps");
    fs::create_symlink("/opt/apps", "/Apps");
    const std::string linkedBundle = "/Apps/Zentu.app";
    makeFixtureBundle(linkedBundle, 10);
    ASSERT_FALSE(didFinishError(install(linkedBundle)));
    const auto record = recordAt("/opt/apps/Zentu.app/install.plist");
    ASSERT_TRUE(record) << "no record copy through root's link";
    EXPECT_EQ(*plist::find<std::string>(*record, "Install Path"), linkedBundle);
    EXPECT_EQ(recordAt(kAppSupport + "/install.plist"), record);

    fs::create_directories("/opt/apps/Other.app");
    process.updateDeployFileWithMainBundlePath(std::string("/Apps/Other.app"));
    const auto moved = recordAt("/opt/apps/Other.app/install.plist");
    ASSERT_TRUE(moved);
    EXPECT_EQ(*plist::find<std::string>(*moved, "Install Path"), "/Apps/Other.app");
    EXPECT_EQ(*plist::find<std::string>(*moved, "GUID"),
              *plist::find<std::string>(*record, "GUID"));
    for (const char* path :
         {"/Library/Victim", "/Library/Open", "/Library/OpenLink", "/Apps", "/opt/apps"}) {
        removeIfThere(path);
    }
}

// The lines for every user's folder never delete through a link a user made: a Library
// linked to /Library leaves the current product (keys included) where it is.
TEST_F(DeploySandboxTest, LegacyRemovalNeverDeletesThroughAUsersLink) {
    writeFile(kAppSupport + "/ZentuGUIAgent.app/Contents/Info.plist", "old", 0644);
    writeFile(kAppSupport + "/keys/license.key", "key", 0600);
    writeFile("/Library/LaunchAgents/com.zentu.updater.plist", "system's", 0644);
    // alice's old product goes; bob's Library is /Library; carol links the folder itself.
    writeFile("/Users/alice/Library/Application Support/Zentu/settings", "old", 0644);
    writeFile("/Users/alice/Library/LaunchAgents/com.zentu.updater.plist", "old", 0644);
    writeFile("/Users/alice/Library/Preferences/com.zentu.Zentu.plist", "old", 0644);
    fs::create_directories("/Users/bob");
    fs::create_symlink("/Library", "/Users/bob/Library");
    fs::create_directories("/Users/carol/Library/Application Support");
    fs::create_symlink(kAppSupport, "/Users/carol/Library/Application Support/Zentu");
    fs::create_symlink("/Users/alice", "/Users/dave");
    for (const char* user : {"/Users/alice", "/Users/bob", "/Users/carol"}) {
        ::lchown(user, kNobody, kNobody);
    }

    const DaemonRun run = uninstall();
    EXPECT_EQ(run.status, 0);
    EXPECT_FALSE(fs::exists("/Users/alice/Library/Application Support/Zentu"));
    EXPECT_FALSE(fs::exists("/Users/alice/Library/LaunchAgents/com.zentu.updater.plist"));
    EXPECT_FALSE(fs::exists("/Users/alice/Library/Preferences/com.zentu.Zentu.plist"));
    EXPECT_TRUE(fs::exists("/Users/alice/Library/Preferences"));
    EXPECT_EQ(readFile(kAppSupport + "/keys/license.key"), "key");
    EXPECT_EQ(readFile("/Library/LaunchAgents/com.zentu.updater.plist"), "system's");
    EXPECT_TRUE(fs::is_symlink("/Users/bob/Library"));
    EXPECT_FALSE(fs::exists(fs::symlink_status("/Users/carol/Library/Application Support/Zentu")))
        << "rm removes a link itself";
    for (const auto& line : SandboxLog::readCommandLog()) {
        EXPECT_EQ(line.find("/Users/*"), std::string::npos) << line;
    }
    removeIfThere("/Users/alice");
    removeIfThere("/Users/bob");
    removeIfThere("/Users/carol");
    removeIfThere("/Users/dave");
}

}  // namespace
