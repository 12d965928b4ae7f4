// What no local user can do to an administrator or to root's files, with the real daemon, the
// packaged bus policy and the sandbox's real polkitd: users made by the test ("alice" in
// sudo, the administrator a rule lets through; "bob", a plain user), more users that only
// hold broker connections. Without logind in the sandbox polkit decides where the active
// session would; logind's files are written by the test where a row needs a session.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "broker/DTSocketServer.h"
#include "integration/SandboxDaemon.h"
#include "rights/XNTAdminRights.h"
#include "rights/DTAdministratorActions.h"
#include "sandbox/SandboxLog.h"
#include "sandbox/SandboxPolkit.h"
#include "sandbox/SandboxProcess.h"
#include "service/DeployToolImpl.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using sandboxdaemon::Daemon;
using sandboxdaemon::runUntil;
using sandboxdaemon::sh;
using sandboxdaemon::TrashWatcher;
using SandboxPolkit::Result;

const std::string kDaemon = ZT_DAEMON_PATH;
const std::string kTrustClient = ZT_TRUST_CLIENT_PATH;
const std::string kPolicy = ZT_POLICY_FILE;
constexpr char kAdmin[] = "alice";
constexpr char kUser[] = "bob";
constexpr uid_t kUserUid = 1501;
constexpr const char* kMainBundleID = "com.zentu.Zentu4Mac";
const std::string kTarget = "/run/zt-trust-target";
// Every com.zentu action, whichever a daemon asks for an operation.
const std::string kAdminRule =
    "polkit.addRule(function(action, subject) { if (action.id.indexOf(\"com.zentu.\") == 0 && "
    "subject.user == \"alice\") return polkit.Result.YES; });";

void makeApp(const std::string& path, const std::string& bundleID = kMainBundleID) {
    fs::create_directories(path + "/Contents/MacOS");
    std::ofstream(path + "/Contents/Info.plist")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
           "<key>CFBundleIdentifier</key><string>"
        << bundleID << "</string></dict></plist>\n";
    std::ofstream(path + "/Contents/MacOS/Zentu") << "binary";
    ::chmod((path + "/Contents/MacOS/Zentu").c_str(), 0755);
}

std::chrono::microseconds median(std::vector<std::chrono::microseconds> times) {
    std::sort(times.begin(), times.end());
    return times.empty() ? std::chrono::microseconds::max() : times[times.size() / 2];
}

// A listening socket with room for every request of the test, accepted by nobody.
class Target {
  public:
    Target() {
        fd_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, kTarget.c_str(), sizeof address.sun_path - 1);
        ::unlink(kTarget.c_str());
        listening_ =
            fd_ && ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::listen(fd_.get(), SOMAXCONN) == 0;
    }
    bool listening() const { return listening_; }
    // Takes what is waiting, so the backlog never fills.
    void drain() const {
        pollfd pending{fd_.get(), POLLIN, 0};
        while (::poll(&pending, 1, 0) == 1) {
            ::close(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        }
    }

  private:
    UniqueFd fd_;
    bool listening_ = false;
};

// A user's process holding `count` broker connections that never show a form, each
// reopened as soon as it finds the broker closed it; until the handle goes.
SandboxProcess::Child stallBroker(uid_t uid, int count) {
    const SandboxProcess::User user = SandboxProcess::userWithIds(uid, uid);
    SandboxProcess::Options options;
    options.user = &user;
    options.pipes = true;
    return SandboxProcess::spawnFunction(
        [count] {
            const auto connect = [] {
                const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
                sockaddr_un address{};
                address.sun_family = AF_UNIX;
                const std::string path(DTSocketServer::kDaemonSocketPath);
                std::memcpy(address.sun_path, path.data(), path.size());
                if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
                    ::close(fd);
                    return -1;
                }
                return fd;
            };
            std::vector<int> fds(static_cast<std::size_t>(count), -1);
            bool told = false;
            for (;;) {
                for (int& fd : fds) {
                    char byte;
                    if (fd >= 0 && ::recv(fd, &byte, 1, MSG_DONTWAIT) == 0) {
                        ::close(fd);
                        fd = -1;
                    }
                    if (fd < 0) {
                        fd = connect();
                    }
                }
                if (!told) {
                    (void)::write(STDOUT_FILENO, "s", 1);
                    told = true;
                }
                pollfd input{STDIN_FILENO, POLLIN, 0};
                if (::poll(&input, 1, 10) != 0) {
                    return 0;  // end of input: leave
                }
            }
        },
        options);
}

class TrustTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!SandboxLog::inSandbox() || !SandboxPolkit::available()) {
            GTEST_SKIP() << SandboxPolkit::unavailableReason();
        }
        ASSERT_EQ(SandboxPolkit::installActions(kPolicy), "");
        ASSERT_EQ(SandboxPolkit::createUser(kAdmin, 1500, {"sudo"}, "alice's secret"), "");
        ASSERT_EQ(SandboxPolkit::createUser(kUser, kUserUid, {}, "bob's secret"), "");
        RunLoop::markMainThread();
    }

    void startDaemon() {
        daemon_.start();
        Error error;
        client_ = DeployToolClient::connect(&error);
        ASSERT_TRUE(client_) << error.describe();
        ASSERT_TRUE(daemon_.waitServing(*client_)) << daemon_.log();
    }

    // alice's broker requests, each on a new connection: their times.
    std::vector<std::chrono::microseconds> aliceBrokerTimes(int count) {
        const auto run = SandboxPolkit::runAs(
            kAdmin, {kTrustClient, "broker-times", kTarget, std::to_string(count)});
        target_.drain();
        EXPECT_EQ(run.status, 0) << run.output;
        std::vector<std::chrono::microseconds> times;
        std::istringstream lines(run.output);
        for (std::string line; std::getline(lines, line);) {
            if (!line.empty() && std::isdigit(static_cast<unsigned char>(line[0]))) {
                times.emplace_back(std::stoll(line));
            }
        }
        EXPECT_EQ(times.size(), static_cast<std::size_t>(count)) << run.output;
        return times;
    }

    Daemon daemon_{kDaemon, "/run/daemon.log"};
    std::unique_ptr<DeployToolClient> client_;
    Target target_;
};

// Sixteen users hold every broker connection they may, reopening each the broker closes:
// an administrator's requests are served all the same, about as fast as on an idle daemon.
TEST_F(TrustTest, SixteenUsersStallingTheBrokerKeepNoAdministratorOut) {
    ASSERT_TRUE(target_.listening());
    ASSERT_NO_FATAL_FAILURE(startDaemon());
    ASSERT_EQ(SandboxPolkit::placeRule("10-zentu", kAdminRule), "");
    const auto idle = median(aliceBrokerTimes(15));

    std::vector<SandboxProcess::Child> stallers;
    for (uid_t uid = 3000; uid < 3016; ++uid) {
        stallers.push_back(
            stallBroker(uid, 2 * static_cast<int>(DTSocketServer::kMaxUnprovenPerUser)));
        ASSERT_EQ(stallers.back().read(1, 30s), "s");
    }
    const auto stalled = median(aliceBrokerTimes(15));
    for (auto& staller : stallers) {
        EXPECT_TRUE(staller.running()) << "a staller gave up";
        staller.closeInput();
    }
    std::printf("alice's broker request on a new connection, median: idle %lld us, with 16 "
                "users stalling %lld us\n",
                static_cast<long long>(idle.count()), static_cast<long long>(stalled.count()));
    RecordProperty("idle_median_us", std::to_string(idle.count()));
    RecordProperty("stalled_median_us", std::to_string(stalled.count()));
    // Loose: the machine may be busy; a locked-out administrator would wait for the rights
    // deadline (5 s) or not be served at all.
    EXPECT_LT(stalled, idle + 100ms) << "idle " << idle.count() << " us";
    ASSERT_EQ(SandboxPolkit::removeRule("10-zentu"), "");
}

// The Trash watch stays where the administrator's client put it: a user pointing it at her
// own home is asked of polkit where logind does not run, refused without a rule that lets
// her, let through with one; with logind telling she is the one in front, she needs nothing.
TEST_F(TrustTest, TheTrashWatchStaysWithTheActiveSessionsUser) {
    ASSERT_NO_FATAL_FAILURE(startDaemon());
    TrashWatcher watcher(*client_);
    ASSERT_TRUE(watcher.add());
    const std::string aliceTrash = "/home/alice/.Trash";
    const std::string bobTrash = "/home/bob/.Trash";
    for (const std::string& trash : {aliceTrash, bobTrash}) {
        fs::create_directories(trash);
    }
    sh("chown -R alice /home/alice && chown -R bob /home/bob");
    ASSERT_TRUE(client_->setActiveUserHomeDirectory("/home/alice"));
    int round = 0;
    // The watch is on trash: a new application there is heard.
    const auto watches = [&](const std::string& trash) {
        const std::string app = trash + "/Probe" + std::to_string(++round) + ".app";
        const std::string made = fs::path(trash).parent_path() / "probe.app";
        fs::remove_all(made);
        makeApp(made);
        sh("mv " + made + " '" + app + "'");
        return watcher.waitFor("+" + app);
    };
    const auto bobSetsHisHome = [&] {
        return SandboxPolkit::runAs(kUser, {kTrustClient, "set-home", "/home/bob"});
    };

    const auto refused = bobSetsHisHome();
    EXPECT_EQ(refused.status, 3) << refused.output;
    EXPECT_TRUE(watches(aliceTrash));

    ASSERT_EQ(SandboxPolkit::placeRule(
                  "10-zentu", SandboxPolkit::ruleForUser(std::string_view(kDTWatchOtherHomeAction),
                                                         kUser, Result::Yes)),
              "");
    const auto allowed = bobSetsHisHome();
    EXPECT_EQ(allowed.status, 0) << allowed.output;
    EXPECT_TRUE(watches(bobTrash));
    ASSERT_EQ(SandboxPolkit::removeRule("10-zentu"), "");

    // logind's say: bob is in front of seat0.
    ASSERT_TRUE(client_->setActiveUserHomeDirectory("/home/alice"));
    fs::create_directories("/run/systemd/seats");
    fs::create_directories("/run/systemd/sessions");
    std::ofstream("/run/systemd/seats/seat0") << "IS_SEAT0=1\nACTIVE=c2\nACTIVE_UID=" << kUserUid
                                              << "\nSESSIONS=c2\nUIDS=" << kUserUid << "\n";
    std::ofstream("/run/systemd/sessions/c2")
        << "UID=" << kUserUid << "\nUSER=bob\nACTIVE=1\nSTATE=active\nREMOTE=0\nSEAT=seat0\n";
    const auto inFront = bobSetsHisHome();
    EXPECT_EQ(inFront.status, 0) << inFront.output;
    EXPECT_TRUE(watches(bobTrash));
    fs::remove_all("/run/systemd/seats");
    fs::remove_all("/run/systemd/sessions");
}

// What a user left in her Trash comes back into /Applications as root's, set-id bits cleared;
// her link to its executable keeps only her own file.
TEST_F(TrustTest, TheMovedApplicationIsRoots) {
    ASSERT_NO_FATAL_FAILURE(startDaemon());
    const std::string trashed = "/home/bob/.Trash/Zentu.app";
    makeApp(trashed);
    sh("chown -R bob /home/bob && chmod 6755 " + trashed + "/Contents/MacOS/Zentu");
    ASSERT_TRUE(client_->moveApplicationFromTrash(trashed, "/Applications"));
    EXPECT_FALSE(fs::exists(trashed));
    for (const std::string& path :
         {std::string("/Applications/Zentu.app"), std::string("/Applications/Zentu.app/Contents"),
          std::string("/Applications/Zentu.app/Contents/MacOS/Zentu")}) {
        struct stat st {};
        ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
        EXPECT_EQ(st.st_uid, 0u) << path;
        EXPECT_EQ(st.st_mode & 07022, 0u) << path;  // no set-id bits, writable by root alone
    }
    // bob cannot change what root will run.
    const auto written = SandboxPolkit::runAs(
        kUser, {"sh", "-c", "echo mine > /Applications/Zentu.app/Contents/MacOS/Zentu"});
    EXPECT_NE(written.status, 0);
    EXPECT_EQ(sandboxdaemon::readFile("/Applications/Zentu.app/Contents/MacOS/Zentu"), "binary");
}

// A disk image whose root-owned folder holds a link to root's private application: copying
// "out of the image" through the link is refused with ELOOP, nothing of root's is copied.
TEST_F(TrustTest, ALinkOnAVolumeIsNeverFollowed) {
    fs::create_directories("/root/private");
    makeApp("/root/private/Zentu.app");
    ::chmod("/root/private", 0700);
    const std::string image = "/run/zt-image.img";
    const std::string point = "/Volumes/X";
    fs::create_directories(point);
    if (std::system(("truncate -s 8M " + image + " && mkfs.ext4 -q " + image +
                     " && mount -o loop " + image + " " + point + " 2>/dev/null")
                        .c_str()) != 0) {
        GTEST_SKIP() << "no loop device can be had here";
    }
    fs::create_directory_symlink("/root/private", point + "/Install");
    ASSERT_NO_FATAL_FAILURE(startDaemon());
    std::optional<std::optional<Error>> result;
    auto proxy =
        client_->exportCallbackProxy([&](const std::optional<Error>& error) { result = error; });
    EXPECT_TRUE(
        client_->copyApplicationFromDMG(point + "/Install/Zentu.app", "/Applications", proxy));
    ASSERT_TRUE(runUntil([&] { return result.has_value(); }));
    ASSERT_TRUE(result->has_value());
    EXPECT_EQ((*result)->code, ELOOP) << (*result)->describe();
    EXPECT_FALSE(fs::exists(fs::symlink_status("/Applications/Zentu.app")));
    sh("umount " + point);  // the loop device goes with it
}

// At start-up the daemon sweeps what dead copies left: a user's link above a swept folder
// leads nowhere, and her flocks on /Applications and on a leftover there hold nothing up.
// The autorun list passes over her hard link to a job of root's alone.
TEST_F(TrustTest, TheSweptLinkTheFolderLockAndTheHardLinkDoNothing) {
    // The recorded bundle lies in a folder of hers that is a link to root's; the name sorts
    // before "/Applications", which the sweep takes after it.
    fs::create_directories("/0home/carol");
    fs::create_directories("/Library/X");
    std::ofstream("/Library/X/.kept.dtcopy-Ro07Ot") << "root's, unlocked";
    fs::create_directory_symlink("/Library/X", "/0home/carol/Apps");
    sh("chown -h -R bob /0home/carol");
    fs::create_directories("/Library/Application Support/Zentu");
    std::ofstream("/Library/Application Support/Zentu/install.plist")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
           "<key>GUID</key><string>0F2A0C1E-77B4-4D1E-9A6B-0123456789AB</string>"
           "<key>Install Path</key><string>/0home/carol/Apps/Zentu.app</string></dict></plist>\n";
    const std::string leftover = "/Applications/.Zentu.app.dtcopy-Le55Ft";
    makeApp(leftover);
    ::chmod("/Applications", 0755);
    // bob holds flocks on the folder and on the leftover, as long as the test runs.
    SandboxProcess::Child holder = SandboxPolkit::spawnAs(
        kUser, {"flock", "-x", "/Applications", "flock", "-x", leftover, "sleep", "600"});
    ASSERT_TRUE(runUntil([&] {
        return SandboxProcess::run({"flock", "-n", "/Applications", "true"}).status != 0;
    }));
    // bob's LaunchAgents: his own job, and a link to root's private one.
    fs::create_directories("/Users/bob/Library/LaunchAgents");
    const auto job = [](const std::string& path, const std::string& program) {
        std::ofstream(path) << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>Label"
                               "</key><string>job</string><key>Program</key><string>"
                            << program << "</string></dict></plist>\n";
    };
    job("/root/zt-secret.plist", "/opt/secret/daemon");  // nobody's job, root's alone to read
    ::chmod("/root/zt-secret.plist", 0600);
    job("/Users/bob/Library/LaunchAgents/own.plist", "/Users/bob/bin/agent");
    sh("chown -R bob /Users/bob");
    // Made by root here, as bob could where fs.protected_hardlinks is off.
    ASSERT_EQ(::link("/root/zt-secret.plist", "/Users/bob/Library/LaunchAgents/linked.plist"), 0);

    ASSERT_NO_FATAL_FAILURE(startDaemon());
    EXPECT_TRUE(runUntil([&] { return !fs::exists(leftover); })) << "the leftover stayed";
    EXPECT_EQ(sandboxdaemon::readFile("/Library/X/.kept.dtcopy-Ro07Ot"), "root's, unlocked");

    XNTAdminRights& rights = XNTAdminRights::sharedRights();
    ASSERT_TRUE(rights.obtain());
    const auto& form = *rights.externalForm();
    const auto programs = client_->makeAutorunList(plist::Data{{form.begin(), form.end()}});
    ASSERT_TRUE(programs);
    ASSERT_TRUE(programs->has_value());
    EXPECT_TRUE((*programs)->count("/Users/bob/bin/agent"));
    EXPECT_FALSE((*programs)->count("/opt/secret/daemon"));
    holder.end();
}

}  // namespace
