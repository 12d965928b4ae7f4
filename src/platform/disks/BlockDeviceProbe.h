// The block devices of the machine, from sysfs, and what libblkid finds on one.
//
// Threading: reads sysfs and devices; safe on any thread. probe() reads a few KiB from the
// device (the superblock areas).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

class BlockDeviceProbe {
  public:
    struct Device {
        std::string name;  // the kernel's name: "sda1", "loop0", "dm-0"
        dev_t devno = 0;
        bool hasMedia = false;  // a size above zero (an unbound loop device has none)
        std::optional<std::string> mediaName;
    };
    struct Contents {
        bool fileSystem = false;  // libblkid's usage is "filesystem"
        std::string uuid;         // as libblkid gives it; empty when there is none
        std::string type;
    };

    // More are not looked at.
    static constexpr std::size_t kMaxDevices = 4096;

    // Every block device sysfs lists, in its listing order.
    static std::vector<Device> devices();

    // What lies on the device named name whose number is devno: its node in /dev is opened
    // read-only and only when it is that device. nullopt when it cannot be read or libblkid
    // finds nothing certain.
    static std::optional<Contents> probe(const std::string& name, dev_t devno);
};
