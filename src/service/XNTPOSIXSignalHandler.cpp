#include "service/XNTPOSIXSignalHandler.h"

#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace {

sigset_t only(int signalNumber) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signalNumber);
    return set;
}

// Drops the arrivals of a blocked signal that are still pending, unblocks it and gives
// it its default action back.
void restoreDefault(int signalNumber) {
    const sigset_t set = only(signalNumber);
    const timespec now{};
    while (sigtimedwait(&set, nullptr, &now) == signalNumber) {
    }
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    signal(signalNumber, SIG_DFL);
}

}  // namespace

XNTPOSIXSignalHandler* XNTPOSIXSignalHandler::sharedHandler() {
    // Never released: the handler lives as long as the process. Main thread only.
    static XNTPOSIXSignalHandler* shared = nullptr;
    if (shared == nullptr) {
        shared = init().release();
    }
    return shared;
}

std::unique_ptr<XNTPOSIXSignalHandler> XNTPOSIXSignalHandler::init() {
    sigset_t none;
    sigemptyset(&none);
    const int fd = signalfd(-1, &none, SFD_NONBLOCK | SFD_CLOEXEC);
    if (fd < 0) {
        return nullptr;
    }
    return std::unique_ptr<XNTPOSIXSignalHandler>(new XNTPOSIXSignalHandler(fd));
}

XNTPOSIXSignalHandler::XNTPOSIXSignalHandler(int signalFd)
    : signalsQueue_(std::make_unique<FileHandle>(signalFd, true)) {
    sigemptyset(&mask_);
    subscription_ = NotificationCenter::defaultCenter().addObserver(
        NSFileHandleDataAvailableNotification, signalsQueue_.get(),
        [this](const Notification& notification) { signalOccuredNotification(notification); });
    signalsQueue_->waitForDataInBackgroundAndNotify();
}

XNTPOSIXSignalHandler::~XNTPOSIXSignalHandler() {
    subscription_.reset();
    removeAllInterceptedSignals();
}

void XNTPOSIXSignalHandler::addInterceptedSignal(std::int32_t signalNumber) {
    if (interceptedSignals_.contains(signalNumber)) {
        return;
    }
    sigset_t mask = mask_;
    if (sigaddset(&mask, signalNumber) != 0) {
        return;  // not a signal number, or one the C library keeps for itself
    }
    // SIGKILL and SIGSTOP can be neither blocked nor read from a signalfd; the kernel
    // tells them apart by refusing to set their action, even to the one they have.
    struct sigaction action {};
    if (sigaction(signalNumber, nullptr, &action) != 0 ||
        sigaction(signalNumber, &action, nullptr) != 0) {
        return;
    }
    if (signalfd(signalsQueue_->fileDescriptor(), &mask, 0) < 0) {
        return;
    }
    const sigset_t set = only(signalNumber);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    mask_ = mask;
    interceptedSignals_.insert(signalNumber);
}

bool XNTPOSIXSignalHandler::release(int signalNumber) {
    sigset_t mask = mask_;
    sigdelset(&mask, signalNumber);
    if (signalfd(signalsQueue_->fileDescriptor(), &mask, 0) < 0) {
        return false;
    }
    mask_ = mask;
    return true;
}

void XNTPOSIXSignalHandler::removeInterceptedSignal(std::int32_t signalNumber) {
    if (!interceptedSignals_.contains(signalNumber) || !release(signalNumber)) {
        return;
    }
    restoreDefault(signalNumber);
    interceptedSignals_.erase(signalNumber);
}

void XNTPOSIXSignalHandler::removeAllInterceptedSignals() {
    for (const std::int32_t signalNumber : interceptedSignals_) {
        release(signalNumber);
        restoreDefault(signalNumber);
    }
    interceptedSignals_.clear();
}

void XNTPOSIXSignalHandler::signalOccuredNotification(const Notification&) {
    signalfd_siginfo info{};
    ssize_t n;
    do {
        n = ::read(signalsQueue_->fileDescriptor(), &info, sizeof info);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && errno == EAGAIN) {
        // Nothing pending any more: a release dropped it before this read.
        signalsQueue_->waitForDataInBackgroundAndNotify();
        return;
    }
    if (n != static_cast<ssize_t>(sizeof info)) {
        return;  // stop reporting; arrivals stay pending, unread
    }
    // Wait again before posting: an observer may destroy this handler, which cancels
    // the wait, and nothing here is touched after the post.
    signalsQueue_->waitForDataInBackgroundAndNotify();
    const plist::Dictionary userInfo{
        {std::string(XNTPOSIXSignalNumberKey),
         plist::Value(static_cast<std::int64_t>(static_cast<std::int32_t>(info.ssi_signo)))}};
    NotificationCenter::defaultCenter().post(XNTPOSIXSignalOccuredNotification, this, userInfo);
}
