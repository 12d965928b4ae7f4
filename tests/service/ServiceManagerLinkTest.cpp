// What the service tells the service manager, heard on a datagram socket standing in for the
// manager's: ready with its status, a run's operation and percentage as the status line (only
// when it changes), back to waiting at the end, and the watchdog's pings while the loop turns.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>

#include "TempDir.h"
#include "install/DTDeployProcess.h"
#include "observers/EventLoopHelpers.h"
#include "platform/base/UniqueFd.h"
#include "platform/loop/NotificationCenter.h"
#include "service/ServiceManagerLink.h"

namespace {

using namespace std::chrono_literals;

// Binds a datagram socket in a temporary directory, points a ServiceNotifier at its path and
// compares what arrives with the expected messages. The tests drive the link by posting deploy
// process notifications by hand, so no deployment runs. Datagrams wait in the socket until take()
// empties it, which lets a test post a whole run first and check the full sequence once. The
// status text is also checked directly through runStatus, without a socket, and the watchdog test
// turns the loop until enough pings are in.
class ManagerSocket {
  public:
    explicit ManagerSocket(const std::string& path) : fd_(::socket(AF_UNIX, SOCK_DGRAM, 0)) {
        sockaddr_un at{};
        at.sun_family = AF_UNIX;
        // The structure starts zeroed and the last byte is never written, so the path stays
        // terminated; a path too long for sun_path would be cut.
        std::strncpy(at.sun_path, path.c_str(), sizeof at.sun_path - 1);
        bound_ = ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
    }
    bool bound() const { return bound_; }
    // Every datagram there is now, in order.
    std::vector<std::string> take() {
        std::vector<std::string> heard;
        char buffer[4096];
        // Does not block: with nothing queued recv returns -1 and the loop ends. An empty datagram
        // would end it too, and one beyond 4096 bytes would be cut.
        for (ssize_t n; (n = ::recv(fd_.get(), buffer, sizeof buffer, MSG_DONTWAIT)) > 0;) {
            heard.emplace_back(buffer, static_cast<std::size_t>(n));
        }
        return heard;
    }

  private:
    UniqueFd fd_;
    bool bound_ = false;
};

// The info of a progress notification with all three keys set; cases that need a key left out
// build their dictionary by hand.
plist::Dictionary progress(std::int32_t type, std::string_view operation, double percent) {
    return {{std::string(DTDeployProcessTypeKey), plist::Value(type)},
            {std::string(DTDeployProcessOperationNameKey), plist::Value(std::string(operation))},
            {std::string(DTDeployProcessProgressKey), plist::Value(percent)}};
}

// Messages are compared as a whole list, so an extra or repeated status fails the test just as a
// missing one does.
TEST(ServiceManagerLinkTest, TheStatusLineFollowsTheRun) {
    RunLoop::markMainThread();
    TempDir dir;
    ManagerSocket manager(dir / "notify");
    ASSERT_TRUE(manager.bound());
    const ServiceNotifier notifier({dir / "notify", "", ""});
    DTDeployProcess process;
    ServiceManagerLink link(process, notifier);
    link.ready();
    auto& center = NotificationCenter::defaultCenter();
    center.post(DTDeployProcessWillRunNotification, &process,
                {{std::string(DTDeployProcessTypeKey), plist::Value(DTDeployProcessTypeInstall)}});
    center.post(DTDeployProcessProgressChangedNotification, &process,
                progress(DTDeployProcessTypeInstall, DTDeployProcessOperationNameCopy, 40.7));
    // 40.7 and 40.9 both read as 40%, so this one must send nothing; 41 below is the next new
    // text.
    center.post(DTDeployProcessProgressChangedNotification, &process,
                progress(DTDeployProcessTypeInstall, DTDeployProcessOperationNameCopy, 40.9));
    center.post(DTDeployProcessProgressChangedNotification, &process,
                progress(DTDeployProcessTypeInstall, DTDeployProcessOperationNameCopy, 41));
    // Another process's notifications are not this service's.
    DTDeployProcess other;
    center.post(DTDeployProcessProgressChangedNotification, &other,
                progress(DTDeployProcessTypeInstall, DTDeployProcessOperationNameDelete, 3));
    center.post(DTDeployProcessDidFinishNotification, &process, {});
    // No run was announced before this, so the word Uninstalling has to come from the type in the
    // progress info itself.
    center.post(DTDeployProcessProgressChangedNotification, &process,
                progress(DTDeployProcessTypeUninstall, DTDeployProcessOperationNameDelete, 100));
    EXPECT_EQ(manager.take(), (std::vector<std::string>{
                                  "READY=1\nSTATUS=Waiting for requests",
                                  "STATUS=Installing",
                                  "STATUS=Installing: Copy 40%",
                                  "STATUS=Installing: Copy 41%",
                                  "STATUS=Waiting for requests",
                                  "STATUS=Uninstalling: Delete 100%",
                              }));
}

// Calls the status function with odd input: a missing type reads as an install, 250 is held to
// 100% and -4 to 0%, and without an operation and percentage only the verb is left.
TEST(ServiceManagerLinkTest, RunStatusReadsOnlyWhatItKnows) {
    const struct {
        const char* what;
        std::string_view notification;
        plist::Dictionary info;
        std::string status;
    } cases[] = {
        {"will run, uninstall",
         DTDeployProcessWillRunNotification,
         {{std::string(DTDeployProcessTypeKey), plist::Value(DTDeployProcessTypeUninstall)}},
         "Uninstalling"},
        {"no type", DTDeployProcessWillRunNotification, {}, "Installing"},
        {"percent bounded", DTDeployProcessProgressChangedNotification,
         progress(DTDeployProcessTypeInstall, DTDeployProcessOperationNameCHMOD, 250),
         "Installing: CHMOD 100%"},
        {"a name of another form kept whole", DTDeployProcessProgressChangedNotification,
         progress(DTDeployProcessTypeInstall, "Other", -4), "Installing: Other 0%"},
        {"no operation, no percentage",
         DTDeployProcessProgressChangedNotification,
         {{std::string(DTDeployProcessTypeKey), plist::Value(DTDeployProcessTypeInstall)}},
         "Installing"},
    };
    for (const auto& c : cases) {
        // Names the failing case in the output, as all of them share one expectation.
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ServiceManagerLink::runStatus(c.notification, c.info), c.status);
    }
}

// Several pings are asked for because a single one would not show that they repeat.
TEST(ServiceManagerLinkTest, PingsTheWatchdogWhileTheLoopTurns) {
    RunLoop::markMainThread();
    TempDir dir;
    ManagerSocket manager(dir / "notify");
    ASSERT_TRUE(manager.bound());
    const ServiceNotifier notifier({dir / "notify", "20000", ""});
    DTDeployProcess process;
    ServiceManagerLink link(process, notifier);
    link.ready();
    std::size_t pings = 0;
    // Each check empties the socket and adds to the count, so pings from earlier turns are kept.
    // Other messages, such as the one from ready(), are read and add nothing.
    EXPECT_TRUE(testloop::runUntil([&] {
        for (const auto& heard : manager.take()) {
            pings += heard == "WATCHDOG=1" ? 1 : 0;
        }
        return pings >= 3;
    }));
}

}  // namespace
