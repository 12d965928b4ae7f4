// Turns chosen POSIX signals into notifications on the main thread, so that the daemon
// reacts to a termination request inside its run loop instead of in a signal handler.
//
// How a signal is intercepted: it is added to the set of a signalfd and BLOCKED, not
// ignored. A signalfd reads only signals that are pending, and a signal stays pending
// only while it is blocked; an ignored signal is discarded on arrival. A process-directed
// signal is delivered to any thread that does not block it, so the signal must be
// blocked in every thread of the process, or one thread with it unblocked dies of it:
// - the handler blocks it (pthread_sigmask) in the thread that intercepts, the main
//   thread, and threads inherit the mask of the thread that creates them, so every
//   thread created afterwards blocks it too;
// - threads created before the interception keep their own mask: they must not exist,
//   or must block the signal themselves. The daemon intercepts at start-up, before it
//   starts any thread.
// Children started by ShellRunner get the default mask and dispositions; a child made
// by fork() alone would inherit the blocked mask.
// Releasing a signal takes it out of the signalfd's set, drops any arrival still
// pending (it came while intercepted), unblocks it in the calling thread and restores
// the default disposition (SIG_DFL).
//
// Threading: create, add and remove on the main thread. The readability wait is
// scheduled on the run loop of the thread that created the handler; each pending signal
// is read there and posted as XNTPOSIXSignalOccuredNotification with the handler as
// sender, one notification per distinct pending signal (several arrivals of one signal
// between two reads may give one).
#pragma once

#include <signal.h>

#include <cstdint>
#include <memory>
#include <set>
#include <string_view>

#include "platform/loop/FileHandle.h"
#include "platform/loop/NotificationCenter.h"

inline constexpr std::string_view XNTPOSIXSignalOccuredNotification =
    "XNTPOSIXSignalOccuredNotification";
// The signal's number, a 32-bit integer stored as plist::Value(std::int64_t).
inline constexpr std::string_view XNTPOSIXSignalNumberKey = "XNTPOSIXSignalNumberKey";

class XNTPOSIXSignalHandler {
  public:
    // The process-wide handler, created on first call and never released; nullptr when
    // it cannot be created, in which case the next call tries again.
    static XNTPOSIXSignalHandler* sharedHandler();

    // A handler with no signals intercepted, waiting on the calling thread's run loop;
    // nullptr when the signalfd cannot be made.
    static std::unique_ptr<XNTPOSIXSignalHandler> init();

    XNTPOSIXSignalHandler(const XNTPOSIXSignalHandler&) = delete;
    XNTPOSIXSignalHandler& operator=(const XNTPOSIXSignalHandler&) = delete;
    // Releases every intercepted signal.
    ~XNTPOSIXSignalHandler();

    // Nothing happens when the signal is already intercepted or the kernel refuses it
    // (not a signal number, SIGKILL, SIGSTOP, a signal the C library keeps for itself).
    void addInterceptedSignal(std::int32_t signalNumber);
    // Nothing happens when the signal is not intercepted or cannot be released.
    void removeInterceptedSignal(std::int32_t signalNumber);
    void removeAllInterceptedSignals();

    const std::set<std::int32_t>& interceptedSignals() const { return interceptedSignals_; }

  private:
    explicit XNTPOSIXSignalHandler(int signalFd);
    // Reads one pending signal and posts it; a failed read stops the reporting.
    void signalOccuredNotification(const Notification& notification);
    // Takes the signal out of the signalfd's set and restores its default action;
    // false when the signalfd refuses the new set.
    bool release(int signalNumber);

    std::unique_ptr<FileHandle> signalsQueue_;
    std::set<std::int32_t> interceptedSignals_;
    sigset_t mask_;
    NotificationCenter::Subscription subscription_;
};
