// The modes and owners an install leaves, inside tools/sandbox with the product's own paths:
// links a bundle carries never make root change what they point at outside the installed
// tree, and names that are not UTF-8 are installed, owned and removed like any other.
// Each run happens in a forked child that plays the daemon; it writes did-finish's user
// information to a file for the parent.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>

#include "ProductBundle.h"
#include "install/DTDeployConstants.h"
#include "install/DTDeployProcess.h"
#include "install/DTErrorValue.h"
#include "platform/loop/NotificationCenter.h"
#include "platform/loop/RunLoop.h"
#include "platform/plist/PlistFile.h"
#include "sandbox/SandboxLog.h"
#include "sandbox/SandboxProcess.h"

namespace {

namespace fs = std::filesystem;

using productbundle::kAppSupport;
using productbundle::kBundle;
using productbundle::kResources;
using productbundle::writeFile;
const std::string kOutside = "/private/var/db/outside";
const std::string kFinished = "/run/installed-tree-finished.plist";
constexpr std::int32_t kPid = 4711;
constexpr gid_t kUserGroup = 1000;

// The product's bundle, root's; modes and group are off, so that the install's changes show.
// extra adds to the resources (or replaces what is there) before ownership is set.
void makeBundle(const std::function<void(const std::string& resources)>& extra = {}) {
    productbundle::Options options;
    options.bulkFiles = 1;
    options.group = kUserGroup;
    options.extra = extra;
    productbundle::make(kBundle, options);
}

struct Entry {
    mode_t mode = 0;  // type and permission bits
    uid_t uid = 0;
    gid_t gid = 0;
    friend bool operator==(const Entry&, const Entry&) = default;
};

std::ostream& operator<<(std::ostream& out, const Entry& e) {
    return out << std::oct << e.mode << std::dec << " " << e.uid << ":" << e.gid;
}

std::optional<Entry> entryAt(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        return std::nullopt;
    }
    return Entry{st.st_mode, st.st_uid, st.st_gid};
}

// Every object below root (root included), by path relative to it; links not followed.
std::map<std::string, Entry> snapshot(const std::string& root) {
    std::map<std::string, Entry> tree;
    if (auto top = entryAt(root)) {
        tree["."] = *top;
    }
    if (fs::is_directory(fs::symlink_status(root))) {
        for (const auto& entry : fs::recursive_directory_iterator(root)) {
            tree[fs::relative(entry.path(), root).string()] = *entryAt(entry.path());
        }
    }
    return tree;
}

// Runs start in a child playing the daemon until did-finish; returns its user information
// (empty when none came).
plist::Dictionary runDaemon(const std::function<bool(DTDeployProcess&)>& start) {
    ::unlink(kFinished.c_str());
    SandboxProcess::Options options;
    options.capture = SandboxProcess::Capture::Inherit;
    options.timeLimit = std::chrono::minutes(10);  // far above any run: a hung one fails
    SandboxProcess::runFunction(
        [&] {
            RunLoop::markMainThread();
            DTDeployProcess& process = DTDeployProcess::sharedInstance();
            const auto subscription = NotificationCenter::defaultCenter().addObserver(
                DTDeployProcessDidFinishNotification, &process, [](const Notification& n) {
                    plist::writeFileAtomically(kFinished, plist::Value(n.userInfo));
                    RunLoop::main().stop();
                });
            if (start(process)) {
                RunLoop::main().run();
            }
            // Out at once: what the run leaves behind is not torn down.
            std::fflush(nullptr);
            ::_exit(0);
            return 0;
        },
        options);
    const auto finished = plist::readFile(kFinished);
    return finished && finished->dictionary() ? *finished->dictionary() : plist::Dictionary{};
}

plist::Dictionary install() {
    return runDaemon([](DTDeployProcess& process) {
        process.setMainBundlePath(kBundle);
        return process.install(kPid, false);
    });
}

plist::Dictionary uninstall() {
    return runDaemon([](DTDeployProcess& process) { return process.uninstall(kPid); });
}

std::string errorOf(const plist::Dictionary& finished) {
    const auto it = finished.find(std::string(DTDeployProcessErrorKey));
    if (it == finished.end()) {
        return "";
    }
    const auto error = errorFromValue(it->second);
    return error ? error->describe() : "unreadable error";
}

class InstalledTreeSandboxTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!SandboxLog::inSandbox()) {
            GTEST_SKIP() << "runs only inside tools/sandbox";
        }
        for (const auto& path :
             {kAppSupport, kBundle, kOutside,
              std::string("/Library/LaunchAgents/com.zentu.pro.guiagent.plist"),
              std::string("/Library/LaunchDaemons/com.zentu.pro.configd.plist")}) {
            std::error_code ignored;
            fs::remove_all(path, ignored);
        }
        SandboxLog::setStubOutput("kextstat", "");
    }
};

TEST_F(InstalledTreeSandboxTest, LinksInTheBundleNeverChangeWhatTheyPointAtOutside) {
    // What the bundle's links point at: a secret file, a world-readable one, root's folder.
    writeFile(kOutside + "/shadow", "root:*:1::::::\n", 0600);
    writeFile(kOutside + "/passwd", "root:x:0:0::/root:/bin/sh\n", 0644);
    fs::create_directories(kOutside + "/root");
    ::chmod((kOutside + "/root").c_str(), 0700);
    const auto outside = snapshot(kOutside);
    makeBundle([](const std::string& resources) {
        // Named like what the map gives modes to, each row on its own.
        for (const char* replaced :
             {"ZentuMonitor.kext", "zentu-configd", "zentu-se", "zentu-ctl"}) {
            fs::remove_all(resources + "/bin/" + replaced);
        }
        fs::create_symlink(kOutside + "/shadow", resources + "/bin/ZentuMonitor.kext");
        fs::create_symlink(kOutside + "/passwd", resources + "/bin/zentu-configd");
        fs::create_symlink("../../../../../../private/var/db/outside/root",
                           resources + "/bin/zentu-se");
        // A link that stays inside: the program it names gets the program's mode.
        writeFile(resources + "/bin/zentu-ctl-1.2", "#!/bin/sh\n", 0700);
        fs::create_symlink("zentu-ctl-1.2", resources + "/bin/zentu-ctl");
    });

    const auto finished = install();
    EXPECT_EQ(errorOf(finished), "");
    EXPECT_EQ(snapshot(kOutside), outside);
    EXPECT_EQ(entryAt(kAppSupport + "/bin/zentu-ctl-1.2"), (Entry{S_IFREG | 0755, 0, 0}));
    EXPECT_EQ(entryAt(kAppSupport + "/bin/zentu-filecheck"), (Entry{S_IFREG | 0755, 0, 0}));
    for (const char* link : {"ZentuMonitor.kext", "zentu-configd", "zentu-se", "zentu-ctl"}) {
        EXPECT_TRUE(fs::is_symlink(kAppSupport + "/bin/" + link)) << link;
    }
}

TEST_F(InstalledTreeSandboxTest, NamesThatAreNotUtf8AreInstalledOwnedAndRemovedLikeAnyOther) {
    const std::string file = "caf\xE9.dat";     // Latin-1
    const std::string folder = "\xFF\xFE-dir";  // no encoding at all
    makeBundle([&](const std::string& resources) {
        writeFile(resources + "/bin/" + file, "data", 0600);
        writeFile(resources + "/lib/" + folder + "/inner", "inner", 0600);
        writeFile(resources + "/bases/part0/b\xC0\xAF.db", "base", 0600);
    });

    const std::pair<std::string, Entry> expected[] = {
        {"bin/" + file, {S_IFREG | 0644, 0, 0}},
        {"lib/" + folder, {S_IFDIR | 0755, 0, 0}},
        {"lib/" + folder + "/inner", {S_IFREG | 0644, 0, 0}},
        {"bases/part0/b\xC0\xAF.db", {S_IFREG | 0644, 0, 0}},
    };
    // A second install replaces the first one's tree whole.
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        EXPECT_EQ(errorOf(install()), "");
        for (const auto& [path, entry] : expected) {
            EXPECT_EQ(entryAt(kAppSupport + "/" + path), entry) << path;
        }
    }

    uninstall();
    std::set<std::string> left;
    for (const auto& [path, entry] : snapshot(kAppSupport)) {
        left.insert(path);
    }
    EXPECT_EQ(left, (std::set<std::string>{".", "keys", "zentu.ini"}));
}

}  // namespace
