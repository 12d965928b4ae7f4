// The deployment engine run for real inside tools/sandbox, with the product's own paths:
// installs and uninstalls and the trees, records and command lines they leave, the
// conflicting products, the legacy removal, bad input, and the errors a run meets on the
// way. Each run happens in a forked child that plays the daemon (DeploySandbox.h).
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
#include "install/DTInstalledVersion.h"
#include "install/DTLegacyRemoval.h"
#include "install/sandbox/DeploySandbox.h"
#include "platform/loop/NotificationCenter.h"
#include "platform/loop/RunLoop.h"
#include "platform/plist/PlistFile.h"
#include "sandbox/SandboxLog.h"

namespace {

using namespace deploysandbox;
using productbundle::kExecutables;
using productbundle::kGUIAgentBinary;
using productbundle::kKexts;

// Expected command log after the post-install lines when a conflicting product is found and the
// admin socket listens. The log is compared as a whole vector, so the order and the inner quotes
// around the path with spaces count too.
const std::vector<std::string> kControlToolLines = {
    "\"/Library/Application Support/Zentu/bin/zentu-ctl\" cfset GateD.KernelDivert Off",
    "\"/Library/Application Support/Zentu/bin/zentu-ctl\" cfset MacFirewall.Start No",
    "\"/Library/Application Support/Zentu/bin/zentu-ctl\" cfset MacVanta.Start No",
};
// Nine lines an uninstall must log, in this order. Adjacent literals with no comma between them
// join, so each socketfilterfw entry is one line; a comma inside a pair would turn it into two
// expected lines. The job com.zentu.pro.deploy is removed last, after the other steps have been
// issued.
const std::vector<std::string> kSelfRemovalLines = {
    "/bin/launchctl remove com.zentu.pro.configd",
    "rm -f /Library/PrivilegedHelperTools/com.zentu.pro.deploy",
    "rm -f /Library/LaunchDaemons/com.zentu.pro.deploy.plist",
    "/usr/libexec/ApplicationFirewall/socketfilterfw --remove \"/Library/Application "
    "Support/Zentu/bin/zentu-gated\"",
    "/usr/libexec/ApplicationFirewall/socketfilterfw --remove \"/Library/Application "
    "Support/Zentu/bin/zentu-firewall\"",
    "/bin/sleep 1",
    "/sbin/kextunload -m com.zentu.kext.ZentuNetMonitor",
    "/sbin/kextunload -m com.zentu.kext.ZentuMonitor",
    "/bin/launchctl remove com.zentu.pro.deploy",
};

// The first vector is taken by value, so the shared constants passed in stay unchanged while the
// copy is extended and returned.
std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// What the tree checks compare for one path. The mode holds permission bits alone, without the
// file type, and a symbolic link counts as a non-directory because the data comes from lstat.
// Contents are not part of it, so tests read files separately where content matters.
struct Entry {
    bool directory = false;
    mode_t mode = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    // The defaulted comparison covers all the fields, so a field added later is compared at once,
    // but operator<< must be extended by hand to show it in a failure.
    friend bool operator==(const Entry&, const Entry&) = default;
};

// Lets a failed comparison print readable values: {true, 0755, 0, 0} becomes "dir 755 0:0". The
// switch back to decimal keeps the owner numbers, and whatever is written to the stream later, out
// of octal.
std::ostream& operator<<(std::ostream& out, const Entry& e) {
    return out << (e.directory ? "dir " : "file ") << std::oct << e.mode << std::dec << " " << e.uid
               << ":" << e.gid;
}

// Maps each path below root, relative to it, to its Entry; root itself has the key ".". A missing
// root gives an empty map and a plain file gives the single key ".", which is why callers can use
// this on one plist as well as on a folder.
std::map<std::string, Entry> snapshot(const std::string& root) {
    std::map<std::string, Entry> tree;
    const auto add = [&](const fs::path& path) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0) {
            tree[fs::relative(path, root).string()] = {S_ISDIR(st.st_mode), st.st_mode & 07777,
                                                       st.st_uid, st.st_gid};
        }
    };
    add(root);
    // symlink_status looks at root itself, so a root that is a link is recorded but not walked.
    if (fs::is_directory(fs::symlink_status(root))) {
        for (const auto& entry : fs::recursive_directory_iterator(root)) {
            add(entry.path());
        }
    }
    return tree;
}

// The tree an install of the fixture must leave in the application-support folder.
std::map<std::string, Entry> expectedTree() {
    // Everything is expected to belong to 0:0, and three modes cover the tree: 0755 for folders,
    // 0644 for ordinary files and 0755 for programs. The steps below first give copied files 0644
    // and then raise the exceptions, so their order matters.
    const Entry dir{true, 0755, 0, 0};
    const Entry file{false, 0644, 0, 0};
    const Entry exe{false, 0755, 0, 0};
    std::map<std::string, Entry> tree;
    // Folders expected whatever the bundle holds; the copied trees are added further down.
    for (const auto* path : {".", "keys", "cache", "cache/cloud", "cache/esagent", "update", "www",
                             "var", "version"}) {
        tree[path] = dir;
    }
    tree["version/update.zvl"] = file;
    tree["zentu.ini"] = file;
    tree["install.plist"] = file;
    tree["installed-version.plist"] = file;
    // Source folder in the resources, then its name once installed. Only templates changes its
    // name, to html.
    const std::pair<std::string, std::string> copies[] = {
        {"bin", "bin"}, {"lib", "lib"},        {"bases", "bases"},
        {"zxs", "zxs"}, {"templates", "html"}, {"mail", "mail"},
    };
    for (const auto& [from, to] : copies) {
        // Reads the bundle as it is on disk at this moment, so the fixture must still be there and
        // hold the files that were installed. Just the kind of each source entry is used: a source
        // file of mode 0600 is still expected as 0644.
        for (const auto& [relative, entry] : snapshot(kResources + "/" + from)) {
            // The source folder itself comes back as ".", which must become the bare target name;
            // otherwise the key would be "bin/." and never match a snapshot. With templates, "a/b"
            // becomes "html/a/b".
            const std::string target = relative == "." ? to : to + "/" + relative;
            tree[target] = entry.directory ? dir : file;
        }
    }
    // Must follow the copy loop, which has just entered the files under bin as 0644. The
    // assignment also adds a program the bundle lacks, so a missing one is reported instead of
    // passing unnoticed.
    for (const auto& exeName : kExecutables) {
        tree["bin/" + exeName] = exe;
    }
    for (const auto& kext : kKexts) {
        // Files inside a kext get 0755 as well as its folders. The prefix test ends in a slash, so
        // a neighbour whose name merely starts with the kext's name keeps its own mode. Only the
        // mode is changed, leaving the kind intact.
        for (auto& [path, entry] : tree) {
            if (path == "bin/" + kext || path.starts_with("bin/" + kext + "/")) {
                entry.mode = 0755;
            }
        }
    }
    tree[kGUIAgentBinary] = exe;
    return tree;
}

// The application-support folder holds exactly expected.
void expectTree(const std::map<std::string, Entry>& expected) {
    // Compares both ways: the first loop finds missing and differing paths, the second finds extra
    // ones. The checks are non-fatal, so a single run lists all the differences.
    const auto actual = snapshot(kAppSupport);
    for (const auto& [path, entry] : expected) {
        const auto it = actual.find(path);
        if (it == actual.end()) {
            ADD_FAILURE() << "missing " << path;
        } else {
            EXPECT_EQ(it->second, entry) << path;
        }
    }
    for (const auto& [path, entry] : actual) {
        EXPECT_TRUE(expected.count(path)) << "unexpected " << path;
    }
}

// What the installed-version file beside the record says.
std::optional<std::string> installedVersion() {
    // Gives nullopt when there is no version to read, which the failure tests use to show that a
    // broken install claims none.
    return DTInstalledVersion::read(kAppSupport + "/installed-version.plist");
}

// These three accessors dereference the lookups without a check, so they are for notes recorded by
// a run, which carry name, userInfo and busy.
std::string nameOf(const plist::Value& note) {
    return *plist::find<std::string>(*note.dictionary(), "name");
}

// Returns a reference into the note, so the note must outlive its use.
const plist::Dictionary& infoOf(const plist::Value& note) {
    return *plist::find<plist::Dictionary>(*note.dictionary(), "userInfo");
}

bool busyAt(const plist::Value& note) {
    return *plist::find<bool>(*note.dictionary(), "busy");
}

// Will-run first, progress only in between, did-finish last, all for one run.
void expectRunShape(const DaemonRun& run, DTDeployProcessType type) {
    // A failed ASSERT here leaves only this helper. The calling test carries on, so it cannot rely
    // on the shape having been checked before it indexes the notifications.
    const auto& notes = run.notifications();
    ASSERT_GE(notes.size(), 2u);
    EXPECT_EQ(nameOf(notes.front()), DTDeployProcessWillRunNotification);
    // Equality of the whole dictionary means will-run carries the type and the process id and
    // nothing else, neither progress nor an operation name.
    EXPECT_EQ(infoOf(notes.front()), (plist::Dictionary{{"DTDeployProcessTypeKey", type},
                                                        {"DTDeployProcessPIDKey", kPid}}));
    EXPECT_EQ(nameOf(notes.back()), DTDeployProcessDidFinishNotification);
    // By the time did-finish is delivered the process must no longer be busy, so an observer can
    // start another run from it.
    EXPECT_FALSE(busyAt(notes.back()));
    // Progress may repeat a value but not fall, and must stay between 0 and 100: 0, 33.3, 33.3,
    // 100 passes, while 50, 40 fails at the second value.
    double last = 0;
    for (std::size_t i = 0; i < notes.size(); ++i) {
        EXPECT_TRUE(*plist::find<bool>(*notes[i].dictionary(), "fromProcess"));
        const auto& info = infoOf(notes[i]);
        EXPECT_EQ(*info.at("DTDeployProcessTypeKey").integer(), type);
        EXPECT_EQ(*info.at("DTDeployProcessPIDKey").integer(), kPid);
        // The two ends were checked above and have no progress value; reading one from will-run
        // would dereference a null pointer.
        if (i == 0 || i + 1 == notes.size()) {
            continue;
        }
        EXPECT_EQ(nameOf(notes[i]), DTDeployProcessProgressChangedNotification);
        EXPECT_TRUE(busyAt(notes[i]));
        const double percent = *plist::find<double>(info, DTDeployProcessProgressKey);
        EXPECT_GE(percent, last);
        EXPECT_LE(percent, 100);
        last = percent;
    }
}

// Listens on the admin socket of the configuration daemon while it lives.
class AdminSocket {
  public:
    // Nobody accepts on this socket. A local stream connect completes once it is queued in the
    // backlog, so listening alone is enough for a client to connect.
    AdminSocket() {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // copy() writes no terminator. The zeroed address and the one byte held back guarantee
        // that the path ends in a null.
        kAdminSocket.copy(address.sun_path, sizeof address.sun_path - 1);
        // Stops at the first call that fails and keeps the result, since a constructor cannot
        // return it; tests must check ok() before they depend on the socket.
        ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
              ::listen(fd_, 16) == 0;
    }
    // Closing the descriptor leaves the socket's name in the file system. Without the unlink, a
    // later bind to the same path would fail because the address is in use.
    ~AdminSocket() {
        ::close(fd_);
        ::unlink(kAdminSocket.c_str());
    }
    bool ok() const { return ok_; }

  private:
    int fd_ = -1;
    bool ok_ = false;
};

// Installs over an existing configuration and key, checks the tree, both records and the command
// log, then installs again in es-mode to see what is replaced and what survives.
TEST_F(DeploySandboxTest, InstallProducesTheMappedTree) {
    makeFixtureBundle(kBundle);
    // Planted with mode 0600 and content of its own: the install must keep the text yet bring the
    // mode to the 0644 that expectedTree demands.
    writeFile(kAppSupport + "/zentu.ini", "[user settings]\n", 0600);
    writeFile(kAppSupport + "/keys/license.key", "key", 0600);

    const DaemonRun run = install();
    ASSERT_TRUE(run.started());
    EXPECT_EQ(run.status, kInstallChildStatus);
    EXPECT_EQ(*plist::find<std::string>(run.observed, "deployVersion"), "11.1.4.201903120");
    EXPECT_EQ(*plist::find<std::string>(run.observed, "adminSocket"), kAdminSocket);
    expectRunShape(run, DTDeployProcessTypeInstall);
    EXPECT_EQ(run.didFinish().count("DTDeployProcessErrorKey"), 0u) << run.didFinish().size();
    std::set<std::string> names;
    // Skips will-run and did-finish. Will-run has no operation name, so the lookup there would
    // give null and the dereference would crash.
    for (std::size_t i = 1; i + 1 < run.notifications().size(); ++i) {
        names.insert(*plist::find<std::string>(infoOf(run.notifications()[i]),
                                               DTDeployProcessOperationNameKey));
    }
    EXPECT_TRUE(names.count(std::string(DTDeployProcessOperationNameCHMOD))) << names.size();

    auto expected = expectedTree();
    // The key is not in the bundle, so expectedTree does not know it. It was written as 0600 and
    // must come out as 0644.
    expected["keys/license.key"] = {false, 0644, 0, 0};
    expectTree(expected);
    EXPECT_EQ(readFile(kAppSupport + "/zentu.ini"), "[user settings]\n");
    // A file in a nested folder is checked by content, because expectTree compares just kind, mode
    // and owner.
    EXPECT_EQ(readFile(kAppSupport + "/bases/part5/b599.db"), "base 599");
    for (const auto& plistPath : {kAgentPlist, kDaemonPlist}) {
        EXPECT_EQ(snapshot(plistPath).at("."), (Entry{false, 0644, 0, 0})) << plistPath;
    }
    EXPECT_EQ(readFile(kDaemonPlist), "daemon job");

    // The application-support folder and the bundle must hold the same record, GUID included, so
    // one GUID has to serve both copies.
    const auto system = plist::readFile(kAppSupport + "/install.plist");
    const auto inBundle = plist::readFile(kBundle + "/install.plist");
    ASSERT_TRUE(system && inBundle);
    EXPECT_EQ(*system, *inBundle);
    const auto& record = *system->dictionary();
    EXPECT_EQ(*plist::find<std::string>(record, "Install Path"), kBundle);
    // The usual text form of a UUID has 32 hexadecimal digits and 4 hyphens, 36 characters in all.
    EXPECT_EQ(plist::find<std::string>(record, "GUID")->size(), 36u);
    // The fixture's Info.plist has no version keys.
    EXPECT_EQ(installedVersion(), "0.0.0");

    // Exact equality also proves that no control tool line was logged when there is no conflicting
    // product.
    EXPECT_EQ(SandboxLog::readCommandLog(), kPostInstallLines);

    // A second install replaces the copied trees, keeps the configuration, makes a new GUID.
    writeFile(kAppSupport + "/bin/stale", "stale", 0644);
    // The bundle has no such file, so its absence afterwards shows that var is emptied and not
    // just created when missing.
    writeFile(kAppSupport + "/var/run.pid", "1", 0644);
    // Without this, lines of the first install could end up in the comparison made after the
    // second.
    SandboxLog::clearLogs();
    const DaemonRun again = install(kBundle, true);
    expectRunShape(again, DTDeployProcessTypeInstall);
    EXPECT_FALSE(fs::exists(kAppSupport + "/bin/stale"));
    EXPECT_FALSE(fs::exists(kAppSupport + "/var/run.pid"));
    EXPECT_FALSE(fs::exists(kAppSupport + "/bin/zentu-cloudd"));  // es-mode
    EXPECT_EQ(readFile(kAppSupport + "/zentu.ini"), "[user settings]\n");
    const auto second = plist::readFile(kAppSupport + "/install.plist");
    // The variable record refers to the dictionary read into memory before the second install, so
    // it still holds the first GUID although the file has been rewritten.
    EXPECT_NE(*plist::find<std::string>(*second->dictionary(), "GUID"),
              *plist::find<std::string>(record, "GUID"));
    EXPECT_EQ(SandboxLog::readCommandLog(), kPostInstallLines);
}

TEST_F(DeploySandboxTest, LoadedConflictingKextSwitchesFeaturesOffOnceConfigdListens) {
    makeFixtureBundle(kBundle, 10);
    // The stub answers with a heading and one loaded kext, com.avast.FileShield, so the conflict
    // is found from kextstat alone, with no application folder present.
    SandboxLog::setStubOutput(
        "kextstat",
        "Index Refs Address            Size       Wired      Name (Version) UUID <Linked Against>\n"
        "  150    0 0xffffff7f8316c000 0x6000     0x6000     com.avast.FileShield (3.0) "
        "0B3E <7 5 4 3 1>\n");
    // Must be listening before the run starts and stay alive until it ends, because the control
    // tool lines expected below depend on the socket.
    AdminSocket configd;
    ASSERT_TRUE(configd.ok());
    const DaemonRun run = install();
    expectRunShape(run, DTDeployProcessTypeInstall);
    EXPECT_EQ(SandboxLog::readCommandLog(), concat(kPostInstallLines, kControlToolLines));
}

TEST_F(DeploySandboxTest, ConflictingApplicationFolderWithoutConfigdEndsAfterTheWait) {
    makeFixtureBundle(kBundle, 10);
    writeFile("/Applications/Avast.app.file-guard", "", 0644);
    // An empty first argument and a lookup that answers nullopt to whatever it is asked must give
    // an empty mask.
    EXPECT_EQ(DTConflictingProducts::conflictingProductsMask(
                  {}, [](std::string_view) { return std::optional<std::string>(); }),
              0u);
    fs::create_directories("/Applications/Avast.app");  // no bundle information at all
    EXPECT_EQ(DTConflictingProducts::locateConflictingProduct(0x10), "/Applications/Avast.app");
    writeFile("/Applications/Intego/NetBarrier.app/Contents/Info.plist",
              plist::toXml(plist::Dictionary{{"CFBundleIdentifier", "com.intego.app.netbarrier"}}),
              0644);
    // The two products add up as separate bits: 0x10 for the Avast folder and 0x800 for
    // NetBarrier, together 0x810.
    EXPECT_EQ(DTConflictingProducts::conflictingProductsMask(), 0x10u | 0x800u);

    DTDeployProcess::Settings quick;
    // No AdminSocket exists in this test, so the run has to give up by itself. Two attempts 10 ms
    // apart keep that wait short; afterwards the log must hold the post-install lines without the
    // control tool lines.
    quick.adminSocketAttempts = 2;
    quick.adminSocketRetryInterval = std::chrono::milliseconds(10);
    SandboxLog::clearLogs();
    const DaemonRun run = install(kBundle, false, quick);
    expectRunShape(run, DTDeployProcessTypeInstall);
    EXPECT_EQ(run.status, kInstallChildStatus);
    EXPECT_EQ(SandboxLog::readCommandLog(), kPostInstallLines);

    removeIfThere("/Applications/Avast.app");
    // The folder has to go first, as a file cannot be written over it. The same name as a plain
    // file must no longer count as an installed application.
    writeFile("/Applications/Avast.app", "a file is no application", 0644);
    EXPECT_EQ(DTConflictingProducts::locateConflictingProduct(0x10), std::nullopt);
}

TEST_F(DeploySandboxTest, UninstallLeavesKeysAndConfigurationThenRemovesItself) {
    makeFixtureBundle(kBundle, 600);
    ASSERT_TRUE(install().started());
    // Written after the install, so the uninstall meets a key that no bundle supplied.
    writeFile(kAppSupport + "/keys/license.key", "key", 0600);
    writeFile("/Library/PrivilegedHelperTools/com.zentu.pro.deploy", "daemon", 0755);
    writeFile("/Library/LaunchDaemons/com.zentu.pro.deploy.plist", "job", 0644);
    SandboxLog::clearLogs();

    const DaemonRun run = uninstall();
    EXPECT_EQ(run.status, 0);  // self-removal ended the process
    expectRunShape(run, DTDeployProcessTypeUninstall);
    EXPECT_EQ(run.didFinish().count("DTDeployProcessErrorKey"), 0u);
    // This loop would also pass with no progress at all, so the size check after it is needed to
    // prove that deletions were reported.
    for (std::size_t i = 1; i + 1 < run.notifications().size(); ++i) {
        EXPECT_EQ(*plist::find<std::string>(infoOf(run.notifications()[i]),
                                            DTDeployProcessOperationNameKey),
                  DTDeployProcessOperationNameDelete);
    }
    EXPECT_GT(run.notifications().size(), 2u);  // the bases tree reports its deletion

    std::set<std::string> left;
    for (const auto& [path, entry] : snapshot(kAppSupport)) {
        left.insert(path);
    }
    // An exact set: the folder itself, the key with its folder, and the configuration stay, while
    // the records, the version file and the copied trees must be gone.
    EXPECT_EQ(left, (std::set<std::string>{".", "keys", "keys/license.key", "zentu.ini"}));
    // Only the product's own plist is deleted; the shared system folder around it must stay.
    EXPECT_TRUE(fs::is_directory("/Library/LaunchAgents"));
    EXPECT_FALSE(fs::exists(kAgentPlist));
    EXPECT_FALSE(fs::exists(kDaemonPlist));
    EXPECT_FALSE(fs::exists("/Library/PrivilegedHelperTools/com.zentu.pro.deploy"));
    EXPECT_FALSE(fs::exists("/Library/LaunchDaemons/com.zentu.pro.deploy.plist"));
    EXPECT_TRUE(fs::exists(kBundle + "/install.plist"));  // nothing removes the bundle copy
    EXPECT_EQ(SandboxLog::readCommandLog(), kSelfRemovalLines);
}

TEST_F(DeploySandboxTest, LegacyRemovalRunsInsteadWhenTheOldAgentIsThere) {
    // A file inside the old agent's bundle is enough to select the legacy removal. No install runs
    // first, so nothing else of the product is in place apart from the daemon plist written next.
    writeFile(kAppSupport + "/ZentuGUIAgent.app/Contents/Info.plist", "old", 0644);
    writeFile(kDaemonPlist, "current daemon job", 0644);
    const DaemonRun run = uninstall();
    EXPECT_EQ(run.status, 0);
    expectRunShape(run, DTDeployProcessTypeUninstall);
    const auto& notes = run.notifications();
    // Will-run, four progress notes and did-finish make six; the indexes below rely on that count.
    ASSERT_EQ(notes.size(), 6u);
    // Each of the three steps is reported with the progress reached before it, and the closing 100
    // has no operation name.
    const std::pair<double, std::optional<std::string_view>> steps[] = {
        {0, DTDeployProcessOperationNameUnloadAgentsAndDaemons},
        {33.3, DTDeployProcessOperationNameUnloadFileMonitor},
        {66.6, DTDeployProcessOperationNameDeleteFiles},
        {100, std::nullopt},
    };
    for (std::size_t i = 0; i < 4; ++i) {
        const auto& info = infoOf(notes[i + 1]);
        // An exact comparison of doubles: the values must be 33.3 and 66.6 themselves, so a
        // computed 100.0 / 3 would fail.
        EXPECT_EQ(*plist::find<double>(info, DTDeployProcessProgressKey), steps[i].first);
        const auto* name = plist::find<std::string>(info, DTDeployProcessOperationNameKey);
        EXPECT_EQ(name ? std::optional<std::string_view>(*name) : std::nullopt, steps[i].second);
        EXPECT_EQ(info.count("DTDeployProcessObjectPathKey"), 0u);
    }
    EXPECT_EQ(run.didFinish().count("DTDeployProcessErrorKey"), 0u);
    std::vector<std::string> legacy;
    // Lines the daemon carries out itself never reach the command log, so they are left out of the
    // expectation.
    for (const auto line : DTLegacyRemoval::commandLines()) {
        if (!DTLegacyRemoval::runsInTheDaemon(line)) {
            legacy.emplace_back(line);
        }
    }
    // The expected lines come from the product's own list, so a line lost there would vanish from
    // both sides of the comparison. The fixed count catches that.
    EXPECT_EQ(legacy.size(), 35u);
    EXPECT_EQ(SandboxLog::readCommandLog(), concat(legacy, kSelfRemovalLines));
    EXPECT_EQ(readFile(kDaemonPlist), "current daemon job");  // the map's uninstall did not run
}

TEST_F(DeploySandboxTest, BadInputFinishesWithTheErrorAndStillRunsThePostInstallSequence) {
    // One kind of bad input. An absent bundle means that no main bundle path is given, which
    // differs from a path where nothing exists.
    struct Case {
        const char* what;
        std::optional<std::string> bundle;
        std::function<void()> prepare;
        std::string failedPath;  // empty: none
        bool recordWritten;      // false: nothing was changed, so no record either
    };
    const Case cases[] = {
        {"no main bundle path", std::nullopt, [] {}, "", false},
        {"no bundle at the path", "/Applications/Missing.app", [] {}, "/Applications/Missing.app",
         false},
        {"a file, not a bundle", "/Applications/File.app",
         [] { writeFile("/Applications/File.app", "no bundle", 0644); }, "/Applications/File.app",
         false},
        {"no resources in the bundle", kBundle,
         [] { writeFile(kBundle + "/Contents/Info.plist", "<plist/>", 0644); }, kResources + "/bin",
         false},
        {"application support is a file", kBundle,
         [] {
             // The bundle is complete here, so the failure comes from the destination: no folder
             // can be made below a plain file, and cache is the path the error names.
             makeFixtureBundle(kBundle, 1);
             writeFile(kAppSupport, "in the way", 0644);
         },
         kAppSupport + "/cache", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Must come before prepare, or the reset would wipe what the case has just set up. It also
        // makes the cases independent of their order.
        resetMachine();
        c.prepare();
        const DaemonRun run = install(c.bundle);
        ASSERT_TRUE(run.started());
        EXPECT_EQ(run.status, kInstallChildStatus);
        expectRunShape(run, DTDeployProcessTypeInstall);
        // Fatal on purpose, since the at() below would throw if the key were missing.
        ASSERT_EQ(run.didFinish().count("DTDeployProcessErrorKey"), 1u);
        const auto error = errorFromValue(run.didFinish().at("DTDeployProcessErrorKey"));
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->filePath(), c.failedPath) << error->describe();
        EXPECT_EQ(SandboxLog::readCommandLog(), kPostInstallLines);
        EXPECT_FALSE(fs::exists(kAppSupport + "/bin"));
        // Also works where application support is a file: fs::exists answers false for a path
        // below a file and does not throw.
        EXPECT_EQ(fs::exists(kAppSupport + "/install.plist"), c.recordWritten);
    }
}

TEST_F(DeploySandboxTest, PlacementPathsNeverReachAShell) {
    // Each name would upset a command line differently: a quote ends a quoted argument, a
    // semicolon or newline ends the command, a leading hyphen reads as options, and the last name
    // holds two forms of command substitution.
    const std::string names[] = {"a \"quoted\" name.app", "semi;colon.app", "new\nline.app", "-rf",
                                 "$(touch pwned)`touch pwned`.app"};
    fs::create_directories("/Users/user/.Trash");
    for (const auto& name : names) {
        writeFile("/Users/user/.Trash/" + name + "/Contents/Info.plist", "x", 0644);
        DTDeployProcess::moveApplicationFromTrash("/Users/user/.Trash/" + name, "/Applications");
        EXPECT_TRUE(fs::exists("/Applications/" + name + "/Contents/Info.plist")) << name;
        DTDeployProcess::removePath("/Applications/" + name);
        EXPECT_FALSE(fs::exists("/Applications/" + name)) << name;
    }
    // An empty log shows that the moves and removals ran without a logged command; the two checks
    // below look for the file a substitution would have made, in the working folder and at the
    // root.
    EXPECT_TRUE(SandboxLog::readCommandLog().empty());
    EXPECT_FALSE(fs::exists("pwned"));
    EXPECT_FALSE(fs::exists("/pwned"));
}

// The post-install sequence belongs to the run that finished, even when an observer starts
// the next run, of another type, from did-finish.
TEST_F(DeploySandboxTest, RunStartedFromDidFinishLeavesTheFinishedRunsSequence) {
    constexpr DTDeployProcessType kNeutralType = 7;  // nothing follows its runs
    // Builds a new flow with one operation that reports no error, so both runs succeed without
    // touching the disk.
    const auto oneStep = [] {
        auto flow = DTOperationFlow::create();
        flow->addOperation(
            [](const DTOperationProgressCallback&, const std::optional<plist::Dictionary>&)
                -> std::optional<Error> { return std::nullopt; },
            std::nullopt, false);
        return flow;
    };
    fs::create_directories(kAppSupport);  // the empty flows make nothing
    // Declared outside the callback so that the subscription outlives the callback's return and is
    // still there when did-finish arrives. The flag is changed in the forked child, so the test
    // judges by the recorded notifications instead.
    NotificationCenter::Subscription next;
    bool nextStarted = false;
    const DaemonRun run = runDaemon([&](DTDeployProcess& process) {
        next = NotificationCenter::defaultCenter().addObserver(
            DTDeployProcessDidFinishNotification, &process, [&](const Notification&) {
                // The second run posts did-finish to this same observer. Without the flag it would
                // start a third run, and so on without end.
                if (!nextStarted) {
                    nextStarted = process.runOperationFlow(oneStep(), kNeutralType, kPid);
                }
            });
        return process.runOperationFlow(oneStep(), DTDeployProcessTypeInstall, kPid);
    });
    ASSERT_TRUE(run.started());
    EXPECT_EQ(run.status, kInstallChildStatus);
    std::vector<std::int64_t> willRunTypes;
    for (const auto& note : run.notifications()) {
        if (nameOf(note) == DTDeployProcessWillRunNotification) {
            willRunTypes.push_back(*infoOf(note).at("DTDeployProcessTypeKey").integer());
        }
    }
    // Both runs took place, the install first. The log check that follows then shows the
    // post-install sequence exactly once, since the second type has none.
    EXPECT_EQ(willRunTypes, (std::vector<std::int64_t>{DTDeployProcessTypeInstall, kNeutralType}));
    EXPECT_EQ(SandboxLog::readCommandLog(), kPostInstallLines);
    EXPECT_TRUE(fs::exists(kAppSupport + "/install.plist"));
}

// An empty bundle path stays in the record, and no copy lands at the root.
TEST_F(DeploySandboxTest, EmptyBundlePathPutsNoRecordAtTheRoot) {
    ::unlink("/install.plist");
    // The record is written into this folder, so it has to exist. Unlike the other runs, this one
    // uses the process object directly in the test, without a forked child.
    fs::create_directories(kAppSupport);
    DTDeployProcess process;
    process.setMainBundlePath(std::string());
    process.makeSystemDeployFile();
    EXPECT_EQ(process.mainBundlePathFromDeployFile(), std::string());
    process.updateDeployFileWithMainBundlePath(std::string());
    EXPECT_EQ(process.mainBundlePathFromDeployFile(), std::string());
    // An empty bundle path joined with "/install.plist" is "/install.plist", which is how a copy
    // could land at the root.
    EXPECT_FALSE(fs::exists("/install.plist"));
}

// A bundle on a loop-mounted file system counts as on a disk image: no bundle copy.
TEST_F(DeploySandboxTest, BundleOnADiskImageGetsNoRecordCopy) {
    const std::string image = "/run/deploy-sandbox.img";
    const std::string mountPoint = "/Volumes/Zentu";
    // Clears an image left behind by an interrupted run.
    removeIfThere(image);
    fs::create_directories(mountPoint);
    // The steps are joined with &&, so a failure in one skips the rest and shows in the status.
    // The -F option lets mkfs work on a regular file, which is no block device.
    const std::string setUp = "truncate -s 16M " + image + " && mkfs.ext4 -q -F " + image +
                              " >/dev/null 2>&1 && mount -o loop " + image + " " + mountPoint +
                              " 2>/dev/null";
    if (std::system(setUp.c_str()) != 0) {
        removeIfThere(image);
        GTEST_SKIP() << "no loop devices here";
    }
    const std::string bundle = mountPoint + "/Zentu.app";
    makeFixtureBundle(bundle, 1);
    EXPECT_TRUE(DTDeployProcess::isPathOnDiskImage(bundle));
    // The counterpart: an ordinary folder outside the mounted image must not be taken for a disk
    // image.
    EXPECT_FALSE(DTDeployProcess::isPathOnDiskImage(kAppSupport + "/.."));
    SandboxLog::clearLogs();
    const DaemonRun run = install(bundle);
    expectRunShape(run, DTDeployProcessTypeInstall);
    EXPECT_EQ(run.didFinish().count("DTDeployProcessErrorKey"), 0u);
    const auto record = plist::readFile(kAppSupport + "/install.plist");
    ASSERT_TRUE(record.has_value());
    // The system record still names the bundle on the image; it is just the copy inside the bundle
    // that is left out.
    EXPECT_EQ(*plist::find<std::string>(*record->dictionary(), "Install Path"), bundle);
    EXPECT_FALSE(fs::exists(bundle + "/install.plist"));
    std::system(("umount " + mountPoint + " && rm -f " + image).c_str());
}

// A write that fails midway (past the file size limit) ends the run with that error and the
// source file's path, and leaves no cut file under any name; a file system without room for
// the copies refuses the run before it starts, naming the copy that does not fit (the
// configuration file's row ignores errors, but no room is no object found in the way).
// Either way the next install, with room, completes whole.
TEST_F(DeploySandboxTest, WriteFailingMidFileEndsTheRunAndLeavesNoCutFile) {
    // The failed path depends on the cause: a full disk is reported with the destination that does
    // not fit, a write cut by the size limit with the source file.
    struct Case {
        const char* what;
        bool diskFull;  // else a file size limit
        std::string bigFile;
        std::string target;
        int code;
        std::string_view domain;
        std::string failedPath;
    };
    const Case cases[] = {
        {"disk full in a base", true, "bases/big.db", kAppSupport + "/bases/big.db", ENOSPC,
         NSPOSIXErrorDomain, kAppSupport + "/bases"},
        {"disk full in the configuration file", true, "zentu.ini", kAppSupport + "/zentu.ini",
         ENOSPC, NSPOSIXErrorDomain, kAppSupport + "/zentu.ini"},
        {"file size limit in a base", false, "bases/big.db", kAppSupport + "/bases/big.db", EFBIG,
         NSOSStatusErrorDomain, kResources + "/bases/big.db"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        resetMachine();
        makeFixtureBundle(kBundle, 10);
        // 4 << 20 is 4194304 bytes, twice the 2 MiB that both the small file system and the file
        // size limit allow, so this one file is sure to fail.
        const std::string big(std::size_t{4} << 20, 'b');
        writeFile(kResources + "/" + c.bigFile, big, 0600);
        // Optional, so that the file size case runs without a mount; it is destroyed at the end of
        // each pass of the loop.
        std::optional<Mount> small;
        if (c.diskFull) {
            small.emplace("mount -t tmpfs -o size=2m tmpfs", "/Library/Application Support");
            if (!small->mounted()) {
                std::cout << "[ SKIPPED  ] no tmpfs mounts here: " << c.what << "\n";
                continue;
            }
        }
        const auto limit = [&c] {
            if (!c.diskFull) {
                // By default, passing the limit kills the process with SIGXFSZ. Ignoring the
                // signal makes the write fail with EFBIG, which the engine can then report.
                std::signal(SIGXFSZ, SIG_IGN);
                rlimit size{};
                ::getrlimit(RLIMIT_FSIZE, &size);
                // Lowers the soft limit alone, to 2097152 bytes. The limit must not reach beyond
                // this one run, because the later install writes the same 4 MiB file.
                size.rlim_cur = std::size_t{2} << 20;
                ::setrlimit(RLIMIT_FSIZE, &size);
            }
        };
        const DaemonRun run = install(kBundle, false, {}, limit);
        expectRunShape(run, DTDeployProcessTypeInstall);
        const auto error = didFinishError(run);
        ASSERT_TRUE(error) << "a failed write reported as success";
        EXPECT_EQ(installedVersion(), std::nullopt) << "a version claimed for a cut install";
        EXPECT_EQ(error->domain, c.domain);
        EXPECT_EQ(error->code, c.code);
        EXPECT_EQ(error->filePath(), c.failedPath);
        EXPECT_FALSE(fs::exists(c.target));
        if (fs::exists(kAppSupport)) {
            EXPECT_EQ(temporariesBelow(kAppSupport), std::vector<std::string>());
        }

        if (small) {
            // Enlarges the file system in place, so the second install meets whatever the refused
            // one left there.
            ASSERT_EQ(std::system("mount -o remount,size=64m '/Library/Application Support'"), 0);
        }
        const DaemonRun again = install();
        EXPECT_FALSE(didFinishError(again));
        EXPECT_EQ(readFile(c.target), big);
        // Has to run before the reset, since expectedTree reads the bundle, including the big
        // file. That file has mode 0600 at its source and must arrive as 0644.
        expectTree(expectedTree());
        resetMachine();  // before the folder's file system goes
    }
}

// A source file that ends before the size it had when opened (a file of /sys, which reads
// shorter than its size, stands for one that shrank) is an error naming it; nothing cut is
// installed.
TEST_F(DeploySandboxTest, SourceEndingEarlyFailsTheInstallNamingTheFile) {
    makeFixtureBundle(kBundle, 10);
    // A bind mount needs an existing target, so the fixture must come first. It covers
    // version.zvl, the file that is installed as version/update.zvl.
    Mount shrunk("mount --bind /sys/kernel/uevent_seqnum", kResources + "/version.zvl");
    if (!shrunk.mounted()) {
        GTEST_SKIP() << "no bind mounts here";
    }
    const DaemonRun run = install();
    const auto error = didFinishError(run);
    ASSERT_TRUE(error) << "a truncated copy reported as success";
    // ENODATA tells a source that ended early apart from a failed write, and the path names the
    // source, not the copy.
    EXPECT_EQ(error->code, ENODATA);
    EXPECT_EQ(error->filePath(), kResources + "/version.zvl");
    EXPECT_FALSE(fs::exists(kAppSupport + "/version/update.zvl"));
    EXPECT_EQ(temporariesBelow(kAppSupport), std::vector<std::string>());
}

// An update from a bundle that lacks a copied tree, or from no bundle at all, is refused
// before the first delete: the installed product, its record and the recorded bundle stay.
TEST_F(DeploySandboxTest, FailedUpdateKeepsTheInstalledProductAndItsRecord) {
    makeFixtureBundle(kBundle, 10);
    ASSERT_FALSE(didFinishError(install()));
    // Taken once before the loop. The cases run without a reset between them, so the second also
    // shows that the first changed nothing.
    const auto installed = installedContents();
    const auto record = recordAt(kAppSupport + "/install.plist");
    ASSERT_TRUE(record);
    ASSERT_EQ(installedVersion(), "0.0.0");
    struct Case {
        const char* what;
        std::string bundle;
        std::function<void()> prepare;
        std::string failedPath;
    };
    const Case cases[] = {
        {"a bundle without lib", "/Applications/Broken.app",
         [] {
             makeFixtureBundle("/Applications/Broken.app", 10);
             removeIfThere("/Applications/Broken.app/Contents/Resources/lib");
         },
         "/Applications/Broken.app/Contents/Resources/lib"},
        {"no bundle at all", "/Applications/Nothing.app", [] {}, "/Applications/Nothing.app"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.prepare();
        SandboxLog::clearLogs();
        const DaemonRun run = install(c.bundle);
        expectRunShape(run, DTDeployProcessTypeInstall);
        const auto error = didFinishError(run);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->filePath(), c.failedPath) << error->describe();
        EXPECT_EQ(run.notifications().size(), 2u);  // will-run, did-finish: nothing ran
        EXPECT_EQ(installedContents(), installed);
        EXPECT_EQ(recordAt(kAppSupport + "/install.plist"), record);
        // The record in the old bundle must stay equal too, and the process must still report that
        // bundle as its main one, although the run was given another path.
        EXPECT_EQ(recordAt(kBundle + "/install.plist"), record);
        EXPECT_EQ(installedVersion(), "0.0.0") << "the version set aside is put back";
        EXPECT_FALSE(fs::exists(c.bundle + "/install.plist"));
        EXPECT_EQ(*plist::find<std::string>(run.observed, "mainBundlePath"), kBundle);
        EXPECT_EQ(SandboxLog::readCommandLog(), kPostInstallLines);  // it finds the product whole
    }
}

// What the map's rows that ignore errors meet (an es-mode install without zentu-cloudd, no
// launchd lists in the bundle, cache already gone at uninstall) is no failure of the run.
TEST_F(DeploySandboxTest, ErrorsOfOperationsThatIgnoreThemNeverFailTheRun) {
    makeFixtureBundle(kBundle, 10);
    // The first file is one an es-mode install does not place; the other two are the launchd
    // lists, whose absence must be tolerated.
    for (const char* missing :
         {"bin/zentu-cloudd", "com.zentu.pro.guiagent.plist", "com.zentu.pro.configd.plist"}) {
        removeIfThere(kResources + "/" + missing);
    }
    const DaemonRun run = install(kBundle, true);
    expectRunShape(run, DTDeployProcessTypeInstall);
    // The message is evaluated only when the check fails, which is exactly when there is an error
    // to dereference.
    EXPECT_FALSE(didFinishError(run)) << didFinishError(run)->describe();
    EXPECT_TRUE(fs::exists(kAppSupport + "/bin/zentu-ctl"));

    // Makes the uninstall meet a path that is already gone; it must still end with status 0 and no
    // error.
    removeIfThere(kAppSupport + "/cache");
    const DaemonRun removal = uninstall();
    EXPECT_EQ(removal.status, 0);
    EXPECT_FALSE(didFinishError(removal)) << didFinishError(removal)->describe();
}

}  // namespace
