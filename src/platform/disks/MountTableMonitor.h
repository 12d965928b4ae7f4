// Tells when the mount table changes: libmount's kernel monitor, served by a run loop.
// No polling: the kernel wakes the monitor's descriptor on every mount, unmount and move.
//
// Threading: made, served and destroyed on its run loop's thread; onChange runs there, once
// for each wake-up however many changes it covers.
#pragma once

#include <functional>
#include <memory>

#include "platform/loop/RunLoop.h"

struct libmnt_monitor;

class MountTableMonitor {
  public:
    // A monitor calling onChange on loop, or null when the kernel monitor cannot be opened.
    static std::unique_ptr<MountTableMonitor> create(RunLoop& loop, std::function<void()> onChange);

    MountTableMonitor(const MountTableMonitor&) = delete;
    MountTableMonitor& operator=(const MountTableMonitor&) = delete;
    ~MountTableMonitor();

  private:
    MountTableMonitor(RunLoop& loop, libmnt_monitor* monitor, int fd,
                      std::function<void()> onChange);
    void arm();
    void onReadable();

    RunLoop& loop_;
    libmnt_monitor* monitor_;
    int fd_;
    std::function<void()> onChange_;
    EventSource wait_;
};
