// The daemon losing the system bus in the middle of an update: the bus restarted, or the
// daemon's own connection cut. The old daemon finishes its row and ends with a non-zero
// status; the bus's activation starts a new one, which waits for the old one to end before it
// does anything and then finishes the update. Never do two daemons work at once.
//
// The test runs its own bus (a permissive policy, activation of the daemon by its name), so
// that it can restart it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "FaultRun.h"
#include "sandbox/SandboxLog.h"

namespace {

using namespace faultrun;
using sandboxdaemon::readFile;
using sandboxdaemon::runUntil;

const std::string kDaemon = ZT_DAEMON_PATH;
const std::string kBusFolder = "/run/faultbus";
const std::string kBusSocket = kBusFolder + "/socket";
const std::string kBusAddress = "unix:path=" + kBusSocket;
const std::string kLock = "/run/com.zentu.pro.deploy.lock";
const std::string kActivatedLog = "/run/activated.log";

// A dbus-daemon of the test's own, which starts the daemon when its name is called.
class TestBus {
  public:
    TestBus() {
        fs::create_directories(kBusFolder + "/services");
        std::ofstream(kBusFolder + "/bus.conf")
            << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>)" << kBusAddress
            << R"(</listen>
  <auth>EXTERNAL</auth>
  <servicedir>)"
            << kBusFolder << R"(/services</servicedir>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
)";
        std::ofstream(kBusFolder + "/services/com.zentu.pro.deploy.service")
            << "[D-BUS Service]\nName=com.zentu.pro.deploy\nExec=/bin/sh -c \"exec " << kDaemon
            << " >> " << kActivatedLog << " 2>&1\"\nUser=root\n";
        start();
    }
    ~TestBus() { stop(); }

    void start() {
        fs::remove(kBusSocket);
        SandboxProcess::Options options;
        options.log = kBusFolder + "/bus.log";
        bus_ = SandboxProcess::spawn(
            {"dbus-daemon", "--config-file=" + kBusFolder + "/bus.conf", "--nofork", "--nopidfile"},
            options);
        ASSERT_TRUE(runUntil([] { return fs::exists(kBusSocket); }));
    }
    void stop() {
        if (bus_.running()) {
            bus_.signal(SIGTERM);
            bus_.wait(30s);
        }
    }

  private:
    SandboxProcess::Child bus_;
};

// The pid that holds the daemon's lock, as it wrote it there; 0 when none.
pid_t lockHolder() {
    const std::string text = readFile(kLock);
    return text.empty() ? 0 : static_cast<pid_t>(std::stol(text));
}

// The daemons running now, wherever they were started from.
std::vector<pid_t> daemons() {
    std::vector<pid_t> found;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::error_code unreadable;
        if (fs::read_symlink(entry.path() / "exe", unreadable) == fs::path(kDaemon)) {
            found.push_back(static_cast<pid_t>(std::stol(name)));
        }
    }
    return found;
}

// Whether pid still runs (a zombie has ended).
bool running(pid_t pid) {
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// Shuts down pid's connection to the bus: its socket whose peer is the bus's, taken with
// pidfd_getfd, so that the daemon itself sees its connection end. What was looked at goes
// to seen, for a failure's message.
bool cutConnection(pid_t pid, std::string& seen) {
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) {
        seen = "pidfd_open: " + std::string(std::strerror(errno));
        return false;
    }
    bool cut = false;
    std::error_code error;
    for (const auto& entry :
         fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        const int target = std::stoi(entry.path().filename().string());
        const int fd = static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd, target, 0));
        if (fd < 0) {
            seen += std::to_string(target) + ": " + std::strerror(errno) + "\n";
            continue;
        }
        sockaddr_un peer{};
        socklen_t length = sizeof peer;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0 &&
            peer.sun_family == AF_UNIX) {
            seen += std::to_string(target) + ": peer " + peer.sun_path + "\n";
            if (std::string(peer.sun_path) == kBusSocket) {
                cut = ::shutdown(fd, SHUT_RDWR) == 0 || cut;
            }
        }
        ::close(fd);
    }
    ::close(pidfd);
    return cut;
}

class BusLossTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!SandboxLog::inSandbox()) {
            GTEST_SKIP() << "needs tools/sandbox";
        }
        RunLoop::markMainThread();
        bus_ = std::make_unique<TestBus>();
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", kBusAddress.c_str(), 1);
    }

    std::unique_ptr<TestBus> bus_;
};

TEST_F(BusLossTest, ALostBusEndsTheDaemonAfterItsRowAndOneNewDaemonFinishes) {
    constexpr int kBulkFiles = 20000;
    struct Case {
        const char* what;
        bool restartBus;  // otherwise the daemon's connection is cut
    };
    const Case cases[] = {{"the bus restarted", true}, {"the connection cut", false}};
    int version = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(kActivatedLog);
        sandboxdaemon::Daemon old(kDaemon, "/run/old.log");
        old.start({{"DBUS_SYSTEM_BUS_ADDRESS", kBusAddress}});
        {
            Follower follower;
            // Waited for by its name, which starts nothing: a call before the daemon owns it
            // would have the bus start another one, which would then be the one that serves.
            ASSERT_TRUE(runUntil([&] {
                return !follower.client().connection().nameOwner(kDeployToolServiceName).empty();
            })) << old.log();
            ASSERT_EQ(lockHolder(), old.pid());
            ASSERT_TRUE(follower.follow());
            if (version == 0) {
                makeVersion(++version, 300);
                ASSERT_TRUE(follower.startInstall());
                ASSERT_TRUE(follower.waitFinished());
                ASSERT_EQ(follower.error, std::nullopt);
            }
            makeVersion(++version, kBulkFiles);
            bool inCopy = false;
            follower.onNote = [&](const Follower::Note& note) {
                inCopy = inCopy || (note.operation == DTDeployProcessOperationNameDelete &&
                                    note.path.find("/bases/") != std::string::npos);
            };
            ASSERT_TRUE(follower.startInstall());
            ASSERT_TRUE(runUntil([&] { return inCopy; }));
            if (c.restartBus) {
                bus_->stop();
                bus_->start();
            } else {
                std::string seen;
                ASSERT_TRUE(cutConnection(old.pid(), seen)) << seen << old.log();
            }
        }
        // A call now starts a new daemon, which serves only once the old one has ended. The
        // row may take longer than a call waits for an activation: the client asks again.
        Follower follower;
        ASSERT_TRUE(runUntil([&] { return follower.client().isBusy().has_value(); }, 300s))
            << readFile(kActivatedLog);
        EXPECT_FALSE(running(old.pid())) << "a second daemon served beside the first";
        EXPECT_NE(old.waitExit(), 0) << old.log();
        EXPECT_NE(old.log().find("lost its connection to the system bus"), std::string::npos)
            << old.log();
        const pid_t next = lockHolder();
        EXPECT_NE(next, old.pid());
        EXPECT_NE(readFile(kActivatedLog).find("without serving: waiting for it to end"),
                  std::string::npos)
            << readFile(kActivatedLog);

        ASSERT_TRUE(follower.waitIdleAndWhole()) << readFile(kActivatedLog);
        EXPECT_EQ(wholeVersion(), std::to_string(version)) << describeRows();
        EXPECT_EQ(lockHolder(), next);  // the one that finished is the one that answered
        // Calls that waited longer than an activation may have started more daemons; each
        // ends, at the lock or beside the one that serves. All end before the next case.
        for (const pid_t pid : daemons()) {
            ::kill(pid, SIGTERM);
        }
        ASSERT_TRUE(runUntil([&] {
            return std::ranges::none_of(daemons(), [](pid_t pid) { return running(pid); });
        }));
    }
}

}  // namespace
