#include "platform/base/MountTrust.h"

#include <dirent.h>
#include <fcntl.h>
#include <libmount/libmount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "platform/base/Expected.h"
#include "platform/base/UniqueFd.h"

namespace MountTrust {
namespace {

constexpr std::array<std::string_view, 16> kNetworkTypes = {
    "nfs", "nfs4", "cifs",       "smb3",  "smbfs", "ncpfs",      "ceph",        "glusterfs",
    "9p",  "afs",  "fuse.sshfs", "sshfs", "davfs", "fuse.davfs", "fuse.davfs2", "fuse.glusterfs",
};

// Where volumes are mounted: for users by udisks, and on this platform by name.
constexpr std::array<std::string_view, 3> kVolumeFolders = {"/media", "/run/media", "/Volumes"};

// fstab options that let users mount a file system.
constexpr std::array<const char*, 4> kUserMountOptions = {"user", "users", "owner", "group"};

// sysfs folders below a block device's that may lead to what it lies on.
constexpr int kMaxLayers = 8;

struct TableDeleter {
    void operator()(libmnt_table* table) const { mnt_unref_table(table); }
};
struct IterDeleter {
    void operator()(libmnt_iter* iter) const { mnt_free_iter(iter); }
};
using Table = std::unique_ptr<libmnt_table, TableDeleter>;

std::optional<std::uint64_t> mountId(int fd) {
    struct statx stx {};
    if (::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &stx) == 0 &&
        (stx.stx_mask & STATX_MNT_ID) != 0) {
        return stx.stx_mnt_id;
    }
    // Kernels before 5.8: the descriptor's own fdinfo tells it.
    std::ifstream info("/proc/self/fdinfo/" + std::to_string(fd));
    for (std::string line; std::getline(info, line);) {
        if (line.starts_with("mnt_id:")) {
            try {
                return std::stoull(line.substr(7));
            } catch (const std::exception&) {
                return std::nullopt;
            }
        }
    }
    return std::nullopt;
}

bool isAtOrBelow(std::string_view path, std::string_view folder) {
    return path == folder ||
           (path.starts_with(folder) && path.size() > folder.size() && path[folder.size()] == '/');
}

bool isFuse(std::string_view type) {
    return type == "fuse" || type == "fuseblk" || type.starts_with("fuse.");
}

std::optional<dev_t> sourceDevice(libmnt_fs* fs) {
    const char* source = mnt_fs_get_srcpath(fs);
    struct stat st {};
    if (source == nullptr || ::stat(source, &st) != 0 || !S_ISBLK(st.st_mode)) {
        return std::nullopt;
    }
    return st.st_rdev;
}

bool fileSays(const std::string& path, char expected) {
    std::ifstream in(path);
    char c = 0;
    return in.get(c) && c == expected;
}

// The block device at sysfs folder (a /sys/dev/block/M:m link), or anything it lies on, is
// a disk image or removable media.
bool isBroughtAlong(const std::string& folder, int depth) {
    if (depth > kMaxLayers) {
        return true;  // deeper than any real stack: not judged
    }
    const std::string disk =
        ::access((folder + "/partition").c_str(), F_OK) == 0 ? folder + "/.." : folder;
    if (::access((disk + "/loop").c_str(), F_OK) == 0 || fileSays(disk + "/removable", '1')) {
        return true;
    }
    // What device-mapper and md devices are made of.
    const std::string slaves = folder + "/slaves";
    UniqueFd dir(::open(slaves.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) {
        return false;
    }
    Expected<UniqueDir> stream = openDirectoryStream(std::move(dir));
    if (!stream) {
        return true;
    }
    while (const dirent* entry = ::readdir(stream->get())) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        if (isBroughtAlong(slaves + "/" + std::string(name), depth + 1)) {
            return true;
        }
    }
    return false;
}

bool hasUserMountOption(libmnt_fs* fs) {
    for (const char* option : kUserMountOptions) {
        if (mnt_fs_get_option(fs, option, nullptr, nullptr) == 0) {
            return true;
        }
    }
    return false;
}

}  // namespace

bool isNetworkType(std::string_view fsType) {
    for (const auto type : kNetworkTypes) {
        if (fsType == type) {
            return true;
        }
    }
    return false;
}

bool followsLinks(int fd) {
    const std::optional<std::uint64_t> id = mountId(fd);
    Table mounts(mnt_new_table());
    Table fstab(mnt_new_table());
    std::unique_ptr<libmnt_iter, IterDeleter> iter(mnt_new_iter(MNT_ITER_FORWARD));
    // The kernel's table with libmount's own notes (utab: who mounted what) merged in.
    if (!id || !mounts || !fstab || !iter ||
        mnt_table_parse_mtab(mounts.get(), "/proc/self/mountinfo") != 0) {
        return false;
    }
    const bool haveFstab = mnt_table_parse_fstab(fstab.get(), nullptr) == 0;
    libmnt_fs* fs = nullptr;
    libmnt_fs* mount = nullptr;
    std::set<dev_t> systemDevices;  // the root file system's and fstab's
    std::optional<dev_t> rootDevice;
    while (mnt_table_next_fs(mounts.get(), iter.get(), &fs) == 0) {
        if (static_cast<std::uint64_t>(mnt_fs_get_id(fs)) == *id) {
            mount = fs;
        }
        const char* target = mnt_fs_get_target(fs);
        if (target == nullptr) {
            continue;
        }
        if (std::string_view(target) == "/") {
            rootDevice = mnt_fs_get_devno(fs);  // the last one mounted there is seen
        }
        if (std::string_view(target) == "/" ||
            (haveFstab &&
             mnt_table_find_target(fstab.get(), target, MNT_ITER_FORWARD) != nullptr)) {
            systemDevices.insert(mnt_fs_get_devno(fs));
        }
    }
    if (mount == nullptr) {
        return false;
    }
    // The root file system is the machine's own, however it is backed (a loop device on a
    // live system, a network on a diskless one), and so is any bind mount of it.
    if (rootDevice && mnt_fs_get_devno(mount) == *rootDevice) {
        return true;
    }
    const std::string_view type =
        mnt_fs_get_fstype(mount) != nullptr ? mnt_fs_get_fstype(mount) : "";
    const char* rawTarget = mnt_fs_get_target(mount);
    const std::string_view target = rawTarget != nullptr ? rawTarget : "";
    if (isFuse(type) || isNetworkType(type)) {
        return false;
    }
    if (const char* user = mnt_fs_get_user_options(mount);
        user != nullptr && mnt_optstr_get_option(user, "user", nullptr, nullptr) == 0) {
        return false;
    }
    if (libmnt_fs* listed =
            haveFstab ? mnt_table_find_target(fstab.get(), rawTarget, MNT_ITER_FORWARD) : nullptr;
        listed != nullptr && hasUserMountOption(listed)) {
        return false;
    }
    for (const auto folder : kVolumeFolders) {
        if (isAtOrBelow(target, folder)) {
            return false;
        }
    }
    const dev_t devno = mnt_fs_get_devno(mount);
    std::optional<dev_t> block;
    if (major(devno) != 0) {
        block = devno;
    } else {
        block = sourceDevice(mount);  // btrfs and others report an anonymous device
    }
    if (!block) {
        return true;  // memory and pseudo file systems: nothing a user brought
    }
    const std::string sysfs =
        "/sys/dev/block/" + std::to_string(major(*block)) + ":" + std::to_string(minor(*block));
    if (isBroughtAlong(sysfs, 0)) {
        return false;
    }
    return systemDevices.count(devno) != 0;
}

}  // namespace MountTrust
