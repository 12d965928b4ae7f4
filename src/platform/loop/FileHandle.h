// A file handle that owns a descriptor, with background waits that report through the
// notification center, on the run loop of the thread that asked for the wait.
//
// Threading: a handle is used from one thread; its notifications are posted on the
// thread whose run loop the wait was scheduled on, with the handle as sender.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/base/UniqueFd.h"
#include "platform/loop/RunLoop.h"

inline constexpr std::string_view NSFileHandleDataAvailableNotification =
    "NSFileHandleDataAvailableNotification";
inline constexpr std::string_view NSFileHandleConnectionAcceptedNotification =
    "NSFileHandleConnectionAcceptedNotification";
// Under this key of Notification::item travels the accepted connection's
// std::shared_ptr<FileHandle>.
inline constexpr std::string_view NSFileHandleNotificationFileHandleItem =
    "NSFileHandleNotificationFileHandleItem";

class FileHandle {
  public:
    explicit FileHandle(int fd, bool closeOnDealloc = true)
        : fd_(fd), owned_(closeOnDealloc ? fd : -1) {}
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    ~FileHandle();

    int fileDescriptor() const { return fd_; }

    // One NSFileHandleDataAvailableNotification once data or end of stream can be read.
    void waitForDataInBackgroundAndNotify();
    // One NSFileHandleConnectionAcceptedNotification per accepted connection; the new
    // handle is the notification's item (std::shared_ptr<FileHandle>). A failed accept
    // posts nothing and waits again: at once, or after kAcceptRetryDelay when the process
    // or system is out of descriptors or memory (the pending connection keeps the socket
    // readable, so waiting at once would spin).
    void acceptConnectionInBackgroundAndNotify();
    static constexpr std::chrono::milliseconds kAcceptRetryDelay{100};

    // The bytes that can be read now without blocking past the first read; empty at end
    // of stream or on a read error.
    std::vector<std::uint8_t> availableData();

  private:
    void acceptAgainLater();

    int fd_;
    UniqueFd owned_;  // fd_ itself, when the handle closes it
    EventSource wait_;
};
