// The kernel's device events (uevents) over netlink, as udev itself receives them; no udev
// daemon is needed.
//
// Threading: one thread at a time.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/base/UniqueFd.h"

class UeventSocket {
  public:
    struct Event {
        std::string action;  // "add", "remove", "change", ...
        std::string subsystem;
        std::string devName;  // DEVNAME, relative to /dev
    };

    // A socket on the kernel's group, or null when netlink is not to be had here.
    static std::unique_ptr<UeventSocket> open();

    UeventSocket(const UeventSocket&) = delete;
    UeventSocket& operator=(const UeventSocket&) = delete;
    ~UeventSocket() = default;

    int fd() const { return fd_.get(); }

    // The next event; nullopt when none is waiting. Messages not sent by the kernel are
    // dropped. Sets overflowed when the kernel had to drop some (the receiver fell behind).
    std::optional<Event> receive(bool& overflowed);

  private:
    explicit UeventSocket(UniqueFd fd) : fd_(std::move(fd)) {}
    UniqueFd fd_;
};
