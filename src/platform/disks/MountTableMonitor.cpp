/*
 * Turns libmount's kernel monitor into a callback on a run loop. create opens the monitor and arms
 * a wait on its descriptor; each wake-up then drains what is pending, arms the wait again and
 * tells the owner.
 */
#include "platform/disks/MountTableMonitor.h"

#include <libmount/libmount.h>

std::unique_ptr<MountTableMonitor> MountTableMonitor::create(RunLoop& loop,
                                                             std::function<void()> onChange) {
    libmnt_monitor* monitor = mnt_new_monitor();
    if (monitor == nullptr) {
        return nullptr;
    }
    const int fd = mnt_monitor_enable_kernel(monitor, 1) == 0 ? mnt_monitor_get_fd(monitor) : -1;
    // No object owns the monitor yet, so this path has to release it itself.
    if (fd < 0) {
        mnt_unref_monitor(monitor);
        return nullptr;
    }
    std::unique_ptr<MountTableMonitor> result(
        new MountTableMonitor(loop, monitor, fd, std::move(onChange)));
    result->arm();
    return result;
}

MountTableMonitor::MountTableMonitor(RunLoop& loop, libmnt_monitor* monitor, int fd,
                                     std::function<void()> onChange)
    : loop_(loop), monitor_(monitor), fd_(fd), onChange_(std::move(onChange)) {}

MountTableMonitor::~MountTableMonitor() {
    // The wait goes first, because the descriptor it watches belongs to the monitor released next.
    wait_.reset();
    mnt_unref_monitor(monitor_);
}

void MountTableMonitor::arm() {
    wait_ = loop_.waitReadable(fd_, [this] { onReadable(); });
}

void MountTableMonitor::onReadable() {
    // Drain every pending change before telling: one look at the table covers them all.
    bool changed = false;
    while (mnt_monitor_next_change(monitor_, nullptr, nullptr) == 0) {
        changed = true;
    }
    // Armed before the callback, so no work on this object is left once onChange_ has run.
    arm();
    if (changed) {
        onChange_();
    }
}
