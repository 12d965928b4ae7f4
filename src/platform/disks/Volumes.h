// The disk behind a path's volume, found from the mount table and sysfs.
//
// Threading: reads the mount table and sysfs; safe on any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace Volumes {

inline constexpr std::string_view kDiskImageMediaName = "disk image";

// The media name of the disk holding path's volume: "disk image" for a loop device (or a
// partition of one), else the device's model when sysfs gives one; nullopt when the path
// or its disk cannot be determined.
std::optional<std::string> mediaNameForPath(const std::string& path);

}  // namespace Volumes
