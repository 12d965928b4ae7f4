// The service manager's notification protocol against a real datagram socket standing in
// for the manager's: what each call sends, the watchdog's period, and a status line that no
// text can break out of. (The daemon under a real systemd is tested in the package tests.)
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "TempDir.h"
#include "platform/base/ServiceNotifier.h"
#include "platform/base/UniqueFd.h"

namespace {

using namespace std::chrono_literals;

// The manager's end: a datagram socket bound at a path or an abstract name.
class ManagerSocket {
  public:
    // Binds at once, so that the name exists before a notifier sends to it. A constructor cannot
    // use ASSERT, so the outcome is kept for bound().
    explicit ManagerSocket(const std::string& address) : fd_(::socket(AF_UNIX, SOCK_DGRAM, 0)) {
        sockaddr_un at{};
        at.sun_family = AF_UNIX;
        // The address must not be empty and must leave room in sun_path for a closing zero, which
        // the zeroed struct supplies.
        std::memcpy(at.sun_path, address.data(), address.size());
        // A path is counted with its closing zero: "/tmp/a" gives 2 + 6 + 1 = 9. In an abstract
        // name every byte counts, so "@ab" becomes a zero byte, 'a' and 'b' with length 5; one
        // zero more would be a different name.
        socklen_t length = sizeof(sa_family_t) + address.size() + 1;
        if (address[0] == '@') {
            at.sun_path[0] = '\0';
            --length;
        }
        bound_ = ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&at), length) == 0;
    }
    bool bound() const { return bound_; }
    // The next datagram, or "(none)" when nothing comes.
    std::string next() {
        // The five-second limit turns a message that was never sent into a failed comparison
        // instead of a hang.
        pollfd wait{fd_.get(), POLLIN, 0};
        if (::poll(&wait, 1, 5000) != 1) {
            return "(none)";
        }
        char buffer[4096];
        // One recv takes exactly one datagram, so the tests also see which assignments were sent
        // together.
        const ssize_t n = ::recv(fd_.get(), buffer, sizeof buffer, 0);
        return n < 0 ? "(error)" : std::string(buffer, static_cast<std::size_t>(n));
    }
    bool empty() {
        // With a timeout of 0 this only asks what is queued now. That is enough after a send has
        // returned, as a local datagram is queued by then.
        pollfd wait{fd_.get(), POLLIN, 0};
        return ::poll(&wait, 1, 0) == 0;
    }

  private:
    UniqueFd fd_;
    bool bound_ = false;
};

TEST(ServiceNotifierTest, SendsEachAssignmentToThePathOrAbstractName) {
    TempDir dir;
    // Abstract names have no file and lie outside the temporary folder, so the process ID keeps
    // parallel runs from colliding.
    const std::string abstractName = "@zt-notify-test-" + std::to_string(::getpid());
    for (const std::string& address : {dir / "notify", abstractName}) {
        SCOPED_TRACE(address);
        ManagerSocket manager(address);
        ASSERT_TRUE(manager.bound());
        const ServiceNotifier notifier({address, "", ""});
        EXPECT_TRUE(notifier.isManaged());
        EXPECT_TRUE(notifier.ready("Waiting for requests"));
        EXPECT_EQ(manager.next(), "READY=1\nSTATUS=Waiting for requests");
        EXPECT_TRUE(notifier.status("Installing: Copy 40%"));
        EXPECT_EQ(manager.next(), "STATUS=Installing: Copy 40%");
        // This notifier was given no watchdog period, and the call sends all the same.
        EXPECT_TRUE(notifier.watchdog());
        EXPECT_EQ(manager.next(), "WATCHDOG=1");
        // A text cannot add an assignment of its own.
        EXPECT_TRUE(notifier.stopping("bye\nREADY=1\nWATCHDOG=trigger"));
        // Newlines separate assignments, so each one in the text has to become a space for the
        // rest to stay inside STATUS.
        EXPECT_EQ(manager.next(), "STOPPING=1\nSTATUS=bye READY=1 WATCHDOG=trigger");
        EXPECT_TRUE(manager.empty());
    }
}

TEST(ServiceNotifierTest, WithoutAManagerNothingIsSent) {
    // No address, one that is neither absolute nor abstract, and an abstract mark with no name
    // after it.
    for (const char* socket : {"", "relative/path", "@"}) {
        const ServiceNotifier notifier({socket, "3000000", ""});
        EXPECT_FALSE(notifier.isManaged()) << socket;
        // Having no manager counts as success, so callers need not check isManaged() first.
        EXPECT_TRUE(notifier.ready("x"));
        // A valid period was given, but without a manager there is nobody to keep it for.
        EXPECT_FALSE(notifier.watchdogPeriod());
    }
}

TEST(ServiceNotifierTest, TheWatchdogIsThisProcessesOnlyWhenAskedOfIt) {
    TempDir dir;
    const std::string self = std::to_string(::getpid());
    // Only a whole positive number of microseconds counts: 180000000 is 180 s, while "3s" must not
    // pass as 3, and the last value is too large for 64 bits.
    const struct {
        const char* usec;
        std::string pid;
        std::optional<std::chrono::microseconds> period;
    } cases[] = {
        {"180000000", self, 180s},
        {"180000000", "", 180s},  // no pid named: the main process is meant
        {"180000000", std::to_string(::getpid() + 1), std::nullopt},
        {"0", self, std::nullopt},
        {"", self, std::nullopt},
        {"3s", self, std::nullopt},
        {"-1", self, std::nullopt},
        {"99999999999999999999999", self, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.usec) + " " + c.pid);
        // No socket is bound at this path: the period depends on the given values alone.
        EXPECT_EQ(ServiceNotifier({dir / "notify", c.usec, c.pid}).watchdogPeriod(), c.period);
    }
}

TEST(ServiceNotifierTest, StatusTextIsOneBoundedLineOfUtf8) {
    const std::string euro = "\xe2\x82\xac";
    std::string longEuros;
    for (int i = 0; i < 100; ++i) {
        longEuros += euro;
    }
    // A control character becomes one space even when it takes two bytes, as C1 ones do, and each
    // stray byte here becomes one question mark. The 100 euro signs are 300 bytes; 66 of them fill
    // 198 and a 67th would need 201, so the expected 66 must change if kStatusBytes leaves 198 to
    // 200. Some literals are split because a hex escape would swallow a following letter such as
    // 'e'.
    const struct {
        const char* what;
        std::string text;
        std::string expected;
    } cases[] = {
        {"plain", "Installing: Copy 40%", "Installing: Copy 40%"},
        {"C0 controls and DEL",
         "a\nb\rc\td\x1b"
         "e\x7f",
         "a b c d e "},
        {"C1 controls",
         "a\xc2\x85"
         "b\xc2\x9b"
         "c",
         "a b c"},
        {"not UTF-8", "caf\xe9 \xff", "caf? ?"},
        {"UTF-8 kept", "caf\xc3\xa9 " + euro, "caf\xc3\xa9 " + euro},
        {"cut whole characters only", longEuros, longEuros.substr(0, 66 * 3)},
        {"cut plain text", std::string(300, 'x'), std::string(ServiceNotifier::kStatusBytes, 'x')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ServiceNotifier::statusText(c.text), c.expected);
    }
}

// The shared notifier takes the variables out of the environment: nothing the process
// starts afterwards inherits them.
TEST(ServiceNotifierTest, TheSharedOneTakesTheVariablesOutOfTheEnvironment) {
    TempDir dir;
    ManagerSocket manager(dir / "notify");
    ASSERT_TRUE(manager.bound());
    // The changes to the environment and the shared notifier stay in the child, so other tests in
    // this process do not see them.
    const pid_t child = ::fork();
    if (child == 0) {
        ::setenv("NOTIFY_SOCKET", (dir / "notify").c_str(), 1);
        ::setenv("WATCHDOG_USEC", "2000000", 1);
        ::setenv("WATCHDOG_PID", std::to_string(::getpid()).c_str(), 1);
        // The variables must be set before this call, which takes them out. WATCHDOG_PID names the
        // child, since getpid() ran after the fork.
        const ServiceNotifier& notifier = ServiceNotifier::shared();
        const bool gone = std::getenv("NOTIFY_SOCKET") == nullptr &&
                          std::getenv("WATCHDOG_USEC") == nullptr &&
                          std::getenv("WATCHDOG_PID") == nullptr;
        // The values must outlive the variables: 2000000 microseconds are still reported as 2 s.
        const bool kept = notifier.isManaged() && notifier.watchdogPeriod() == 2s;
        // The child then leaves through _exit, which runs no destructors, so the folder the parent
        // still uses is not removed.
        notifier.ready("from the child");
        ::_exit(gone && kept ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The exit status is the child's only way to report its checks; a death by signal fails here
    // too.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(manager.next(), "READY=1\nSTATUS=from the child");
}

}  // namespace
