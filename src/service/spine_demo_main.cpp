// spine-demo: the daemon's version value and its signal interception, end to end on the
// main run loop. Exits 0 once both signals have arrived as notifications.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <utility>
#include <vector>

#include "platform/NotificationCenter.h"
#include "platform/RunLoop.h"
#include "service/XNTPOSIXSignalHandler.h"
#include "service/XNTVersion.h"

using namespace std::chrono_literals;

namespace {

// The two differ in opposite directions: kLaterVersion has the higher third component (5 against
// 4) but the smaller last one (201801010 against 201903120). The printed comparisons therefore
// show which of them decides the order.
constexpr const char* kDeployVersion = "11.1.4.201903120";
constexpr const char* kLaterVersion = "11.1.5.201801010";

bool showVersion() {
    const auto version = XNTVersion::versionWithString(kDeployVersion);
    const auto later = XNTVersion::versionWithString(kLaterVersion);
    if (!version || !later) {
        std::fprintf(stderr, "spine-demo: cannot parse the version\n");
        return false;
    }
    char day[32] = "none";
    // The build date is optional. Without one, day keeps its initial "none", and with one it is
    // shown in the machine's local time zone, so the text can differ between hosts.
    if (const auto& date = version->buildDate()) {
        const auto seconds = static_cast<std::time_t>(date->secondsSince1970);
        std::tm fields{};
        localtime_r(&seconds, &fields);
        std::strftime(day, sizeof day, "%Y-%m-%d %H:%M %Z", &fields);
    }
    std::printf("version %s\n", version->description().c_str());
    std::printf("  major %llu, minor %llu, patch %llu, build date %s, build number %llu\n",
                static_cast<unsigned long long>(version->verMajor()),
                static_cast<unsigned long long>(version->verMinor()),
                static_cast<unsigned long long>(version->verPatch()), day,
                static_cast<unsigned long long>(version->buildNumber()));
    std::printf("  %s < %s: %s\n", kDeployVersion, kLaterVersion,
                *version < *later ? "true" : "false");
    std::printf("  %s < %s: %s\n", kLaterVersion, kDeployVersion,
                *later < *version ? "true" : "false");
    return true;
}

}  // namespace

int main() {
    // Line buffering gets each line out as it is printed even when stdout is a pipe or a file,
    // which is otherwise fully buffered and would fall behind stderr.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    RunLoop::markMainThread();
    if (!showVersion()) {
        return 1;
    }

    XNTPOSIXSignalHandler* handler = XNTPOSIXSignalHandler::sharedHandler();
    if (handler == nullptr) {
        std::fprintf(stderr, "spine-demo: cannot create the signal handler\n");
        return 1;
    }
    // Must come before the timer below sends anything: the default action of both signals is to
    // end the process.
    handler->addInterceptedSignal(SIGTERM);
    handler->addInterceptedSignal(SIGINT);
    std::printf("intercepting SIGTERM and SIGINT\n");

    RunLoop& loop = RunLoop::main();
    // Declared before the subscription, whose callback holds a reference to it, so it is destroyed
    // after the subscription.
    std::vector<long long> received;
    auto subscription = NotificationCenter::defaultCenter().addObserver(
        XNTPOSIXSignalOccuredNotification, handler, [&](const Notification& notification) {
            const auto* number =
                plist::find<std::int64_t>(notification.userInfo, XNTPOSIXSignalNumberKey);
            // A notification without a usable number is recorded as -1 and still counts towards
            // the two that stop the loop.
            received.push_back(number != nullptr ? *number : -1);
            std::printf("notification: signal %lld\n", received.back());
            if (received.size() == 2) {
                loop.stop();
            }
        });

    // Sent from the loop, as a process-directed signal would arrive from outside.
    auto sender = loop.addTimer(1s, [](Timer& timer) {
        // Invalidated before sending, so that the pair goes out once.
        timer.invalidate();
        std::printf("sending SIGINT, then SIGTERM\n");
        kill(getpid(), SIGINT);
        kill(getpid(), SIGTERM);
    });
    // Both callbacks stop the loop in the same way, so this flag is what tells a timeout from
    // success after run() returns.
    bool timedOut = false;
    // The first call only clears the flag and returns; the second one gives up. The lambda is
    // mutable because first lives in the closure and must keep its new value between calls.
    auto watchdog = loop.addTimer(10s, [&, first = true](Timer& timer) mutable {
        if (std::exchange(first, false)) {
            return;
        }
        timer.invalidate();
        timedOut = true;
        loop.stop();
    });

    const int result = loop.run();
    watchdog->invalidate();
    handler->removeAllInterceptedSignals();
    std::printf("interception removed\n");
    if (result < 0 || timedOut) {
        std::fprintf(stderr, "spine-demo: the signals did not arrive\n");
        return 1;
    }
    return 0;
}
