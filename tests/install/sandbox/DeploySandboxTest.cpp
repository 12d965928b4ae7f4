// The deployment engine run for real inside tools/sandbox, with the product's own paths.
// Each run happens in a forked child that plays the daemon (its main thread, run loop and
// background workers are its own); the child records every deploy notification in a file so
// that the parent can check them even after self-removal has ended the child.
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
#include "install/sandbox/ProductFiles.h"
#include "platform/loop/NotificationCenter.h"
#include "platform/loop/RunLoop.h"
#include "platform/plist/PlistFile.h"
#include "sandbox/SandboxLog.h"

namespace {

namespace fs = std::filesystem;

using product_files::kAppSupport;
using product_files::kBundle;
using product_files::kResources;
using product_files::writeFile;
const std::string kAgentPlist = "/Library/LaunchAgents/com.zentu.pro.guiagent.plist";
const std::string kDaemonPlist = "/Library/LaunchDaemons/com.zentu.pro.configd.plist";
const std::string kAdminSocket = "/var/run/.com.zentu.admin";
const std::string kObserved = "/run/deploy-sandbox-observed.plist";
constexpr int kInstallChildStatus = 3;  // a child that returned from its run (no self-removal)
constexpr std::int32_t kPid = 31337;

const std::vector<std::string> kExecutables = {
    "zentu-configd", "zentu-filecheck", "zentu-se",       "zentu-vanta",    "zentu-update",
    "zentu-ctl",     "zentu-esagent",   "zentu-netcheck", "zentu-firewall", "zentu-gated",
    "zentu-cloudd",  "zentu-maild",     "zentu-lookupd",
};
const std::vector<std::string> kKexts = {
    "ZentuMonitor.kext",
    "ZentuMonitorMaverick.kext",
    "ZentuNetMonitor.kext",
    "ZentuNetMonitorMaverick.kext",
};
const std::string kGUIAgentBinary = "bin/ZentuGUIAgent.app/Contents/MacOS/ZentuGUIAgent";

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
const std::vector<std::string> kControlToolLines = {
    "\"/Library/Application Support/Zentu/bin/zentu-ctl\" cfset GateD.KernelDivert Off",
    "\"/Library/Application Support/Zentu/bin/zentu-ctl\" cfset MacFirewall.Start No",
    "\"/Library/Application Support/Zentu/bin/zentu-ctl\" cfset MacVanta.Start No",
};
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

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A main application bundle whose resources have the wrong modes, so that the install's
// mode changes show. Root's unless told otherwise: install refuses a bundle that a user who
// is not an administrator can change.
void makeFixtureBundle(const std::string& bundle, int bulkFiles = 600, uid_t owner = 0,
                       gid_t group = 0) {
    const std::string res = bundle + "/Contents/Resources";
    writeFile(bundle + "/Contents/Info.plist",
              plist::toXml(plist::Dictionary{{"CFBundleIdentifier", "com.zentu.Zentu4Mac"}}), 0644);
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
    writeFile(res + "/bin/README", "readme", 0700);
    writeFile(res + "/lib/libzentu.so", "lib", 0700);
    writeFile(res + "/lib/plugins/scan.so", "plugin", 0600);
    for (int i = 0; i < bulkFiles; ++i) {
        writeFile(res + "/bases/part" + std::to_string(i / 100) + "/b" + std::to_string(i) + ".db",
                  "base " + std::to_string(i), 0600);
    }
    writeFile(res + "/zxs/rules.zx", "zx", 0600);
    writeFile(res + "/templates/index.html", "<html/>", 0600);
    writeFile(res + "/mail/notify.txt", "mail", 0600);
    writeFile(res + "/version.zvl", "11.1.4", 0600);
    writeFile(res + "/zentu.ini", "[fresh]\n", 0600);
    writeFile(res + "/com.zentu.pro.guiagent.plist", "agent job", 0600);
    writeFile(res + "/com.zentu.pro.configd.plist", "daemon job", 0600);
    ::lchown(bundle.c_str(), owner, group);
    ::chmod(bundle.c_str(), 0755);
    for (const auto& entry : fs::recursive_directory_iterator(bundle)) {
        ::lchown(entry.path().c_str(), owner, group);
        if (entry.is_directory()) {
            ::chmod(entry.path().c_str(), 0700);
        }
    }
}

void removeIfThere(const std::string& path) {
    std::error_code ignored;
    fs::remove_all(path, ignored);
}

// Puts the machine back to a state without the product.
void resetMachine() {
    for (const auto& path : {kAppSupport, kAgentPlist, kDaemonPlist, kAdminSocket,
                             std::string("/Applications"), std::string("/Volumes/Zentu")}) {
        removeIfThere(path);
    }
    fs::create_directories("/Applications");
    SandboxLog::setStubOutput("kextstat", "");
    SandboxLog::clearLogs();
}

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
        return *plist::find<plist::Dictionary>(*list.back().dictionary(), "userInfo");
    }
};

using Start = std::function<bool(DTDeployProcess&)>;

// Starts a child playing the daemon that runs start, until did-finish has been handled (and
// the post-install sequence or self-removal after it); prepare runs in it first.
pid_t startDaemon(const Start& start, std::optional<DTDeployProcess::Settings> settings = {},
                  const std::function<void()>& prepare = {}) {
    ::unlink(kObserved.c_str());
    const pid_t child = ::fork();
    if (child == 0) {
        const auto began = std::chrono::steady_clock::now();
        if (prepare) {
            prepare();
        }
        RunLoop::markMainThread();
        std::unique_ptr<DTDeployProcess> own;
        if (settings) {
            own = std::make_unique<DTDeployProcess>(*settings);
        }
        DTDeployProcess& process = own ? *own : DTDeployProcess::sharedInstance();
        plist::Array notes;
        plist::Dictionary observed;
        const auto save = [&] {
            observed.insert_or_assign("notifications", notes);
            plist::writeFileAtomically(kObserved, observed);
        };
        std::vector<NotificationCenter::Subscription> subscriptions;
        for (auto name :
             {DTDeployProcessWillRunNotification, DTDeployProcessProgressChangedNotification,
              DTDeployProcessDidFinishNotification}) {
            subscriptions.push_back(NotificationCenter::defaultCenter().addObserver(
                name, nullptr, [&](const Notification& n) {
                    plist::Dictionary note;
                    note.emplace("name", n.name);
                    note.emplace("userInfo", n.userInfo);
                    note.emplace("busy", process.isBusy());
                    note.emplace("fromProcess", n.object == &process);
                    notes.emplace_back(std::move(note));
                    if (n.name == DTDeployProcessDidFinishNotification) {
                        observed.insert_or_assign(
                            "finishedAfter",
                            std::chrono::duration<double>(std::chrono::steady_clock::now() - began)
                                .count());
                        RunLoop::main().stop();
                    }
                    save();
                }));
        }
        observed.insert_or_assign("deployVersion", process.deployVersion());
        observed.insert_or_assign("adminSocket", process.configDAdminSocketPath());
        const bool started = start(process);
        observed.insert_or_assign("started", started);
        save();
        if (started) {
            RunLoop::main().run();
        }
        if (process.mainBundlePath()) {
            observed.insert_or_assign("mainBundlePath", *process.mainBundlePath());
        }
        save();
        std::fflush(nullptr);
        ::_exit(kInstallChildStatus);
    }
    return child;
}

// Waits for a child of startDaemon and reads what it observed.
DaemonRun collect(pid_t child) {
    DaemonRun run;
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (auto value = plist::readFile(kObserved); value && value->dictionary()) {
        run.observed = *value->dictionary();
    }
    return run;
}

DaemonRun runDaemon(const Start& start, std::optional<DTDeployProcess::Settings> settings = {},
                    const std::function<void()>& prepare = {}) {
    return collect(startDaemon(start, std::move(settings), prepare));
}

Start installing(std::optional<std::string> bundle = kBundle, bool esMode = false,
                 std::optional<uid_t> authorizedUser = std::nullopt) {
    return [bundle, esMode, authorizedUser](DTDeployProcess& process) {
        process.setMainBundlePath(bundle);
        process.setAuthorizedUser(authorizedUser);
        return process.install(kPid, esMode);
    };
}

DaemonRun install(std::optional<std::string> bundle = kBundle, bool esMode = false,
                  std::optional<DTDeployProcess::Settings> settings = {},
                  const std::function<void()>& prepare = {}) {
    return runDaemon(installing(std::move(bundle), esMode), std::move(settings), prepare);
}

DaemonRun uninstall() {
    return runDaemon([](DTDeployProcess& process) { return process.uninstall(kPid); });
}

struct Entry {
    bool directory = false;
    mode_t mode = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    friend bool operator==(const Entry&, const Entry&) = default;
};

std::ostream& operator<<(std::ostream& out, const Entry& e) {
    return out << (e.directory ? "dir " : "file ") << std::oct << e.mode << std::dec << " " << e.uid
               << ":" << e.gid;
}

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

// Every object below root with its kind, mode, owner and contents (a link's target), for
// comparing whole trees; the record, whose identifier changes, is left to the callers.
std::map<std::string, std::string> contents(const std::string& root) {
    std::map<std::string, std::string> tree;
    const auto add = [&](const fs::path& path) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || path.filename() == "install.plist") {
            return;
        }
        std::ostringstream line;
        line << std::oct << (st.st_mode & 0177777) << std::dec << " " << st.st_uid << ":"
             << st.st_gid << " ";
        if (S_ISREG(st.st_mode)) {
            line << st.st_size << " " << std::hash<std::string>()(readFile(path));
        } else if (S_ISLNK(st.st_mode)) {
            line << fs::read_symlink(path).string();
        }
        tree[fs::relative(path, root).string()] = line.str();
    };
    add(root);
    if (fs::is_directory(fs::symlink_status(root))) {
        for (const auto& entry : fs::recursive_directory_iterator(root)) {
            add(entry.path());
        }
    }
    return tree;
}

// What an install leaves in the product's three folders.
std::map<std::string, std::string> installedContents() {
    auto tree = contents(kAppSupport);
    for (const auto& plistPath : {kAgentPlist, kDaemonPlist}) {
        for (const auto& [path, entry] : contents(plistPath)) {
            tree[plistPath + "/" + path] = entry;
        }
    }
    return tree;
}

std::optional<plist::Dictionary> recordAt(const std::string& path) {
    const auto value = plist::readFile(path);
    if (!value || !value->dictionary()) {
        return std::nullopt;
    }
    return *value->dictionary();
}

// Mounts a file system for one test; gone with the object.
class Mount {
  public:
    Mount(const std::string& command, std::string point) : point_(std::move(point)) {
        if (!fs::exists(point_)) {
            fs::create_directories(point_);
        }
        mounted_ = std::system((command + " '" + point_ + "' 2>/dev/null").c_str()) == 0;
    }
    Mount(const Mount&) = delete;
    Mount& operator=(const Mount&) = delete;
    ~Mount() {
        if (mounted_) {
            std::system(("umount -l '" + point_ + "'").c_str());
        }
    }
    bool mounted() const { return mounted_; }

  private:
    std::string point_;
    bool mounted_ = false;
};

// An administrator who is not root: a user of the sandbox's own (its /etc is private), in
// the group "sudo".
constexpr uid_t kAdministrator = 4242;
constexpr uid_t kNobody = 65534;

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

// Names below root that only an unfinished write leaves: the copy's temporaries and the
// record's.
std::vector<std::string> temporariesBelow(const std::string& root) {
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const std::string name = entry.path().filename().string();
        if (name.find(".dtcopy-") != std::string::npos ||
            (name.starts_with("install.plist.") && name.size() == 20)) {
            found.push_back(entry.path().string());
        }
    }
    return found;
}

std::optional<Error> didFinishError(const DaemonRun& run) {
    const auto it = run.didFinish().find("DTDeployProcessErrorKey");
    if (it == run.didFinish().end()) {
        return std::nullopt;
    }
    return errorFromValue(it->second);
}

// The application-support folder holds exactly expected.
void expectTree(const std::map<std::string, Entry>& expected) {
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
    ASSERT_GE(notes.size(), 2u);
    EXPECT_EQ(nameOf(notes.front()), DTDeployProcessWillRunNotification);
    EXPECT_EQ(infoOf(notes.front()), (plist::Dictionary{{"DTDeployProcessTypeKey", type},
                                                        {"DTDeployProcessPIDKey", kPid}}));
    EXPECT_EQ(nameOf(notes.back()), DTDeployProcessDidFinishNotification);
    EXPECT_FALSE(busyAt(notes.back()));
    double last = 0;
    for (std::size_t i = 0; i < notes.size(); ++i) {
        EXPECT_TRUE(*plist::find<bool>(*notes[i].dictionary(), "fromProcess"));
        const auto& info = infoOf(notes[i]);
        EXPECT_EQ(*info.at("DTDeployProcessTypeKey").integer(), type);
        EXPECT_EQ(*info.at("DTDeployProcessPIDKey").integer(), kPid);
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
    AdminSocket() {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        kAdminSocket.copy(address.sun_path, sizeof address.sun_path - 1);
        ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
              ::listen(fd_, 16) == 0;
    }
    ~AdminSocket() {
        ::close(fd_);
        ::unlink(kAdminSocket.c_str());
    }
    bool ok() const { return ok_; }

  private:
    int fd_ = -1;
    bool ok_ = false;
};

class DeploySandboxTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!SandboxLog::inSandbox()) {
            GTEST_SKIP() << "runs only inside tools/sandbox";
        }
        resetMachine();
    }
};

TEST_F(DeploySandboxTest, InstallProducesTheMappedTree) {
    makeFixtureBundle(kBundle);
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
    for (std::size_t i = 1; i + 1 < run.notifications().size(); ++i) {
        names.insert(*plist::find<std::string>(infoOf(run.notifications()[i]),
                                               DTDeployProcessOperationNameKey));
    }
    EXPECT_TRUE(names.count(std::string(DTDeployProcessOperationNameCHMOD))) << names.size();

    auto expected = expectedTree();
    expected["keys/license.key"] = {false, 0644, 0, 0};
    expectTree(expected);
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
    SandboxLog::setStubOutput(
        "kextstat",
        "Index Refs Address            Size       Wired      Name (Version) UUID <Linked Against>\n"
        "  150    0 0xffffff7f8316c000 0x6000     0x6000     com.avast.FileShield (3.0) "
        "0B3E <7 5 4 3 1>\n");
    AdminSocket configd;
    ASSERT_TRUE(configd.ok());
    const DaemonRun run = install();
    expectRunShape(run, DTDeployProcessTypeInstall);
    EXPECT_EQ(SandboxLog::readCommandLog(), concat(kPostInstallLines, kControlToolLines));
}

TEST_F(DeploySandboxTest, ConflictingApplicationFolderWithoutConfigdEndsAfterTheWait) {
    makeFixtureBundle(kBundle, 10);
    writeFile("/Applications/Avast.app.file-guard", "", 0644);
    EXPECT_EQ(DTConflictingProducts::conflictingProductsMask(
                  {}, [](std::string_view) { return std::optional<std::string>(); }),
              0u);
    fs::create_directories("/Applications/Avast.app");  // no bundle information at all
    EXPECT_EQ(DTConflictingProducts::locateConflictingProduct(0x10), "/Applications/Avast.app");
    writeFile("/Applications/Intego/NetBarrier.app/Contents/Info.plist",
              plist::toXml(plist::Dictionary{{"CFBundleIdentifier", "com.intego.app.netbarrier"}}),
              0644);
    EXPECT_EQ(DTConflictingProducts::conflictingProductsMask(), 0x10u | 0x800u);

    DTDeployProcess::Settings quick;
    quick.adminSocketAttempts = 2;
    quick.adminSocketRetryInterval = std::chrono::milliseconds(10);
    SandboxLog::clearLogs();
    const DaemonRun run = install(kBundle, false, quick);
    expectRunShape(run, DTDeployProcessTypeInstall);
    EXPECT_EQ(run.status, kInstallChildStatus);
    EXPECT_EQ(SandboxLog::readCommandLog(), kPostInstallLines);

    removeIfThere("/Applications/Avast.app");
    writeFile("/Applications/Avast.app", "a file is no application", 0644);
    EXPECT_EQ(DTConflictingProducts::locateConflictingProduct(0x10), std::nullopt);
}

TEST_F(DeploySandboxTest, UninstallLeavesKeysAndConfigurationThenRemovesItself) {
    makeFixtureBundle(kBundle, 600);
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
    writeFile(kAppSupport + "/ZentuGUIAgent.app/Contents/Info.plist", "old", 0644);
    writeFile(kDaemonPlist, "current daemon job", 0644);
    const DaemonRun run = uninstall();
    EXPECT_EQ(run.status, 0);
    expectRunShape(run, DTDeployProcessTypeUninstall);
    const auto& notes = run.notifications();
    ASSERT_EQ(notes.size(), 6u);
    const std::pair<double, std::optional<std::string_view>> steps[] = {
        {0, DTDeployProcessOperationNameUnloadAgentsAndDaemons},
        {33.3, DTDeployProcessOperationNameUnloadFileMonitor},
        {66.6, DTDeployProcessOperationNameDeleteFiles},
        {100, std::nullopt},
    };
    for (std::size_t i = 0; i < 4; ++i) {
        const auto& info = infoOf(notes[i + 1]);
        EXPECT_EQ(*plist::find<double>(info, DTDeployProcessProgressKey), steps[i].first);
        const auto* name = plist::find<std::string>(info, DTDeployProcessOperationNameKey);
        EXPECT_EQ(name ? std::optional<std::string_view>(*name) : std::nullopt, steps[i].second);
        EXPECT_EQ(info.count("DTDeployProcessObjectPathKey"), 0u);
    }
    EXPECT_EQ(run.didFinish().count("DTDeployProcessErrorKey"), 0u);
    std::vector<std::string> legacy;
    for (const auto line : DTLegacyRemoval::commandLines()) {
        if (!DTLegacyRemoval::runsInTheDaemon(line)) {
            legacy.emplace_back(line);
        }
    }
    EXPECT_EQ(legacy.size(), 35u);
    EXPECT_EQ(SandboxLog::readCommandLog(), concat(legacy, kSelfRemovalLines));
    EXPECT_EQ(readFile(kDaemonPlist), "current daemon job");  // the map's uninstall did not run
}

TEST_F(DeploySandboxTest, BadInputFinishesWithTheErrorAndStillRunsThePostInstallSequence) {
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
             makeFixtureBundle(kBundle, 1);
             writeFile(kAppSupport, "in the way", 0644);
         },
         kAppSupport + "/cache", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        resetMachine();
        c.prepare();
        const DaemonRun run = install(c.bundle);
        ASSERT_TRUE(run.started());
        EXPECT_EQ(run.status, kInstallChildStatus);
        expectRunShape(run, DTDeployProcessTypeInstall);
        ASSERT_EQ(run.didFinish().count("DTDeployProcessErrorKey"), 1u);
        const auto error = errorFromValue(run.didFinish().at("DTDeployProcessErrorKey"));
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->filePath(), c.failedPath) << error->describe();
        EXPECT_EQ(SandboxLog::readCommandLog(), kPostInstallLines);
        EXPECT_FALSE(fs::exists(kAppSupport + "/bin"));
        EXPECT_EQ(fs::exists(kAppSupport + "/install.plist"), c.recordWritten);
    }
}

TEST_F(DeploySandboxTest, PlacementPathsNeverReachAShell) {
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
    EXPECT_TRUE(SandboxLog::readCommandLog().empty());
    EXPECT_FALSE(fs::exists("pwned"));
    EXPECT_FALSE(fs::exists("/pwned"));
}

// The post-install sequence belongs to the run that finished, even when an observer starts
// the next run, of another type, from did-finish.
TEST_F(DeploySandboxTest, RunStartedFromDidFinishLeavesTheFinishedRunsSequence) {
    constexpr DTDeployProcessType kNeutralType = 7;  // nothing follows its runs
    const auto oneStep = [] {
        auto flow = DTOperationFlow::create();
        flow->addOperation(
            [](const DTOperationProgressCallback&, const std::optional<plist::Dictionary>&)
                -> std::optional<Error> { return std::nullopt; },
            std::nullopt, false);
        return flow;
    };
    fs::create_directories(kAppSupport);  // the empty flows make nothing
    NotificationCenter::Subscription next;
    bool nextStarted = false;
    const DaemonRun run = runDaemon([&](DTDeployProcess& process) {
        next = NotificationCenter::defaultCenter().addObserver(
            DTDeployProcessDidFinishNotification, &process, [&](const Notification&) {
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
    EXPECT_EQ(willRunTypes, (std::vector<std::int64_t>{DTDeployProcessTypeInstall, kNeutralType}));
    EXPECT_EQ(SandboxLog::readCommandLog(), kPostInstallLines);
    EXPECT_TRUE(fs::exists(kAppSupport + "/install.plist"));
}

// An empty bundle path stays in the record, and no copy lands at the root.
TEST_F(DeploySandboxTest, EmptyBundlePathPutsNoRecordAtTheRoot) {
    ::unlink("/install.plist");
    fs::create_directories(kAppSupport);
    DTDeployProcess process;
    process.setMainBundlePath(std::string());
    process.makeSystemDeployFile();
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
    EXPECT_FALSE(fs::exists(bundle + "/install.plist"));
    std::system(("umount " + mountPoint + " && rm -f " + image).c_str());
}

// A write that fails midway (past the file size limit) ends the run with that error and the
// source file's path, and leaves no cut file under any name; a file system without room for
// the copies refuses the run before it starts, naming the first destination there, whichever
// file is too big (the configuration file's row ignores errors, but no room is no object
// found in the way). Either way the next install, with room, completes whole.
TEST_F(DeploySandboxTest, WriteFailingMidFileEndsTheRunAndLeavesNoCutFile) {
    struct Case {
        const char* what;
        bool diskFull;  // else a file size limit
        std::string bigFile;
        std::string target;
        int code;
        std::string_view domain;
        std::string failedPath;
    };
    const std::string firstCopy = kAppSupport + "/bin";
    const Case cases[] = {
        {"disk full in a base", true, "bases/big.db", kAppSupport + "/bases/big.db", ENOSPC,
         NSPOSIXErrorDomain, firstCopy},
        {"disk full in the configuration file", true, "zentu.ini", kAppSupport + "/zentu.ini",
         ENOSPC, NSPOSIXErrorDomain, firstCopy},
        {"file size limit in a base", false, "bases/big.db", kAppSupport + "/bases/big.db", EFBIG,
         NSOSStatusErrorDomain, kResources + "/bases/big.db"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        resetMachine();
        makeFixtureBundle(kBundle, 10);
        const std::string big(std::size_t{4} << 20, 'b');
        writeFile(kResources + "/" + c.bigFile, big, 0600);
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
                std::signal(SIGXFSZ, SIG_IGN);
                rlimit size{};
                ::getrlimit(RLIMIT_FSIZE, &size);
                size.rlim_cur = std::size_t{2} << 20;
                ::setrlimit(RLIMIT_FSIZE, &size);
            }
        };
        const DaemonRun run = install(kBundle, false, {}, limit);
        expectRunShape(run, DTDeployProcessTypeInstall);
        const auto error = didFinishError(run);
        ASSERT_TRUE(error) << "a failed write reported as success";
        EXPECT_EQ(error->domain, c.domain);
        EXPECT_EQ(error->code, c.code);
        EXPECT_EQ(error->filePath(), c.failedPath);
        EXPECT_FALSE(fs::exists(c.target));
        if (fs::exists(kAppSupport)) {
            EXPECT_EQ(temporariesBelow(kAppSupport), std::vector<std::string>());
        }

        if (small) {
            ASSERT_EQ(std::system("mount -o remount,size=64m '/Library/Application Support'"), 0);
        }
        const DaemonRun again = install();
        EXPECT_FALSE(didFinishError(again));
        EXPECT_EQ(readFile(c.target), big);
        expectTree(expectedTree());
        resetMachine();  // before the folder's file system goes
    }
}

// A source file that ends before the size it had when opened (a file of /sys, which reads
// shorter than its size, stands for one that shrank) is an error naming it; nothing cut is
// installed.
TEST_F(DeploySandboxTest, SourceEndingEarlyFailsTheInstallNamingTheFile) {
    makeFixtureBundle(kBundle, 10);
    Mount shrunk("mount --bind /sys/kernel/uevent_seqnum", kResources + "/version.zvl");
    if (!shrunk.mounted()) {
        GTEST_SKIP() << "no bind mounts here";
    }
    const DaemonRun run = install();
    const auto error = didFinishError(run);
    ASSERT_TRUE(error) << "a truncated copy reported as success";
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
    const auto installed = installedContents();
    const auto record = recordAt(kAppSupport + "/install.plist");
    ASSERT_TRUE(record);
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
        EXPECT_EQ(recordAt(kBundle + "/install.plist"), record);
        EXPECT_FALSE(fs::exists(c.bundle + "/install.plist"));
        EXPECT_EQ(*plist::find<std::string>(run.observed, "mainBundlePath"), kBundle);
        EXPECT_EQ(SandboxLog::readCommandLog(), kPostInstallLines);  // it finds the product whole
    }
}

// What the map's rows that ignore errors meet (an es-mode install without zentu-cloudd, no
// launchd lists in the bundle, cache already gone at uninstall) is no failure of the run.
TEST_F(DeploySandboxTest, ErrorsOfOperationsThatIgnoreThemNeverFailTheRun) {
    makeFixtureBundle(kBundle, 10);
    for (const char* missing :
         {"bin/zentu-cloudd", "com.zentu.pro.guiagent.plist", "com.zentu.pro.configd.plist"}) {
        removeIfThere(kResources + "/" + missing);
    }
    const DaemonRun run = install(kBundle, true);
    expectRunShape(run, DTDeployProcessTypeInstall);
    EXPECT_FALSE(didFinishError(run)) << didFinishError(run)->describe();
    EXPECT_TRUE(fs::exists(kAppSupport + "/bin/zentu-ctl"));

    removeIfThere(kAppSupport + "/cache");
    const DaemonRun removal = uninstall();
    EXPECT_EQ(removal.status, 0);
    EXPECT_FALSE(didFinishError(removal)) << didFinishError(removal)->describe();
}

// Outcome of DTDeployProcess::copyApplicationFromDMG, run in a child playing the daemon.
std::optional<Error> copyFromImage(const std::string& source, const std::string& location) {
    const pid_t child = ::fork();
    if (child == 0) {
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
    }
    ::unlink(kObserved.c_str());
    int status = 0;
    ::waitpid(child, &status, 0);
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
    int channel[2];
    ASSERT_EQ(::pipe(channel), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(channel[0]);
        std::string heard;
        // Thread creation fails under a process limit of 0 for anyone but root.
        rlimit limit{};
        ::getrlimit(RLIMIT_NPROC, &limit);
        limit.rlim_cur = 0;
        if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0 ||
            ::setrlimit(RLIMIT_NPROC, &limit) != 0) {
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
                            heard += ":" + std::to_string(errorFromValue(it->second)->code) + " ";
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
        (void)!::write(channel[1], heard.data(), heard.size());
        ::_exit(0);
    }
    ::close(channel[1]);
    std::string heard;
    char buffer[256];
    pollfd wait{channel[0], POLLIN, 0};
    while (::poll(&wait, 1, 10000) == 1) {  // a run that never ends says nothing at all
        const ssize_t n = ::read(channel[0], buffer, sizeof buffer);
        if (n <= 0) {
            break;
        }
        heard.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(channel[0]);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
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
        const pid_t child = startDaemon(installing());
        std::this_thread::sleep_for(std::chrono::duration<double>(moment));
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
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

// The record's copy in the bundle is written relative to the bundle folder opened without
// following links: a link in its place, or in place of the bundle, is never written through.
TEST_F(DeploySandboxTest, RecordCopyIsNeverWrittenThroughALink) {
    makeFixtureBundle(kBundle, 10);
    writeFile("/Library/Victim/install.plist", "victim", 0600);
    fs::create_symlink("/Library/Victim/install.plist", kBundle + "/install.plist");
    ASSERT_FALSE(didFinishError(install()));
    EXPECT_EQ(readFile("/Library/Victim/install.plist"), "victim");
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(kBundle + "/install.plist")));

    fs::create_symlink("/Library/Victim", "/Applications/Linked.app");
    fs::create_symlink("/Applications", "/Library/Apps");
    DTDeployProcess process;
    for (const char* linked : {"/Applications/Linked.app", "/Library/Apps/Zentu.app"}) {
        SCOPED_TRACE(linked);
        process.updateDeployFileWithMainBundlePath(std::string(linked));
        EXPECT_EQ(process.mainBundlePathFromDeployFile(), linked);
    }
    EXPECT_EQ(readFile("/Library/Victim/install.plist"), "victim");
    EXPECT_EQ(*plist::find<std::string>(*recordAt(kBundle + "/install.plist"), "Install Path"),
              kBundle);
    removeIfThere("/Library/Victim");
    removeIfThere("/Library/Apps");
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
