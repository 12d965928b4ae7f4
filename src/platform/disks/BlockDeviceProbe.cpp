/*
 * Lists block devices from sysfs and identifies what one of them holds through libblkid. devices()
 * reads only small sysfs files and gives each device's name and number; a caller passes both to
 * probe(), which opens the node and goes on only if the number still fits. Missing sysfs files are
 * no error: they leave a field unset or drop the entry.
 */
#include "platform/disks/BlockDeviceProbe.h"

#include <blkid/blkid.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>

#include "platform/base/UniqueFd.h"
#include "platform/disks/Volumes.h"

namespace {

constexpr const char* kSysClassBlock = "/sys/class/block";

std::optional<std::string> firstLine(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    if (!in || !std::getline(in, line)) {
        return std::nullopt;
    }
    // Pads are cut, as in a model of "DISK    ", which becomes "DISK". A blank line gives an empty
    // string and an unreadable or empty file nullopt, so callers check for both.
    while (!line.empty() && (line.back() == ' ' || line.back() == '\n')) {
        line.pop_back();
    }
    return line;
}

bool exists(const std::string& path) {
    return ::access(path.c_str(), F_OK) == 0;
}

std::optional<std::string> mediaName(const std::string& folder) {
    // A partition's folder lies inside its disk's.
    const std::string disk = exists(folder + "/partition") ? folder + "/.." : folder;
    if (exists(disk + "/loop")) {
        return std::string(Volumes::kDiskImageMediaName);
    }
    const auto model = firstLine(disk + "/device/model");
    if (!model || model->empty()) {
        return std::nullopt;
    }
    return *model;
}

struct ProbeDeleter {
    void operator()(blkid_struct_probe* probe) const { blkid_free_probe(probe); }
};

std::string lookup(blkid_probe probe, const char* name) {
    const char* value = nullptr;
    std::size_t length = 0;
    if (blkid_probe_lookup_value(probe, name, &value, &length) != 0 || value == nullptr) {
        return {};
    }
    std::string text(value, length);
    // libblkid counts the closing null character in the length, so "ext4" may come with length 5;
    // left in, it would make comparisons such as the one with "filesystem" fail.
    while (!text.empty() && text.back() == '\0') {
        text.pop_back();
    }
    return text;
}

}  // namespace

std::vector<BlockDeviceProbe::Device> BlockDeviceProbe::devices() {
    std::vector<Device> list;
    const UniqueDir dir(::opendir(kSysClassBlock));
    if (!dir) {
        return list;
    }
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string name = entry->d_name;
        if (name.empty() || name.front() == '.' || list.size() >= kMaxDevices) {
            continue;
        }
        const std::string folder = std::string(kSysClassBlock) + "/" + name;
        const auto dev = firstLine(folder + "/dev");
        unsigned major = 0;
        unsigned minor = 0;
        // The file reads like "8:1". An entry without both numbers is left out, since probe()
        // could not verify it.
        if (!dev || std::sscanf(dev->c_str(), "%u:%u", &major, &minor) != 2) {
            continue;
        }
        const auto size = firstLine(folder + "/size");
        Device device;
        device.name = name;
        device.devno = makedev(major, minor);
        // The size is compared as text; a missing or empty file also counts as no media.
        device.hasMedia = size && !size->empty() && *size != "0";
        device.mediaName = mediaName(folder);
        list.push_back(std::move(device));
    }
    return list;
}

std::optional<BlockDeviceProbe::Contents> BlockDeviceProbe::probe(const std::string& name,
                                                                  dev_t devno) {
    // A slash would lead the path out of /dev's top level.
    if (name.empty() || name.find('/') != std::string::npos) {
        return std::nullopt;
    }
    const std::string node = "/dev/" + name;
    // O_NONBLOCK keeps the open from waiting on the device, and O_NOFOLLOW rejects a node that is
    // a symlink.
    const UniqueFd fd(::open(node.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        return std::nullopt;
    }
    struct stat st {};
    std::optional<Contents> contents;
    // The check is made on the open descriptor, so it concerns the very device that is read below,
    // even if the name was given to another one since it was listed.
    if (::fstat(fd.get(), &st) == 0 && S_ISBLK(st.st_mode) && st.st_rdev == devno) {
        std::unique_ptr<blkid_struct_probe, ProbeDeleter> probe(blkid_new_probe());
        // Offset 0 and size 0 select the whole device. The descriptor stays with fd, which
        // outlives the probe.
        if (probe && blkid_probe_set_device(probe.get(), fd.get(), 0, 0) == 0) {
            blkid_probe_enable_superblocks(probe.get(), 1);
            blkid_probe_set_superblocks_flags(
                probe.get(), BLKID_SUBLKS_UUID | BLKID_SUBLKS_TYPE | BLKID_SUBLKS_USAGE);
            // Only 0 means one clear result; nothing found, conflicting signatures and read errors
            // give other values and leave contents empty.
            if (blkid_do_safeprobe(probe.get()) == 0) {
                Contents found;
                // Swap space or an encrypted container is still returned, with its type but
                // fileSystem false.
                found.fileSystem = lookup(probe.get(), "USAGE") == "filesystem";
                found.uuid = lookup(probe.get(), "UUID");
                found.type = lookup(probe.get(), "TYPE");
                contents = std::move(found);
            }
        }
    }
    return contents;
}
