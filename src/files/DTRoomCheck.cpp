#include "files/DTRoomCheck.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <limits>
#include <map>

#include "fsenum/DTPathEnumerator.h"

namespace {

constexpr std::int64_t kWalk =
    DTPathEnumeratorFlagFiles | DTPathEnumeratorFlagDirectories | DTPathEnumeratorFlagSameDevice;
constexpr std::uint64_t kDefaultBlock = 4096;
// Links up to this long live in the inode itself on the common file systems.
constexpr off_t kInlineLinkBytes = 60;

std::uint64_t blocksOf(off_t size, std::uint64_t block) {
    const auto bytes = static_cast<std::uint64_t>(size < 0 ? 0 : size);
    return (bytes + block - 1) / block * block;
}

std::string parentOf(std::string path) {
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The file system a new object at destination would land on: that of the nearest existing
// folder above it.
struct Target {
    dev_t device = 0;
    struct statvfs room {};
};
std::optional<Target> targetOf(const std::string& destination) {
    std::string folder = parentOf(destination);
    for (int level = 0; level < 4096; ++level) {
        struct stat info {};
        Target target;
        if (::stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
            ::statvfs(folder.c_str(), &target.room) == 0) {
            target.device = info.st_dev;
            return target;
        }
        if (folder == "/" || folder == ".") {
            return std::nullopt;
        }
        folder = parentOf(folder);
    }
    return std::nullopt;
}

std::uint64_t withMargin(std::uint64_t need, std::uint64_t extra) {
    const std::uint64_t margin = need / 100 * DTRoomCheck::kMarginPercent + extra;
    return need > std::numeric_limits<std::uint64_t>::max() - margin
               ? std::numeric_limits<std::uint64_t>::max()
               : need + margin;
}

}  // namespace

DTRoomCheck::Need DTRoomCheck::needOf(const std::string& source, std::uint64_t blockSize) {
    const std::uint64_t block = blockSize == 0 ? kDefaultBlock : blockSize;
    Need need;
    DTPathEnumerator::enumeratePath(
        source, kWalk, std::numeric_limits<std::int64_t>::max(), nullptr,
        [&](const std::string&, DTPathEnumerator& walk) -> std::optional<Error> {
            need.inodes += 1;
            const struct stat* info = walk.currentObjectInfo();
            if (info == nullptr) {
                return std::nullopt;
            }
            if (S_ISREG(info->st_mode)) {
                need.bytes += blocksOf(info->st_size, block);
            } else if (S_ISDIR(info->st_mode) ||
                       (S_ISLNK(info->st_mode) && info->st_size >= kInlineLinkBytes)) {
                need.bytes += block;
            }
            return std::nullopt;
        });
    return need;
}

std::optional<Error> DTRoomCheck::check(const std::vector<Copy>& copies) {
    struct Total {
        std::string firstDestination;
        struct statvfs room {};
        Need need;
    };
    std::map<dev_t, Total> totals;
    for (const Copy& copy : copies) {
        const auto target = targetOf(copy.destination);
        if (!target) {
            continue;  // its copy says why it cannot be made
        }
        auto [it, added] = totals.try_emplace(target->device);
        Total& total = it->second;
        if (added) {
            total.firstDestination = copy.destination;
            total.room = target->room;
        }
        const Need need = needOf(copy.source, total.room.f_frsize);
        total.need.bytes += need.bytes;
        total.need.inodes += need.inodes;
    }
    for (const auto& [device, total] : totals) {
        const std::uint64_t unit = total.room.f_frsize == 0 ? kDefaultBlock : total.room.f_frsize;
        const std::uint64_t freeBytes =
            static_cast<std::uint64_t>(total.room.f_bavail) >
                    std::numeric_limits<std::uint64_t>::max() / unit
                ? std::numeric_limits<std::uint64_t>::max()
                : static_cast<std::uint64_t>(total.room.f_bavail) * unit;
        const bool bytesShort = withMargin(total.need.bytes, kMarginBytes) > freeBytes;
        const bool inodesShort =
            total.room.f_files != 0 && withMargin(total.need.inodes, kMarginInodes) >
                                           static_cast<std::uint64_t>(total.room.f_favail);
        if (bytesShort || inodesShort) {
            return Error::posix(ENOSPC, total.firstDestination);
        }
    }
    return std::nullopt;
}
