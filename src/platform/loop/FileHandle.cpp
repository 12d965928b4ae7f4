/*
 * Turns readiness of a descriptor into notifications. Each wait is a one-shot source on the
 * calling thread's run loop, held in wait_, so a new wait or a retry timer replaces the one
 * before. After a notice nothing is armed: the observer must ask again.
 */
#include "platform/loop/FileHandle.h"

#include <sys/socket.h>
#include <unistd.h>

#include <any>
#include <cerrno>

#include "platform/loop/NotificationCenter.h"

FileHandle::~FileHandle() {
    wait_.reset();  // before the descriptor it waits on
}

void FileHandle::waitForDataInBackgroundAndNotify() {
    wait_ = RunLoop::current().waitReadable(fd_, [this] {
        // The handler may destroy this handle; touch nothing after posting.
        NotificationCenter::defaultCenter().post(NSFileHandleDataAvailableNotification, this);
    });
}

void FileHandle::acceptConnectionInBackgroundAndNotify() {
    wait_ = RunLoop::current().waitReadable(fd_, [this] {
        const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                acceptAgainLater();
            } else {
                // Replacing wait_ inside its own callback works because sd-event keeps the
                // dispatching source, and with it this lambda, until the callback returns.
                acceptConnectionInBackgroundAndNotify();
            }
            return;
        }
        // The new handle owns client by default, so the connection closes after the post unless an
        // observer copies the pointer.
        const std::any item = std::make_shared<FileHandle>(client);
        NotificationCenter::defaultCenter().post(NSFileHandleConnectionAcceptedNotification, this,
                                                 {}, item);
    });
}

void FileHandle::acceptAgainLater() {
    wait_ = RunLoop::current().after(kAcceptRetryDelay,
                                     [this] { acceptConnectionInBackgroundAndNotify(); });
    if (!wait_) {
        acceptConnectionInBackgroundAndNotify();  // better busy than deaf
    }
}

std::vector<std::uint8_t> FileHandle::availableData() {
    std::vector<std::uint8_t> data(64 * 1024);
    ssize_t n;
    do {
        n = ::read(fd_, data.data(), data.size());
    } while (n < 0 && errno == EINTR);
    // A read of 10 bytes leaves 10; end of stream (0) and failure (-1) both give an empty vector.
    data.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return data;
}
