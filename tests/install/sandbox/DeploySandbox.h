// What the deployment engine's sandbox tests share (DeploySandboxTest.cpp,
// DeploySandboxHostileTest.cpp): the product's paths and command lines, the machine put back
// without the product, and runs of the engine in a forked child that plays the daemon (its
// main thread, run loop and background workers are its own); the child records every deploy
// notification in a file so that the parent can check them even after self-removal has ended
// the child.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "ProductBundle.h"
#include "install/DTDeployProcess.h"
#include "install/DTErrorValue.h"
#include "platform/loop/NotificationCenter.h"
#include "platform/loop/RunLoop.h"
#include "platform/plist/PlistFile.h"
#include "sandbox/SandboxLog.h"
#include "sandbox/SandboxProcess.h"

namespace deploysandbox {

namespace fs = std::filesystem;

using productbundle::kAppSupport;
using productbundle::kBundle;
using productbundle::kResources;
using productbundle::writeFile;
inline const std::string kAgentPlist = "/Library/LaunchAgents/com.zentu.pro.guiagent.plist";
inline const std::string kDaemonPlist = "/Library/LaunchDaemons/com.zentu.pro.configd.plist";
inline const std::string kAdminSocket = "/var/run/.com.zentu.admin";
inline const std::string kObserved = "/run/deploy-sandbox-observed.plist";
// The status of a child that returned from its run (no self-removal).
inline constexpr int kInstallChildStatus = 3;
inline constexpr std::int32_t kPid = 31337;
// A bound on one run of the engine, far above what any takes: a hung run fails its test.
inline constexpr std::chrono::minutes kRunLimit{10};

inline const std::vector<std::string> kPostInstallLines = {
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

inline std::string readFile(const std::string& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The product's bundle (ProductBundle.h) with bulkFiles small files, owned by owner and group.
inline void makeFixtureBundle(const std::string& bundle, int bulkFiles = 600, uid_t owner = 0,
                              gid_t group = 0) {
    productbundle::Options options;
    options.bulkFiles = bulkFiles;
    options.owner = owner;
    options.group = group;
    productbundle::make(bundle, options);
}

inline void removeIfThere(const std::string& path) {
    std::error_code ignored;
    fs::remove_all(path, ignored);
}

// Puts the machine back to a state without the product.
inline void resetMachine() {
    for (const auto& path : {kAppSupport, kAgentPlist, kDaemonPlist, kAdminSocket,
                             std::string("/Applications"), std::string("/Volumes/Zentu")}) {
        removeIfThere(path);
    }
    fs::create_directories("/Applications");
    SandboxLog::setStubOutput("kextstat", "");
    SandboxLog::clearLogs();
}

struct DaemonRun {
    int status = -1;  // the child's exit status (as SandboxProcess::statusOf), -1 when none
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
inline SandboxProcess::Child startDaemon(const Start& start,
                                         std::optional<DTDeployProcess::Settings> settings = {},
                                         const std::function<void()>& prepare = {}) {
    ::unlink(kObserved.c_str());
    return SandboxProcess::spawnFunction([&] {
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
        // Out at once: what the run leaves behind is not torn down.
        std::fflush(nullptr);
        ::_exit(kInstallChildStatus);
        return kInstallChildStatus;
    });
}

// Waits for a child of startDaemon and reads what it observed.
inline DaemonRun collect(SandboxProcess::Child& child) {
    DaemonRun run;
    const std::optional<int> status = child.wait(kRunLimit);
    EXPECT_TRUE(status) << "the run did not end within its limit";
    child.end();
    run.status = status.value_or(-1);
    if (auto value = plist::readFile(kObserved); value && value->dictionary()) {
        run.observed = *value->dictionary();
    }
    return run;
}

inline DaemonRun runDaemon(const Start& start,
                           std::optional<DTDeployProcess::Settings> settings = {},
                           const std::function<void()>& prepare = {}) {
    SandboxProcess::Child child = startDaemon(start, std::move(settings), prepare);
    return collect(child);
}

inline Start installing(std::optional<std::string> bundle = kBundle, bool esMode = false,
                        std::optional<uid_t> authorizedUser = std::nullopt) {
    return [bundle, esMode, authorizedUser](DTDeployProcess& process) {
        process.setMainBundlePath(bundle);
        process.setAuthorizedUser(authorizedUser);
        return process.install(kPid, esMode);
    };
}

inline DaemonRun install(std::optional<std::string> bundle = kBundle, bool esMode = false,
                         std::optional<DTDeployProcess::Settings> settings = {},
                         const std::function<void()>& prepare = {}) {
    return runDaemon(installing(std::move(bundle), esMode), std::move(settings), prepare);
}

inline DaemonRun uninstall() {
    return runDaemon([](DTDeployProcess& process) { return process.uninstall(kPid); });
}

// Every object below root with its kind, mode, owner and contents (a link's target), for
// comparing whole trees; the record, whose identifier changes, is left to the callers.
inline std::map<std::string, std::string> contents(const std::string& root) {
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
inline std::map<std::string, std::string> installedContents() {
    auto tree = contents(kAppSupport);
    for (const auto& plistPath : {kAgentPlist, kDaemonPlist}) {
        for (const auto& [path, entry] : contents(plistPath)) {
            tree[plistPath + "/" + path] = entry;
        }
    }
    return tree;
}

inline std::optional<plist::Dictionary> recordAt(const std::string& path) {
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

// Names below root that only an unfinished write leaves: the copy's temporaries and the
// record's.
inline std::vector<std::string> temporariesBelow(const std::string& root) {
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

inline std::optional<Error> didFinishError(const DaemonRun& run) {
    const auto it = run.didFinish().find("DTDeployProcessErrorKey");
    if (it == run.didFinish().end()) {
        return std::nullopt;
    }
    return errorFromValue(it->second);
}

class DeploySandboxTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!SandboxLog::inSandbox()) {
            GTEST_SKIP() << "runs only inside tools/sandbox";
        }
        resetMachine();
    }
};

}  // namespace deploysandbox
