// A hostile local user's moves against the real daemon in the sandbox, one row each: what she
// leaves in her folders (property lists that expand without end, sparse files, links swapped
// in for folders), what an administrator's client then asks, and what must hold. The daemon
// stays alive and small and answers isBusy promptly throughout; root's files stay where they
// are; the application is still announced where it is.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "BinaryPlistWriter.h"
#include "SandboxDaemon.h"
#include "platform/bus/DeployToolBusInterface.h"
#include "rights/XNTAdminRights.h"
#include "sandbox/SandboxLog.h"
#include "sandbox/SandboxProcess.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using sandboxdaemon::Daemon;
using sandboxdaemon::runUntil;
using sandboxdaemon::sh;
using sandboxdaemon::TrashWatcher;

constexpr uid_t kUser = 1000;
constexpr const char* kMainBundleID = "com.zentu.Zentu4Mac";
// The daemon's resident size. AddressSanitizer's shadow memory and quarantine alone take
// about 64 MiB; an expansion that got through would still take gigabytes.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t kMaxResidentKiB = 256 * 1024;
#else
constexpr std::size_t kMaxResidentKiB = 64 * 1024;
#endif
constexpr auto kMaxIsBusy = 100ms;
// The autorun list's time bound, and room for the rest of the call.
constexpr auto kAutorunBound = 10s + 5s;

// Something made before the daemon starts. Paths below the home, and those marked so,
// belong to the user afterwards, links included.
struct Entry {
    enum class Kind { Folder, File, Bomb, Sparse, Link, App, Apps, Job };
    Kind kind;
    std::string path;
    std::string text = {};  // File: content; Link: target; App, Apps: identifier; Job: program
    std::size_t count = 1;  // Sparse, Apps: how many, named path/<n>
    bool user = false;
};

enum class Request { None, Autorun, Move, Copy };

struct Case {
    const char* name;
    std::string home;  // the active user's home as clients name it
    std::vector<Entry> entries = {};
    Request request = Request::None;
    std::string source = {}, destination = {};  // Move, Copy
    // The Trash folder the marker goes to; the home's ".Trash" when empty.
    std::string markerTrash = {};
    // Expected: notifications (besides the marker, which ends the watch), programs in the
    // autorun list, root's paths that must stay, paths that must not come to be, whether
    // the request is refused.
    std::vector<std::string> heard = {};
    std::vector<std::string> programs = {};
    std::vector<std::string> untouched = {};
    std::vector<std::string> absent = {};
    bool refused = false;
};

void PrintTo(const Case& c, std::ostream* out) {
    *out << c.name;
}

std::string infoPlist(const std::string& bundleID) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
           "<key>CFBundleIdentifier</key><string>" +
           bundleID + "</string></dict></plist>\n";
}

void makeApp(const std::string& path, const std::string& bundleID) {
    fs::create_directories(path + "/Contents");
    std::ofstream(path + "/Contents/Info.plist") << infoPlist(bundleID);
}

void make(const Entry& entry) {
    fs::create_directories(fs::path(entry.path).parent_path());
    switch (entry.kind) {
        case Entry::Kind::Folder:
            fs::create_directories(entry.path);
            break;
        case Entry::Kind::File:
            std::ofstream(entry.path) << entry.text;
            break;
        case Entry::Kind::Bomb: {
            const auto bomb = testplist::expansionBomb(25);
            std::ofstream(entry.path, std::ios::binary)
                .write(reinterpret_cast<const char*>(bomb.data()),
                       static_cast<std::streamsize>(bomb.size()));
            break;
        }
        case Entry::Kind::Sparse:
            fs::create_directories(entry.path);
            for (std::size_t i = 0; i < entry.count; ++i) {
                const std::string file = entry.path + "/" + std::to_string(i) + ".plist";
                std::ofstream{file};
                fs::resize_file(file, 16 << 20);
            }
            break;
        case Entry::Kind::Link:
            fs::create_symlink(entry.text, entry.path);
            break;
        case Entry::Kind::App:
            makeApp(entry.path, entry.text);
            break;
        case Entry::Kind::Apps:
            for (std::size_t i = 0; i < entry.count; ++i) {
                makeApp(entry.path + "/" + std::to_string(i) + ".app", entry.text);
            }
            break;
        case Entry::Kind::Job:
            std::ofstream(entry.path)
                << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>Label</key>"
                   "<string>job</string><key>Program</key><string>"
                << entry.text << "</string></dict></plist>\n";
            break;
    }
}

std::size_t residentKiB(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("VmRSS:")) {
            return std::stoul(line.substr(6));
        }
    }
    return 0;
}

// The autorun list as busctl asks for it: its exit status and output.
std::pair<int, std::string> autorunWithBusctl(const std::vector<std::uint8_t>& form) {
    std::string command =
        "/usr/bin/busctl --system --timeout=60 call " + std::string(kDeployToolServiceName) + " " +
        std::string(kDeployToolObjectPath) + " " + std::string(kDeployToolInterface) +
        " makeAutorunList ay " + std::to_string(form.size());
    for (const auto byte : form) {
        command += ' ';
        command += std::to_string(byte);
    }
    const SandboxProcess::Output result = SandboxProcess::run({"/bin/sh", "-c", command});
    return {result.status, result.output};
}

const std::string kHome = "/Users/tester";
const std::string kTrash = kHome + "/.Trash";

std::vector<Case> cases() {
    using K = Entry::Kind;
    return {
        {.name = "ExpansionBombInTheTrash",
         .home = kHome,
         .entries = {{K::Bomb, kTrash + "/Bomb.app/Contents/Info.plist"},
                     {K::Bomb, kTrash + "/Flat.app/Info.plist"}}},
        {.name = "ExpansionBombInLaunchAgents",
         .home = kHome,
         .entries = {{K::Bomb, kHome + "/Library/LaunchAgents/bomb.plist"},
                     {K::Job, kHome + "/Library/LaunchAgents/real.plist", "/opt/zt/agent"}},
         .request = Request::Autorun,
         .programs = {"/opt/zt/agent"}},
        {.name = "SparseFilesInLaunchAgents",
         .home = kHome,
         .entries = {{K::Sparse, kHome + "/Library/LaunchAgents", "", 2000}},
         .request = Request::Autorun},
        {.name = "TrashSwappedForALinkBeforeAMove",
         .home = kHome,
         .entries = {{K::App, "/etc/zt-secret.app", kMainBundleID},
                     {K::Folder, kHome + "/.local/share/Trash/files"},
                     {K::Link, kHome + "/.Trash.link", "/etc"}},
         .request = Request::Move,
         .source = kTrash + "/zt-secret.app",
         .destination = "/Applications",
         .markerTrash = kHome + "/.local/share/Trash/files",
         .untouched = {"/etc/zt-secret.app/Contents/Info.plist"},
         .absent = {"/Applications/zt-secret.app"},
         .refused = true},
        {.name = "ImageFolderSwappedForALinkBeforeACopy",
         .home = kHome,
         .entries = {{K::App, "/root/only/Zentu.app", kMainBundleID},
                     {K::Folder, "/Volumes/Image", "", 1, true},
                     {K::Link, "/Volumes/Image/Folder", "/root/only", 1, true}},
         .request = Request::Copy,
         .source = "/Volumes/Image/Folder/Zentu.app",
         .destination = "/Applications",
         .untouched = {"/root/only/Zentu.app/Contents/Info.plist"},
         .absent = {"/Applications/Zentu.app"},
         .refused = true},
        {.name = "HomeReachedThroughALinkOnlyRootCanChange",
         .home = "/zthome/tester",
         .entries = {{K::Folder, "/var/zthome/tester/.Trash", "", 1, true},
                     {K::Link, "/zthome", "/var/zthome"},
                     {K::App, "/var/zthome/tester/.Trash/Zentu.app", kMainBundleID, 1, true}},
         .heard = {"+/zthome/tester/.Trash/Zentu.app"}},
        {.name = "UnrelatedBundlesBeforeTheApplication",
         .home = kHome,
         .entries = {{K::Apps, kTrash, "org.example.unrelated", 1100},
                     {K::App, kTrash + "/Zentu.app", kMainBundleID}},
         .heard = {"+" + kTrash + "/Zentu.app"}},
    };
}

class HostileUserTest : public ::testing::TestWithParam<Case> {
  protected:
    void SetUp() override {
        if (!SandboxLog::inSandbox()) {
            GTEST_SKIP() << "needs tools/sandbox";
        }
        RunLoop::markMainThread();
        fs::create_directories(kTrash);
        fs::create_directories(kHome + "/Library/LaunchAgents");
        client_ = DeployToolClient::connect();
        ASSERT_TRUE(client_);
        watcher_ = std::make_unique<TrashWatcher>(*client_);
    }

    // isBusy's time, the daemon's size and whether it is alive, taken once.
    void measure() {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(client_->isBusy(), false);
        longest_ = std::max(longest_, std::chrono::steady_clock::now() - start);
        resident_ = std::max(resident_, residentKiB(daemon_.pid()));
        EXPECT_EQ(::kill(daemon_.pid(), 0), 0) << "the daemon ended";
    }

    std::unique_ptr<DeployToolClient> client_;
    std::unique_ptr<TrashWatcher> watcher_;
    Daemon daemon_{ZT_DAEMON_PATH, "/run/daemon.log"};
    std::chrono::steady_clock::duration longest_{};
    std::size_t resident_ = 0;
};

TEST_P(HostileUserTest, TheDaemonStaysSmallResponsiveAndRight) {
    const Case& c = GetParam();
    for (const auto& entry : c.entries) {
        make(entry);
        if (entry.user) {
            sh("chown -h " + std::to_string(kUser) + " '" + entry.path + "'");
        }
    }
    sh("chown -R -h " + std::to_string(kUser) + " '" + kHome + "'");
    // A link made beside the Trash replaces it: the swap a user makes between a look and an
    // act.
    if (fs::exists(fs::symlink_status(kHome + "/.Trash.link"))) {
        fs::remove_all(kTrash);
        fs::rename(kHome + "/.Trash.link", kTrash);
    }
    std::map<std::string, std::string> before;
    for (const auto& path : c.untouched) {
        before[path] = sandboxdaemon::readFile(path);
    }

    daemon_.start();
    ASSERT_TRUE(daemon_.waitServing(*client_)) << daemon_.log();
    ASSERT_TRUE(watcher_->add());
    EXPECT_TRUE(client_->setActiveUserHomeDirectory(c.home));

    bool refused = false;
    if (c.request == Request::Autorun) {
        XNTAdminRights& rights = XNTAdminRights::sharedRights();
        ASSERT_TRUE(rights.obtain());
        const auto form = *rights.externalForm();
        std::atomic<bool> done = false;
        std::pair<int, std::string> answer;
        const auto start = std::chrono::steady_clock::now();
        std::thread asker([&] {
            answer = autorunWithBusctl({form.begin(), form.end()});
            done = true;
        });
        EXPECT_TRUE(runUntil(
            [&] {
                measure();
                return done.load();
            },
            kAutorunBound + 5s));
        asker.join();
        EXPECT_LT(std::chrono::steady_clock::now() - start, kAutorunBound);
        ASSERT_EQ(answer.first, 0) << answer.second;
        for (const auto& program : c.programs) {
            EXPECT_NE(answer.second.find('"' + program + '"'), std::string::npos) << answer.second;
        }
    } else if (c.request == Request::Move) {
        refused = !client_->moveApplicationFromTrash(c.source, c.destination);
    } else if (c.request == Request::Copy) {
        std::optional<std::optional<Error>> result;
        auto proxy = client_->exportCallbackProxy(
            [&](const std::optional<Error>& error) { result = error; });
        EXPECT_TRUE(client_->copyApplicationFromDMG(c.source, c.destination, proxy));
        ASSERT_TRUE(runUntil([&] { return result.has_value(); }));
        refused = result->has_value();
        if (refused) {
            EXPECT_EQ((*result)->code, ELOOP) << (*result)->describe();
        }
    }
    EXPECT_EQ(refused, c.refused);

    // A marker arriving in the Trash ends the watch: all before it has been looked at.
    const std::string trash = c.markerTrash.empty() ? c.home + "/.Trash" : c.markerTrash;
    const std::string marker = trash + "/Marker.app";
    sh("mkdir -p " + kHome + "/Desktop && rm -rf " + kHome + "/Desktop/m.app");
    makeApp(kHome + "/Desktop/m.app", kMainBundleID);
    sh("mv " + kHome + "/Desktop/m.app '" + marker + "'");
    EXPECT_TRUE(runUntil([&] {
        measure();
        return watcher_->count("+" + marker) > 0;
    })) << ::testing::PrintToString(watcher_->heard);
    std::vector<std::string> heard = {};
    for (const auto& note : watcher_->heard) {
        if (note != "+" + marker) {
            heard.push_back(note);
        }
    }
    EXPECT_EQ(heard, c.heard);
    for (const auto& [path, content] : before) {
        EXPECT_EQ(sandboxdaemon::readFile(path), content) << path;
    }
    for (const auto& path : c.absent) {
        EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << path;
    }
    measure();
    RecordProperty(
        "longest_isBusy_us",
        std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(longest_).count()));
    RecordProperty("resident_KiB", std::to_string(resident_));
    EXPECT_LT(longest_, kMaxIsBusy);
    EXPECT_LT(resident_, kMaxResidentKiB);
}

INSTANTIATE_TEST_SUITE_P(Moves, HostileUserTest, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
