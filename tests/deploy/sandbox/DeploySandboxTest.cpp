// The deployment engine run for real inside tools/sandbox, with the product's own paths.
// Each run happens in a forked child that plays the daemon (its main thread, run loop and
// background workers are its own); the child records every deploy notification in a file so
// that the parent can check them even after self-removal has ended the child.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>

#include "deploy/DTConflictingProducts.h"
#include "deploy/DTDeployProcess.h"
#include "deploy/DTErrorValue.h"
#include "deploy/DTLegacyRemoval.h"
#include "platform/NotificationCenter.h"
#include "platform/PlistFile.h"
#include "platform/RunLoop.h"
#include "sandbox/SandboxLog.h"

namespace {

namespace fs = std::filesystem;

// These are the real system locations, which the tests write to and wipe. That is why the fixture
// refuses to do anything outside the sandbox.
const std::string kAppSupport = "/Library/Application Support/Zentu";
const std::string kBundle = "/Applications/Zentu.app";
const std::string kResources = kBundle + "/Contents/Resources";
const std::string kAgentPlist = "/Library/LaunchAgents/com.zentu.pro.guiagent.plist";
const std::string kDaemonPlist = "/Library/LaunchDaemons/com.zentu.pro.configd.plist";
const std::string kAdminSocket = "/var/run/.com.zentu.admin";
// Lies outside the paths that resetMachine clears. There is one such file for all runs, so two
// runs must not overlap.
const std::string kObserved = "/run/deploy-sandbox-observed.plist";
constexpr int kInstallChildStatus = 3;  // a child that returned from its run (no self-removal)
constexpr std::int32_t kPid = 31337;

const std::vector<std::string> kExecutables = {
    "zentu-configd", "zentu-filecheck", "zentu-se",       "zentu-vanta",    "zentu-update",
    "zentu-ctl",     "zentu-esagent",   "zentu-netcheck", "zentu-firewall", "zentu-gated",
    "zentu-cloudd",  "zentu-maild",     "zentu-lookupd",
};
// Each name must end in ".kext": makeFixtureBundle cuts the last five characters to name the
// binary, so "ZentuMonitor.kext" gets Contents/MacOS/ZentuMonitor.
const std::vector<std::string> kKexts = {
    "ZentuMonitor.kext",
    "ZentuMonitorMaverick.kext",
    "ZentuNetMonitor.kext",
    "ZentuNetMonitorMaverick.kext",
};
// Relative on purpose: the same path holds below the bundle's resources and below the
// application-support folder, so the fixture and the expected tree share it.
const std::string kGUIAgentBinary = "bin/ZentuGUIAgent.app/Contents/MacOS/ZentuGUIAgent";

// Compared with the whole command log, so number, order and quoting of the commands all count. The
// kext listing comes last here, and kControlToolLines may follow it when a conflict is found.
const std::vector<std::string> kPostInstallLines = {
    "/usr/libexec/ApplicationFirewall/socketfilterfw --remove \"/Library/Application "
    "Support/Zentu/bin/zentu-gated\"",
    "/usr/libexec/ApplicationFirewall/socketfilterfw --remove \"/Library/Application "
    "Support/Zentu/bin/zentu-firewall\"",
    "/usr/libexec/ApplicationFirewall/socketfilterfw --add \"/Library/Application "
    "Support/Zentu/bin/zentu-firewall\"",
    "/usr/libexec/ApplicationFirewall/socketfilterfw --unblockapp \"/Library/Application "
    "Support/Zentu/bin/zentu-firewall\"",
    "\"/Library/Application Support/Zentu/bin/zentu-gated\" >> /dev/zero",
    "/bin/launchctl load /Library/LaunchDaemons/com.zentu.pro.configd.plist",
    "/usr/sbin/kextstat -l | /usr/bin/awk '{ print $6 }'",
};
// Expected only when a conflicting product was found and something listens on the admin socket.
// With a conflict but no listener the log ends with kPostInstallLines.
const std::vector<std::string> kControlToolLines = {
    "\"/Library/Application Support/Zentu/bin/zentu-ctl\" cfset GateD.KernelDivert Off",
    "\"/Library/Application Support/Zentu/bin/zentu-ctl\" cfset MacFirewall.Start No",
    "\"/Library/Application Support/Zentu/bin/zentu-ctl\" cfset MacVanta.Start No",
};
// The log after a successful uninstall, in order. The job of the deploy daemon itself is removed
// last, after everything else has been done. The rm lines take real effect in the sandbox, as the
// uninstall test checks that both files are gone.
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

// The first list is taken by value, so appending leaves the shared constants unchanged.
std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Creates missing parent folders and replaces old content. The temporary stream is closed at the
// end of its statement, so the text is on file before the chmod, which sets the exact mode
// whatever the umask is.
void writeFile(const std::string& path, const std::string& text, mode_t mode) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::trunc) << text;
    ::chmod(path.c_str(), mode);
}

// A missing file reads as an empty string, so a comparison with non-empty text fails instead of
// throwing.
std::string readFile(const std::string& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A main application bundle whose resources have the wrong modes and owner, so that the
// install's mode and owner changes show.
void makeFixtureBundle(const std::string& bundle, int bulkFiles = 600) {
    const std::string res = bundle + "/Contents/Resources";
    writeFile(bundle + "/Contents/Info.plist",
              plist::toXml(plist::Dictionary{{"CFBundleIdentifier", "com.zentu.Zentu4Mac"}}), 0644);
    // Mode 0700 differs from the 0755 that expectedTree wants, so an install that skipped the mode
    // change would be caught.
    for (const auto& exe : kExecutables) {
        writeFile(res + "/bin/" + exe, "#!/bin/sh\nexit 0\n", 0700);
    }
    for (const auto& kext : kKexts) {
        writeFile(res + "/bin/" + kext + "/Contents/Info.plist", "kext info", 0600);
        writeFile(res + "/bin/" + kext + "/Contents/MacOS/" + kext.substr(0, kext.size() - 5),
                  "kext", 0600);
    }
    writeFile(res + "/bin/ZentuGUIAgent.app/Contents/Info.plist", "agent info", 0600);
    writeFile(res + "/" + kGUIAgentBinary, "agent", 0600);
    writeFile(res + "/bin/ZentuGUIAgent.app/Contents/Resources/icon.png", "png", 0600);
    // A plain file in bin with execute permission: it must come out as 0644, which shows that only
    // the named executables get 0755.
    writeFile(res + "/bin/README", "readme", 0700);
    writeFile(res + "/lib/libzentu.so", "lib", 0700);
    writeFile(res + "/lib/plugins/scan.so", "plugin", 0600);
    // Puts 100 files in each folder: number 599 becomes bases/part5/b599.db with the text "base
    // 599", which the install test reads back. The default of 600 also gives the uninstall test
    // enough files to expect progress reports; tests that don't need them pass a small number.
    for (int i = 0; i < bulkFiles; ++i) {
        writeFile(res + "/bases/part" + std::to_string(i / 100) + "/b" + std::to_string(i) + ".db",
                  "base " + std::to_string(i), 0600);
    }
    writeFile(res + "/zxs/rules.zx", "zx", 0600);
    writeFile(res + "/templates/index.html", "<html/>", 0600);
    writeFile(res + "/mail/notify.txt", "mail", 0600);
    writeFile(res + "/version.zvl", "11.1.4", 0600);
    // The text differs from the "[user settings]" that tests put in place beforehand, so
    // overwriting an existing configuration would show.
    writeFile(res + "/zentu.ini", "[fresh]\n", 0600);
    writeFile(res + "/com.zentu.pro.guiagent.plist", "agent job", 0600);
    writeFile(res + "/com.zentu.pro.configd.plist", "daemon job", 0600);
    // Done after all writing, so the owner 1000 and the folder mode 0700 cover everything below
    // the bundle. The iterator does not yield the bundle folder itself. Expected entries belong to
    // 0:0, so a copy that kept the owner would fail.
    for (const auto& entry : fs::recursive_directory_iterator(bundle)) {
        ::lchown(entry.path().c_str(), 1000, 1000);
        if (entry.is_directory()) {
            ::chmod(entry.path().c_str(), 0700);
        }
    }
}

// The error_code overload keeps a path that is absent or cannot be deleted from throwing.
void removeIfThere(const std::string& path) {
    std::error_code ignored;
    fs::remove_all(path, ignored);
}

// Puts the machine back to a state without the product.
void resetMachine() {
    // The last two literals are wrapped in std::string because a braced list in a range-for needs
    // one element type.
    for (const auto& path : {kAppSupport, kAgentPlist, kDaemonPlist, kAdminSocket,
                             std::string("/Applications"), std::string("/Volumes/Zentu")}) {
        removeIfThere(path);
    }
    fs::create_directories("/Applications");
    // Stub output stays set from one test to the next, so a conflicting kext listed by an earlier
    // test has to be emptied here.
    SandboxLog::setStubOutput("kextstat", "");
    SandboxLog::clearLogs();
}

// What the parent learns about a child: how it ended and the last report it saved. The accessors
// return references into observed or to static empty values, so they must not be used after the
// DaemonRun is gone.
struct DaemonRun {
    int status = -1;  // the child's exit status, or -1 when it did not exit normally
    plist::Dictionary observed;

    const plist::Array& notifications() const {
        static const plist::Array none;
        const auto* list = plist::find<plist::Array>(observed, "notifications");
        return list ? *list : none;
    }
    bool started() const {
        const auto* value = plist::find<bool>(observed, "started");
        return value && *value;
    }
    const plist::Dictionary& didFinish() const {
        static const plist::Dictionary none;
        const auto& list = notifications();
        if (list.empty()) {
            return none;
        }
        // Takes the last note without looking at its name; expectRunShape is what checks that it
        // is did-finish. The dereferences hold because runDaemon stores each note as a dictionary
        // with a userInfo.
        return *plist::find<plist::Dictionary>(*list.back().dictionary(), "userInfo");
    }
};

using Start = std::function<bool(DTDeployProcess&)>;

// Runs start in a child playing the daemon, until did-finish has been handled (and the
// post-install sequence or self-removal after it).
DaemonRun runDaemon(const Start& start, std::optional<DTDeployProcess::Settings> settings = {}) {
    ::unlink(kObserved.c_str());
    // The old report has just been deleted, so a child that dies before its first save leaves
    // observed empty and started() false, not the values of an earlier run.
    const pid_t child = ::fork();
    if (child == 0) {
        // After a fork only the calling thread exists in the child, so that thread is marked as
        // the main one before any process object or observer is set up.
        RunLoop::markMainThread();
        // Custom settings need an instance of their own; without them the shared instance is used,
        // as own stays null.
        std::unique_ptr<DTDeployProcess> own;
        if (settings) {
            own = std::make_unique<DTDeployProcess>(*settings);
        }
        DTDeployProcess& process = own ? *own : DTDeployProcess::sharedInstance();
        plist::Array notes;
        plist::Dictionary observed;
        // Rewrites the whole report each time. Self-removal can end the child at a point this
        // function does not control, so what has been seen so far must already be on disk.
        const auto save = [&] {
            observed.insert_or_assign("notifications", notes);
            plist::writeFileAtomically(kObserved, observed);
        };
        std::vector<NotificationCenter::Subscription> subscriptions;
        for (auto name :
             {DTDeployProcessWillRunNotification, DTDeployProcessProgressChangedNotification,
              DTDeployProcessDidFinishNotification}) {
            // Passing a null object leaves the sender open, so each note records in fromProcess
            // whether it was the process under test, and busy is read at the very moment of the
            // notification.
            subscriptions.push_back(NotificationCenter::defaultCenter().addObserver(
                name, nullptr, [&](const Notification& n) {
                    plist::Dictionary note;
                    note.emplace("name", n.name);
                    note.emplace("userInfo", n.userInfo);
                    note.emplace("busy", process.isBusy());
                    note.emplace("fromProcess", n.object == &process);
                    notes.emplace_back(std::move(note));
                    save();
                    // Comes after save(), so did-finish is on disk before the loop is told to
                    // stop. The first did-finish is enough: nothing here waits for a further run
                    // that an observer starts from it.
                    if (n.name == DTDeployProcessDidFinishNotification) {
                        RunLoop::main().stop();
                    }
                }));
        }
        observed.insert_or_assign("deployVersion", process.deployVersion());
        observed.insert_or_assign("adminSocket", process.configDAdminSocketPath());
        // Called only once the observers are in place, otherwise will-run could be missed. When it
        // returns false the loop is not entered, since no did-finish would come to stop it.
        const bool started = start(process);
        observed.insert_or_assign("started", started);
        save();
        if (started) {
            RunLoop::main().run();
        }
        save();
        // _exit does not flush stdio buffers, so this is done by hand. A normal exit would run the
        // test runner's own teardown a second time in the child.
        std::fflush(nullptr);
        ::_exit(kInstallChildStatus);
    }
    DaemonRun run;
    int status = 0;
    // A signal can interrupt the wait; only that case is retried, and another error ends the loop
    // with status still 0.
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // A missing or unreadable report, or one whose top value is not a dictionary, leaves observed
    // empty.
    if (auto value = plist::readFile(kObserved); value && value->dictionary()) {
        run.observed = *value->dictionary();
    }
    return run;
}

DaemonRun install(std::optional<std::string> bundle = kBundle, bool esMode = false,
                  std::optional<DTDeployProcess::Settings> settings = {}) {
    // The bundle path has to be set before install is called in the same child, because the
    // parent's objects see nothing of it. Capturing by reference is fine, as runDaemon calls the
    // function before it returns.
    return runDaemon(
        [&](DTDeployProcess& process) {
            process.setMainBundlePath(bundle);
            return process.install(kPid, esMode);
        },
        settings);
}

DaemonRun uninstall() {
    return runDaemon([](DTDeployProcess& process) { return process.uninstall(kPid); });
}

// Holds just what an install must get right about an entry besides its content. Size and times are
// left out, so the comparison does not depend on when the test runs.
struct Entry {
    bool directory = false;
    mode_t mode = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    friend bool operator==(const Entry&, const Entry&) = default;
};

std::ostream& operator<<(std::ostream& out, const Entry& e) {
    // The mode is printed in octal and the stream is then set back to decimal for the ids, giving
    // for example "dir 755 0:0".
    return out << (e.directory ? "dir " : "file ") << std::oct << e.mode << std::dec << " " << e.uid
               << ":" << e.gid;
}

// Maps each path relative to root to its entry, with root itself under ".". For a plain file the
// map holds just ".", which is how the job files are checked; for a missing root it is empty.
std::map<std::string, Entry> snapshot(const std::string& root) {
    std::map<std::string, Entry> tree;
    const auto add = [&](const fs::path& path) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0) {
            // The mask drops the file type bits, so a regular file with st_mode 0100644 compares
            // as 0644.
            tree[fs::relative(path, root).string()] = {S_ISDIR(st.st_mode), st.st_mode & 07777,
                                                       st.st_uid, st.st_gid};
        }
    };
    add(root);
    // Does not follow a link, so a root that is a link to a folder is listed as one entry and not
    // walked.
    if (fs::is_directory(fs::symlink_status(root))) {
        for (const auto& entry : fs::recursive_directory_iterator(root)) {
            add(entry.path());
        }
    }
    return tree;
}

// The tree an install of the fixture must leave in the application-support folder.
std::map<std::string, Entry> expectedTree() {
    const Entry dir{true, 0755, 0, 0};
    const Entry file{false, 0644, 0, 0};
    const Entry exe{false, 0755, 0, 0};
    std::map<std::string, Entry> tree;
    // Folders an install creates without a counterpart in the bundle. The remaining entries are
    // derived from the bundle on disk, so this function needs the fixture to be in place.
    for (const auto* path : {".", "keys", "cache", "cache/cloud", "cache/esagent", "update", "www",
                             "var", "version"}) {
        tree[path] = dir;
    }
    tree["version/update.zvl"] = file;
    tree["zentu.ini"] = file;
    tree["install.plist"] = file;
    const std::pair<std::string, std::string> copies[] = {
        {"bin", "bin"}, {"lib", "lib"},        {"bases", "bases"},
        {"zxs", "zxs"}, {"templates", "html"}, {"mail", "mail"},
    };
    // Source and target names differ for one tree: templates/index.html is expected as
    // html/index.html. The modes in the bundle are ignored and replaced by 0755 for folders and
    // 0644 for files; the exceptions follow below and must come after this loop, which would
    // overwrite them.
    for (const auto& [from, to] : copies) {
        for (const auto& [relative, entry] : snapshot(kResources + "/" + from)) {
            const std::string target = relative == "." ? to : to + "/" + relative;
            tree[target] = entry.directory ? dir : file;
        }
    }
    for (const auto& exeName : kExecutables) {
        tree["bin/" + exeName] = exe;
    }
    for (const auto& kext : kKexts) {
        for (auto& [path, entry] : tree) {
            if (path == "bin/" + kext || path.starts_with("bin/" + kext + "/")) {
                entry.mode = 0755;
            }
        }
    }
    tree[kGUIAgentBinary] = exe;
    return tree;
}

// Like the two helpers after it, this dereferences without a check. It is meant for notes saved by
// runDaemon, which puts name, userInfo, busy and fromProcess in each one.
std::string nameOf(const plist::Value& note) {
    return *plist::find<std::string>(*note.dictionary(), "name");
}

const plist::Dictionary& infoOf(const plist::Value& note) {
    return *plist::find<plist::Dictionary>(*note.dictionary(), "userInfo");
}

bool busyAt(const plist::Value& note) {
    return *plist::find<bool>(*note.dictionary(), "busy");
}

// Will-run first, progress only in between, did-finish last, all for one run.
void expectRunShape(const DaemonRun& run, DTDeployProcessType type) {
    const auto& notes = run.notifications();
    // front() and back() need entries. A failed ASSERT returns from this helper only, so the
    // calling test goes on.
    ASSERT_GE(notes.size(), 2u);
    EXPECT_EQ(nameOf(notes.front()), DTDeployProcessWillRunNotification);
    // Compares the whole dictionary, so a will-run with an additional key would fail too.
    EXPECT_EQ(infoOf(notes.front()), (plist::Dictionary{{"DTDeployProcessTypeKey", type},
                                                        {"DTDeployProcessPIDKey", kPid}}));
    EXPECT_EQ(nameOf(notes.back()), DTDeployProcessDidFinishNotification);
    // The process must already be idle when did-finish is posted; an observer can then start the
    // next run from it.
    EXPECT_FALSE(busyAt(notes.back()));
    double last = 0;
    for (std::size_t i = 0; i < notes.size(); ++i) {
        EXPECT_TRUE(*plist::find<bool>(*notes[i].dictionary(), "fromProcess"));
        const auto& info = infoOf(notes[i]);
        EXPECT_EQ(*info.at("DTDeployProcessTypeKey").integer(), type);
        EXPECT_EQ(*info.at("DTDeployProcessPIDKey").integer(), kPid);
        // The first and last notes are checked for sender, type and PID only, as they carry no
        // progress. With two notes in all, no progress check takes place.
        if (i == 0 || i + 1 == notes.size()) {
            continue;
        }
        EXPECT_EQ(nameOf(notes[i]), DTDeployProcessProgressChangedNotification);
        EXPECT_TRUE(busyAt(notes[i]));
        const double percent = *plist::find<double>(info, DTDeployProcessProgressKey);
        // Progress may repeat a value but must not fall, and it starts at 0 or more because last
        // does.
        EXPECT_GE(percent, last);
        EXPECT_LE(percent, 100);
        last = percent;
    }
}

// Listens on the admin socket of the configuration daemon while it lives.
class AdminSocket {
  public:
    AdminSocket() {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The address is zeroed and at most size minus one bytes are copied, so the path stays
        // terminated.
        kAdminSocket.copy(address.sun_path, sizeof address.sun_path - 1);
        // bind fails if the socket file exists, so this relies on resetMachine having removed it.
        // Connections are never accepted: on a listening Unix socket a connect succeeds as long as
        // the backlog has room.
        ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
              ::listen(fd_, 16) == 0;
    }
    // Closing the descriptor leaves the socket file behind, so it is unlinked as well.
    ~AdminSocket() {
        ::close(fd_);
        ::unlink(kAdminSocket.c_str());
    }
    bool ok() const { return ok_; }

  private:
    int fd_ = -1;
    // A constructor cannot use a fatal assertion, so the outcome is kept here and the test asserts
    // on ok().
    bool ok_ = false;
};

class DeploySandboxTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The skip returns from SetUp before resetMachine, which would delete /Applications on a
        // real machine. A skip here also keeps the test body from running.
        if (!SandboxLog::inSandbox()) {
            GTEST_SKIP() << "runs only inside tools/sandbox";
        }
        resetMachine();
    }
};

TEST_F(DeploySandboxTest, InstallProducesTheMappedTree) {
    makeFixtureBundle(kBundle);
    // Both files exist before the install with mode 0600: their content must survive, while their
    // mode has to become 0644.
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
    // Written as i + 1 < size() because size() - 1 would wrap around for an empty list. The range
    // leaves out will-run and did-finish.
    for (std::size_t i = 1; i + 1 < run.notifications().size(); ++i) {
        names.insert(*plist::find<std::string>(infoOf(run.notifications()[i]),
                                               DTDeployProcessOperationNameKey));
    }
    EXPECT_TRUE(names.count(std::string(DTDeployProcessOperationNameCHMOD))) << names.size();

    auto expected = expectedTree();
    expected["keys/license.key"] = {false, 0644, 0, 0};
    const auto actual = snapshot(kAppSupport);
    // The trees are compared in both directions: this loop finds missing or wrong entries, the
    // next one finds entries that should not be there. Naming each path makes a failure readable
    // among hundreds of entries.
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
    EXPECT_EQ(readFile(kAppSupport + "/zentu.ini"), "[user settings]\n");
    EXPECT_EQ(readFile(kAppSupport + "/bases/part5/b599.db"), "base 599");
    for (const auto& plistPath : {kAgentPlist, kDaemonPlist}) {
        EXPECT_EQ(snapshot(plistPath).at("."), (Entry{false, 0644, 0, 0})) << plistPath;
    }
    EXPECT_EQ(readFile(kDaemonPlist), "daemon job");

    const auto system = plist::readFile(kAppSupport + "/install.plist");
    const auto inBundle = plist::readFile(kBundle + "/install.plist");
    ASSERT_TRUE(system && inBundle);
    EXPECT_EQ(*system, *inBundle);
    const auto& record = *system->dictionary();
    EXPECT_EQ(*plist::find<std::string>(record, "Install Path"), kBundle);
    // The usual text form of a UUID: 32 hexadecimal digits and 4 hyphens.
    EXPECT_EQ(plist::find<std::string>(record, "GUID")->size(), 36u);

    EXPECT_EQ(SandboxLog::readCommandLog(), kPostInstallLines);

    // A second install replaces the copied trees, keeps the configuration, makes a new GUID.
    writeFile(kAppSupport + "/bin/stale", "stale", 0644);
    writeFile(kAppSupport + "/var/run.pid", "1", 0644);
    SandboxLog::clearLogs();
    const DaemonRun again = install(kBundle, true);
    expectRunShape(again, DTDeployProcessTypeInstall);
    EXPECT_FALSE(fs::exists(kAppSupport + "/bin/stale"));
    EXPECT_FALSE(fs::exists(kAppSupport + "/var/run.pid"));
    EXPECT_FALSE(fs::exists(kAppSupport + "/bin/zentu-cloudd"));  // es-mode
    EXPECT_EQ(readFile(kAppSupport + "/zentu.ini"), "[user settings]\n");
    const auto second = plist::readFile(kAppSupport + "/install.plist");
    EXPECT_NE(*plist::find<std::string>(*second->dictionary(), "GUID"),
              *plist::find<std::string>(record, "GUID"));
    EXPECT_EQ(SandboxLog::readCommandLog(), kPostInstallLines);
}

TEST_F(DeploySandboxTest, LoadedConflictingKextSwitchesFeaturesOffOnceConfigdListens) {
    makeFixtureBundle(kBundle, 10);
    // The kext name stands in the sixth column, the one the logged awk command prints: 150, 0,
    // address, size, wired, then com.avast.FileShield.
    SandboxLog::setStubOutput(
        "kextstat",
        "Index Refs Address            Size       Wired      Name (Version) UUID <Linked Against>\n"
        "  150    0 0xffffff7f8316c000 0x6000     0x6000     com.avast.FileShield (3.0) "
        "0B3E <7 5 4 3 1>\n");
    // Must exist before the install and lives to the end of the test. The forked child leaves
    // through _exit, so its copy never runs the destructor and the socket file stays for the
    // parent.
    AdminSocket configd;
    ASSERT_TRUE(configd.ok());
    const DaemonRun run = install();
    expectRunShape(run, DTDeployProcessTypeInstall);
    EXPECT_EQ(SandboxLog::readCommandLog(), concat(kPostInstallLines, kControlToolLines));
}

TEST_F(DeploySandboxTest, ConflictingApplicationFolderWithoutConfigdEndsAfterTheWait) {
    makeFixtureBundle(kBundle, 10);
    writeFile("/Applications/Avast.app.file-guard", "", 0644);
    // The only thing in /Applications has a name that merely begins like the product's, and the
    // lookup passed in finds nothing, so no bit may be set.
    EXPECT_EQ(DTConflictingProducts::conflictingProductsMask(
                  {}, [](std::string_view) { return std::optional<std::string>(); }),
              0u);
    fs::create_directories("/Applications/Avast.app");  // no bundle information at all
    EXPECT_EQ(DTConflictingProducts::locateConflictingProduct(0x10), "/Applications/Avast.app");
    writeFile("/Applications/Intego/NetBarrier.app/Contents/Info.plist",
              plist::toXml(plist::Dictionary{{"CFBundleIdentifier", "com.intego.app.netbarrier"}}),
              0644);
    // Two products are found in two ways, the bare folder for 0x10 and the bundle with an
    // identifier for 0x800, so the mask is 0x810.
    EXPECT_EQ(DTConflictingProducts::conflictingProductsMask(), 0x10u | 0x800u);

    DTDeployProcess::Settings quick;
    // Two attempts 10 milliseconds apart let the wait for the absent listener end quickly.
    quick.adminSocketAttempts = 2;
    quick.adminSocketRetryInterval = std::chrono::milliseconds(10);
    SandboxLog::clearLogs();
    const DaemonRun run = install(kBundle, false, quick);
    expectRunShape(run, DTDeployProcessTypeInstall);
    EXPECT_EQ(run.status, kInstallChildStatus);
    EXPECT_EQ(SandboxLog::readCommandLog(), kPostInstallLines);

    removeIfThere("/Applications/Avast.app");
    // The same name as a plain file instead of a folder must no longer be located.
    writeFile("/Applications/Avast.app", "a file is no application", 0644);
    EXPECT_EQ(DTConflictingProducts::locateConflictingProduct(0x10), std::nullopt);
}

TEST_F(DeploySandboxTest, UninstallLeavesKeysAndConfigurationThenRemovesItself) {
    makeFixtureBundle(kBundle, 600);
    // A real install supplies the files to remove. Its commands are cleared from the log below, so
    // the final comparison sees the uninstall alone.
    ASSERT_TRUE(install().started());
    writeFile(kAppSupport + "/keys/license.key", "key", 0600);
    writeFile("/Library/PrivilegedHelperTools/com.zentu.pro.deploy", "daemon", 0755);
    writeFile("/Library/LaunchDaemons/com.zentu.pro.deploy.plist", "job", 0644);
    SandboxLog::clearLogs();

    const DaemonRun run = uninstall();
    EXPECT_EQ(run.status, 0);  // self-removal ended the process
    expectRunShape(run, DTDeployProcessTypeUninstall);
    EXPECT_EQ(run.didFinish().count("DTDeployProcessErrorKey"), 0u);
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
    // The folder itself has to stay too, since it still holds the key and the configuration.
    EXPECT_EQ(left, (std::set<std::string>{".", "keys", "keys/license.key", "zentu.ini"}));
    EXPECT_TRUE(fs::is_directory("/Library/LaunchAgents"));
    EXPECT_FALSE(fs::exists(kAgentPlist));
    EXPECT_FALSE(fs::exists(kDaemonPlist));
    EXPECT_FALSE(fs::exists("/Library/PrivilegedHelperTools/com.zentu.pro.deploy"));
    EXPECT_FALSE(fs::exists("/Library/LaunchDaemons/com.zentu.pro.deploy.plist"));
    EXPECT_TRUE(fs::exists(kBundle + "/install.plist"));  // nothing removes the bundle copy
    EXPECT_EQ(SandboxLog::readCommandLog(), kSelfRemovalLines);
}

TEST_F(DeploySandboxTest, LegacyRemovalRunsInsteadWhenTheOldAgentIsThere) {
    // This agent directly in the application-support folder, not under bin, is what makes the
    // uninstall take the legacy path.
    writeFile(kAppSupport + "/ZentuGUIAgent.app/Contents/Info.plist", "old", 0644);
    writeFile(kDaemonPlist, "current daemon job", 0644);
    const DaemonRun run = uninstall();
    EXPECT_EQ(run.status, 0);
    expectRunShape(run, DTDeployProcessTypeUninstall);
    const auto& notes = run.notifications();
    // Will-run, four progress steps and did-finish, which is why the loop below reads notes[i +
    // 1].
    ASSERT_EQ(notes.size(), 6u);
    const std::pair<double, std::optional<std::string_view>> steps[] = {
        {0, DTDeployProcessOperationNameUnloadAgentsAndDaemons},
        {33.3, DTDeployProcessOperationNameUnloadFileMonitor},
        {66.6, DTDeployProcessOperationNameDeleteFiles},
        {100, std::nullopt},
    };
    for (std::size_t i = 0; i < 4; ++i) {
        const auto& info = infoOf(notes[i + 1]);
        // Compared exactly, so the step must report the literal 33.3 and not a third of 100 worked
        // out at run time.
        EXPECT_EQ(*plist::find<double>(info, DTDeployProcessProgressKey), steps[i].first);
        const auto* name = plist::find<std::string>(info, DTDeployProcessOperationNameKey);
        // The final step at 100 carries no operation name, so an absent key has to compare equal
        // to nullopt.
        EXPECT_EQ(name ? std::optional<std::string_view>(*name) : std::nullopt, steps[i].second);
        EXPECT_EQ(info.count("DTDeployProcessObjectPathKey"), 0u);
    }
    EXPECT_EQ(run.didFinish().count("DTDeployProcessErrorKey"), 0u);
    std::vector<std::string> legacy;
    for (const auto line : DTLegacyRemoval::commandLines()) {
        legacy.emplace_back(line);
    }
    // The legacy commands come first and self-removal follows them, just as after an ordinary
    // uninstall.
    EXPECT_EQ(SandboxLog::readCommandLog(), concat(legacy, kSelfRemovalLines));
    EXPECT_EQ(readFile(kDaemonPlist), "current daemon job");  // the map's uninstall did not run
}

TEST_F(DeploySandboxTest, BadInputFinishesWithTheErrorAndStillRunsThePostInstallSequence) {
    // prepare is a function and not done up front because resetMachine runs before each case and
    // would wipe the files.
    struct Case {
        const char* what;
        std::optional<std::string> bundle;
        std::function<void()> prepare;
        std::string failedPath;
    };
    // In the first two cases no bundle can be resolved, so the error keeps the {%RESOURCES%}
    // placeholder. In the third the bundle has its Info.plist, so the placeholder becomes a real
    // path and the missing bin folder is reported. In the fourth a file stands where the folder
    // belongs, and creating cache below it fails.
    const Case cases[] = {
        {"no main bundle path", std::nullopt, [] {}, "{%RESOURCES%}/bin"},
        {"no bundle at the path", "/Applications/Missing.app", [] {}, "{%RESOURCES%}/bin"},
        {"no resources in the bundle", kBundle,
         [] { writeFile(kBundle + "/Contents/Info.plist", "<plist/>", 0644); },
         kResources + "/bin"},
        {"application support is a file", kBundle,
         [] {
             makeFixtureBundle(kBundle, 1);
             writeFile(kAppSupport, "in the way", 0644);
         },
         kAppSupport + "/cache"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        resetMachine();
        c.prepare();
        const DaemonRun run = install(c.bundle);
        // Bad input does not make install return false: the run starts and the error arrives with
        // did-finish.
        ASSERT_TRUE(run.started());
        EXPECT_EQ(run.status, kInstallChildStatus);
        expectRunShape(run, DTDeployProcessTypeInstall);
        // Fatal, because at() on the next line would throw if the key were absent.
        ASSERT_EQ(run.didFinish().count("DTDeployProcessErrorKey"), 1u);
        const auto error = errorFromValue(run.didFinish().at("DTDeployProcessErrorKey"));
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->filePath(), c.failedPath) << error->describe();
        EXPECT_EQ(SandboxLog::readCommandLog(), kPostInstallLines);
        EXPECT_FALSE(fs::exists(kAppSupport + "/bin"));
    }
}

TEST_F(DeploySandboxTest, PlacementPathsNeverReachAShell) {
    // Each name would change the meaning of a shell command: a quote, a separator, a line break, a
    // leading dash that reads as an option, and two forms of command substitution.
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
    // An empty log shows that no logged command was used for the moves and removals. The two
    // checks after it look for the file that the last name would create if a shell expanded it.
    EXPECT_TRUE(SandboxLog::readCommandLog().empty());
    EXPECT_FALSE(fs::exists("pwned"));
    EXPECT_FALSE(fs::exists("/pwned"));
}

// The post-install sequence belongs to the run that finished, even when an observer starts
// the next run, of another type, from did-finish.
TEST_F(DeploySandboxTest, RunStartedFromDidFinishLeavesTheFinishedRunsSequence) {
    constexpr DTDeployProcessType kNeutralType = 7;  // nothing follows its runs
    // One operation that succeeds at once by returning no error, so the run has nothing to do but
    // begin and finish.
    const auto oneStep = [] {
        auto flow = DTOperationFlow::create();
        flow->addOperation(
            [](const DTOperationProgressCallback&, const std::optional<plist::Dictionary>&)
                -> std::optional<Error> { return std::nullopt; },
            std::nullopt, false);
        return flow;
    };
    fs::create_directories(kAppSupport);  // the empty flows make nothing
    // Declared outside the start function so that the subscription outlives it; the child is still
    // to receive did-finish after start has returned.
    NotificationCenter::Subscription next;
    bool nextStarted = false;
    const DaemonRun run = runDaemon([&](DTDeployProcess& process) {
        next = NotificationCenter::defaultCenter().addObserver(
            DTDeployProcessDidFinishNotification, &process, [&](const Notification&) {
                // The next run posts did-finish as well, so without this flag each one would start
                // another.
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
    // Two will-run notes in this order prove that the second run was accepted from inside
    // did-finish of the first.
    EXPECT_EQ(willRunTypes, (std::vector<std::int64_t>{DTDeployProcessTypeInstall, kNeutralType}));
    // The sequence must appear exactly once, although the process had already taken on a run of
    // another type.
    EXPECT_EQ(SandboxLog::readCommandLog(), kPostInstallLines);
    EXPECT_TRUE(fs::exists(kAppSupport + "/install.plist"));
}

// An empty bundle path stays in the record, and no copy lands at the root.
TEST_F(DeploySandboxTest, EmptyBundlePathPutsNoRecordAtTheRoot) {
    ::unlink("/install.plist");
    fs::create_directories(kAppSupport);
    // Used directly in the test process without a child, since these calls only write and read the
    // record and no run is started.
    DTDeployProcess process;
    process.setMainBundlePath(std::string());
    process.makeSystemDeployFile();
    // The result must be a present but empty string; nullopt would compare unequal.
    EXPECT_EQ(process.mainBundlePathFromDeployFile(), std::string());
    process.updateDeployFileWithMainBundlePath(std::string());
    EXPECT_EQ(process.mainBundlePathFromDeployFile(), std::string());
    EXPECT_FALSE(fs::exists("/install.plist"));
}

// A bundle on a loop-mounted file system counts as on a disk image: no bundle copy.
TEST_F(DeploySandboxTest, BundleOnADiskImageGetsNoRecordCopy) {
    const std::string image = "/run/deploy-sandbox.img";
    const std::string mountPoint = "/Volumes/Zentu";
    removeIfThere(image);
    fs::create_directories(mountPoint);
    // The steps are joined with &&, so a failure of any one makes the whole command fail and the
    // test is skipped after deleting the image.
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
    EXPECT_FALSE(DTDeployProcess::isPathOnDiskImage(kAppSupport + "/.."));
    SandboxLog::clearLogs();
    const DaemonRun run = install(bundle);
    expectRunShape(run, DTDeployProcessTypeInstall);
    EXPECT_EQ(run.didFinish().count("DTDeployProcessErrorKey"), 0u);
    const auto record = plist::readFile(kAppSupport + "/install.plist");
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(*plist::find<std::string>(*record->dictionary(), "Install Path"), bundle);
    // The mount is writable, as the fixture was just written to it, so a missing copy comes from
    // the disk-image check and not from a failed write.
    EXPECT_FALSE(fs::exists(bundle + "/install.plist"));
    // Unmounts first; the image file is deleted only if that succeeds.
    std::system(("umount " + mountPoint + " && rm -f " + image).c_str());
}

}  // namespace
