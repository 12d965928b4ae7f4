/*
 * Goes from a path to the media name of its disk. stat gives the device number, sysfs gives the
 * folder for that number, and a partition leads up to its whole disk. When sysfs has no folder for
 * the number, the source named in the mount table supplies the device instead.
 */
#include "platform/disks/Volumes.h"

#include <libmount/libmount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <fstream>
#include <memory>

namespace Volumes {
namespace {

bool exists(const std::string& path) {
    return ::access(path.c_str(), F_OK) == 0;
}

// Device 8:1 gives "/sys/dev/block/8:1", a symbolic link to the device's own folder.
std::string sysfsFolder(dev_t device) {
    return "/sys/dev/block/" + std::to_string(major(device)) + ":" + std::to_string(minor(device));
}

// The block device that a mount of device (possibly an anonymous one, as btrfs gives) comes
// from, according to the mount table.
std::optional<dev_t> mountSourceDevice(dev_t device) {
    struct TableDeleter {
        void operator()(libmnt_table* table) const { mnt_unref_table(table); }
    };
    std::unique_ptr<libmnt_table, TableDeleter> table(mnt_new_table());
    if (!table || mnt_table_parse_file(table.get(), "/proc/self/mountinfo") != 0) {
        return std::nullopt;
    }
    // Searches from the end of the table, so the last listed mount of the device is found. fs and
    // source belong to the table and are used only while it lives.
    libmnt_fs* fs = mnt_table_find_devno(table.get(), device, MNT_ITER_BACKWARD);
    const char* source = fs != nullptr ? mnt_fs_get_srcpath(fs) : nullptr;
    struct stat st {};
    if (source == nullptr || ::stat(source, &st) != 0 || !S_ISBLK(st.st_mode)) {
        return std::nullopt;
    }
    return st.st_rdev;
}

std::optional<std::string> firstLine(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    if (!in || !std::getline(in, line)) {
        return std::nullopt;
    }
    // Models may be padded with spaces: "DISK   " becomes "DISK", and a line of spaces alone
    // counts as no name.
    while (!line.empty() && line.back() == ' ') {
        line.pop_back();
    }
    return line.empty() ? std::nullopt : std::optional<std::string>(line);
}

}  // namespace

std::optional<std::string> mediaNameForPath(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return std::nullopt;
    }
    std::string folder = sysfsFolder(st.st_dev);
    if (!exists(folder)) {
        const auto source = mountSourceDevice(st.st_dev);
        if (!source) {
            return std::nullopt;
        }
        folder = sysfsFolder(*source);
    }
    // A partition's own folder lies inside its disk's folder.
    const std::string disk = exists(folder + "/partition") ? folder + "/.." : folder;
    // The kernel follows the link before it applies "..", so for partition 8:1 this looks in the
    // folder of sda, not in /sys/dev/block.
    if (exists(disk + "/loop")) {
        return std::string(kDiskImageMediaName);
    }
    return firstLine(disk + "/device/model");
}

}  // namespace Volumes
