// The Disk Arbitration stand-in: the disks of the machine and their descriptions, with
// callbacks when a disk appears, disappears or its description changes.
//
// A disk is a block device with media (sysfs) or a mounted network file system. Its
// description (DADisk.h) says whether it is mountable (libblkid finds a file system on it, or
// it is mounted), its mount point (its first mount-table entry whose root is "/": a bind
// mount of a folder is no volume), UUID and kind (libblkid), kernel name, media name and
// network flag. Changes come from the kernel's uevents (block devices appearing, going,
// getting or losing media) and from the mount table's monitor (mounts, unmounts, moves); no
// polling, no udev. A network file system is one disk per mount: moved, it is another disk.
//
// Once scheduled, the session reports every disk present as appeared, on the next turn of
// the loop, then follows the changes.
//
// Threading: made, scheduled and destroyed on one thread; callbacks run on its run loop.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/disks/BlockDeviceProbe.h"
#include "platform/disks/DADisk.h"
#include "platform/disks/MountTableMonitor.h"
#include "platform/disks/UeventSocket.h"
#include "platform/loop/RunLoop.h"

class DASession {
  public:
    using Callback = std::function<void(const DADisk& disk)>;

    // A session, or null when the mount table cannot be read here.
    static std::unique_ptr<DASession> create();

    DASession(const DASession&) = delete;
    DASession& operator=(const DASession&) = delete;
    ~DASession();

    void scheduleWithRunLoop(RunLoop& loop);
    void unscheduleFromRunLoop(RunLoop& loop);

    void registerDiskAppearedCallback(Callback callback) { appeared_ = std::move(callback); }
    void registerDiskDisappearedCallback(Callback callback) { disappeared_ = std::move(callback); }
    void registerDiskDescriptionChangedCallback(Callback callback) {
        changed_ = std::move(callback);
    }

    // The disks as last reported.
    std::vector<DADisk> disks() const;

  private:
    struct Probed {
        dev_t devno = 0;
        std::optional<std::string> mountPath;
        std::optional<BlockDeviceProbe::Contents> contents;
        bool stale = true;
    };

    explicit DASession(std::unique_ptr<UeventSocket> uevents);
    void scheduleRefresh();
    void refresh();
    void armUevents();
    void onUevents();

    std::unique_ptr<UeventSocket> uevents_;
    RunLoop* loop_ = nullptr;
    std::unique_ptr<MountTableMonitor> mountMonitor_;
    EventSource ueventWait_;
    EventSource refreshSource_;
    std::map<std::string, DADisk> disks_;
    std::map<std::string, Probed> probes_;
    Callback appeared_;
    Callback disappeared_;
    Callback changed_;
};
