// A disk as the Disk Arbitration stand-in (DASession.h) reports it: an identity and the
// description dictionary, keyed as Disk Arbitration keys it.
//
// Threading: a value; safe on any thread.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/PlistValue.h"

// Boolean: the disk carries a file system that can be mounted.
inline constexpr std::string_view kDADiskDescriptionVolumeMountableKey =
    "kDADiskDescriptionVolumeMountableKey";
// String: the mount point; absent while the volume is not mounted.
inline constexpr std::string_view kDADiskDescriptionVolumePathKey =
    "kDADiskDescriptionVolumePathKey";
// String: the file system's UUID as libblkid gives it.
inline constexpr std::string_view kDADiskDescriptionVolumeUUIDKey =
    "kDADiskDescriptionVolumeUUIDKey";
// String: the file system's type ("ext4", "vfat", "nfs4", ...).
inline constexpr std::string_view kDADiskDescriptionVolumeKindKey =
    "kDADiskDescriptionVolumeKindKey";
// Boolean: the file system lives on another machine.
inline constexpr std::string_view kDADiskDescriptionVolumeNetworkKey =
    "kDADiskDescriptionVolumeNetworkKey";
// String: the kernel's name of the block device ("sda1", "loop0", "dm-0").
inline constexpr std::string_view kDADiskDescriptionMediaBSDNameKey =
    "kDADiskDescriptionMediaBSDNameKey";
// String: "disk image" for a loop device, else the device's model where sysfs gives one.
inline constexpr std::string_view kDADiskDescriptionMediaNameKey = "kDADiskDescriptionMediaNameKey";

struct DADisk {
    std::string identity;  // stable while the disk is present ("block:loop0", "network:42:/mnt")
    plist::Dictionary description;

    friend bool operator==(const DADisk&, const DADisk&) = default;
};
