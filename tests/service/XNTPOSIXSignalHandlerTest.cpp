#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/loop/NotificationCenter.h"
#include "platform/loop/RunLoop.h"
#include "sandbox/SandboxProcess.h"
#include "service/XNTPOSIXSignalHandler.h"

namespace {

struct ChildResult {
    int status = 0;  // as SandboxProcess::statusOf
    std::string report;
};

// Writes text to the parent at once, before anything that may end the child.
void say(int reportFd, std::string_view text) {
    size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = write(reportFd, text.data() + written, text.size() - written);
        if (n <= 0) {
            _exit(2);
        }
        written += static_cast<size_t>(n);
    }
}

// Runs body in a child process and returns its status and the text it said and returned.
// Signal masks and dispositions change only in the child. The child is forked from a
// fresh thread so that it inherits no run loop: sd-event refuses a loop made before a
// fork. A child that hangs is killed after a minute.
ChildResult inChild(const std::function<std::string(int reportFd)>& body) {
    ChildResult result;
    std::thread([&] {
        SandboxProcess::Options options;
        options.capture = SandboxProcess::Capture::Apart;
        options.timeLimit = std::chrono::minutes(1);
        const SandboxProcess::Output output = SandboxProcess::runFunction(
            [&] {
                RunLoop::markMainThread();
                say(STDOUT_FILENO, body(STDOUT_FILENO));
                _exit(0);
                return 0;
            },
            options);
        std::cerr << output.error;
        result.status = output.status;
        result.report = output.output;
    }).join();
    return result;
}

bool exitedCleanly(const ChildResult& r) {
    return r.status == 0;
}

bool blockedHere(int signalNumber) {
    sigset_t mask;
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    return sigismember(&mask, signalNumber) == 1;
}

std::string setText(const std::set<std::int32_t>& set) {
    std::ostringstream out;
    out << '{';
    for (auto n : set) {
        out << ' ' << n;
    }
    out << " }";
    return out.str();
}

TEST(XNTPOSIXSignalHandlerTest, EachDistinctPendingSignalBecomesOneNotificationWithItsNumber) {
    const ChildResult child = inChild([](int) {
        std::unique_ptr<XNTPOSIXSignalHandler> handler = XNTPOSIXSignalHandler::init();
        if (!handler) {
            return std::string("no handler");
        }
        handler->addInterceptedSignal(SIGTERM);
        handler->addInterceptedSignal(SIGINT);
        const void* sender = handler.get();
        std::ostringstream report;
        int count = 0;
        RunLoop& loop = RunLoop::current();
        auto subscription = NotificationCenter::defaultCenter().addObserver(
            XNTPOSIXSignalOccuredNotification, nullptr, [&](const Notification& n) {
                const auto* number = plist::find<std::int64_t>(n.userInfo, XNTPOSIXSignalNumberKey);
                report << (n.object == sender ? "" : "other sender ")
                       << (number ? std::to_string(*number) : "no number") << ' ';
                if (++count == 2) {
                    // The observer may end the handler; nothing may touch it afterwards.
                    handler.reset();
                    loop.stop();
                }
            });
        // Sent before the loop runs, as to a busy main thread; the three SIGTERMs give
        // at least one notification, here exactly one since they are not queued.
        for (int i = 0; i < 3; ++i) {
            kill(getpid(), SIGTERM);
        }
        kill(getpid(), SIGINT);
        if (loop.run() != 0) {
            report << "loop failed";
        }
        if (blockedHere(SIGTERM) || blockedHere(SIGINT)) {
            report << "still blocked";
        }
        return report.str();
    });
    EXPECT_TRUE(exitedCleanly(child)) << child.status;
    EXPECT_EQ(child.report, "2 15 ");
}

TEST(XNTPOSIXSignalHandlerTest, AfterRemovalTheDefaultActionEndsTheProcess) {
    const ChildResult child = inChild([](int reportFd) {
        auto handler = XNTPOSIXSignalHandler::init();
        if (!handler) {
            return std::string("no handler");
        }
        // Arrives while intercepted and stays unread: dropped by the removal, it must not
        // end the process afterwards.
        handler->addInterceptedSignal(SIGTERM);
        kill(getpid(), SIGTERM);
        handler->removeInterceptedSignal(SIGTERM);
        say(reportFd, "dropped " + setText(handler->interceptedSignals()));

        // Even a signal that was ignored before gets its default action back.
        signal(SIGTERM, SIG_IGN);
        handler->addInterceptedSignal(SIGTERM);
        handler->removeInterceptedSignal(SIGTERM);
        kill(getpid(), SIGTERM);
        return std::string(" survived");
    });
    EXPECT_EQ(child.status, 128 + SIGTERM) << child.report;
    EXPECT_EQ(child.report, "dropped { }");
}

TEST(XNTPOSIXSignalHandlerTest, InterceptedSetBlockingAndRefusedNumbers) {
    const ChildResult child = inChild([](int) {
        std::ostringstream report;
        auto handler = XNTPOSIXSignalHandler::init();
        if (!handler) {
            return std::string("no handler");
        }
        handler->addInterceptedSignal(SIGTERM);
        handler->addInterceptedSignal(SIGTERM);
        report << "twice " << setText(handler->interceptedSignals());

        handler->removeInterceptedSignal(SIGINT);
        report << " remove-other " << setText(handler->interceptedSignals())
               << (blockedHere(SIGINT) ? " SIGINT blocked" : "");

        for (int refused : {0, -1, SIGKILL, SIGSTOP, 32, 65}) {
            handler->addInterceptedSignal(refused);
        }
        report << " refused " << setText(handler->interceptedSignals());

        handler->addInterceptedSignal(SIGUSR1);
        bool inherited = false;
        std::thread([&] { inherited = blockedHere(SIGTERM) && blockedHere(SIGUSR1); }).join();
        report << (inherited ? " inherited" : " not inherited");

        handler->removeAllInterceptedSignals();
        report << " all-removed " << setText(handler->interceptedSignals())
               << (blockedHere(SIGTERM) || blockedHere(SIGUSR1) ? " still blocked" : "");

        handler->addInterceptedSignal(SIGHUP);
        handler.reset();
        report << (blockedHere(SIGHUP) ? " blocked after release" : " released");
        return report.str();
    });
    EXPECT_TRUE(exitedCleanly(child)) << child.status;
    EXPECT_EQ(child.report,
              "twice { 15 } remove-other { 15 } refused { 15 } inherited all-removed { } "
              "released");
}

TEST(XNTPOSIXSignalHandlerTest, SharedHandlerIsOneProcessWideObject) {
    const ChildResult child = inChild([](int) {
        XNTPOSIXSignalHandler* first = XNTPOSIXSignalHandler::sharedHandler();
        XNTPOSIXSignalHandler* second = XNTPOSIXSignalHandler::sharedHandler();
        if (first == nullptr || first != second) {
            return std::string("not shared");
        }
        first->addInterceptedSignal(SIGINT);
        return setText(second->interceptedSignals());
    });
    EXPECT_TRUE(exitedCleanly(child)) << child.status;
    EXPECT_EQ(child.report, "{ 2 }");
}

}  // namespace
