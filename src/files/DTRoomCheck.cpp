/*
 * Predicts from the disk's present state whether a list of deletes and copies will fit, changing
 * nothing itself. check takes the steps in order and keeps one Account per device: credit raises
 * the free figures for a delete, while needOf measures a copy's source and the result is added to
 * what is charged. The lists gone and made stand in for the changes the run would have made by
 * then, since lstat and the walks still see the tree as it was before. Both are matched as text,
 * so check strips trailing slashes first.
 */
#include "files/DTRoomCheck.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstdio>
#include <limits>
#include <map>

#include "fsenum/DTPathEnumerator.h"

namespace {

// Shared by credit and needOf, so that what a delete frees and what a copy needs are measured by
// the same kind of walk.
constexpr std::int64_t kWalk =
    DTPathEnumeratorFlagFiles | DTPathEnumeratorFlagDirectories | DTPathEnumeratorFlagSameDevice;
constexpr std::uint64_t kDefaultBlock = 4096;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
// Links up to this long live in the inode itself on the common file systems.
constexpr off_t kInlineLinkBytes = 60;
constexpr std::string_view kLocalizedDescriptionKey = "NSLocalizedDescription";

// Rounds up to whole blocks: 5000 bytes in 4096-byte blocks give 9095 / 4096 = 2 blocks, 8192
// bytes. Size 0 stays 0. The block must not be zero; needOf sees to that.
std::uint64_t blocksOf(off_t size, std::uint64_t block) {
    const auto bytes = static_cast<std::uint64_t>(size < 0 ? 0 : size);
    return (bytes + block - 1) / block * block;
}

// Stops at kMax, because a wrapped sum would make a huge need look small.
std::uint64_t plus(std::uint64_t a, std::uint64_t b) {
    return a > kMax - b ? kMax : a + b;
}

std::uint64_t times(std::uint64_t a, std::uint64_t b) {
    return b != 0 && a > kMax / b ? kMax : a * b;
}

std::string withoutTrailingSlashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    return path;
}

// "/a/b/" gives "/a", "/a" gives "/", and a bare name gives ".". The root is its own parent, so a
// loop that climbs with this must stop there itself.
std::string parentOf(std::string path) {
    path = withoutTrailingSlashes(std::move(path));
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

bool isAtOrBelow(const std::string& path, const std::string& folder) {
    if (!path.starts_with(folder)) {
        return false;
    }
    // The character after the prefix must be a slash, or "/a/bc" would count as below "/a/b". The
    // root is exempt because its only slash is already part of the prefix.
    return path.size() == folder.size() || folder == "/" || path[folder.size()] == '/';
}

bool coveredBy(const std::vector<std::string>& paths, const std::string& path) {
    for (const std::string& earlier : paths) {
        if (isAtOrBelow(path, earlier)) {
            return true;
        }
    }
    return false;
}

// One file system's running balance.
struct Account {
    std::uint64_t blockSize = kDefaultBlock;
    bool countsInodes = true;
    std::uint64_t freeBytes = 0;  // statvfs's, plus what deletes so far free
    std::uint64_t freeInodes = 0;
    DTRoomCheck::Need charged;  // what the copies so far need
};

Account accountOf(const struct statvfs& room) {
    Account account;
    account.blockSize = room.f_frsize == 0 ? kDefaultBlock : room.f_frsize;
    // A total of zero inodes is taken to mean that the file system keeps no such count; its free
    // figure is then not compared.
    account.countsInodes = room.f_files != 0;
    account.freeBytes = times(static_cast<std::uint64_t>(room.f_bavail), account.blockSize);
    account.freeInodes = static_cast<std::uint64_t>(room.f_favail);
    return account;
}

// Divides before multiplying so that the percentage cannot overflow, which drops the remainder:
// 250 inodes give 250 / 100 * 2 = 4, plus 16, so 270 are wanted. Below 100 only the fixed extra is
// added.
std::uint64_t withMargin(std::uint64_t need, std::uint64_t extra) {
    return plus(need, plus(need / 100 * DTRoomCheck::kMarginPercent, extra));
}

// The file system a new object at destination lands on: that of the nearest existing folder
// above it. Nothing when there is none.
std::optional<dev_t> deviceBelow(const std::string& destination, struct statvfs* room) {
    std::string folder = parentOf(destination);
    for (int level = 0; level < 4096; ++level) {
        struct stat info {};
        // A missing folder, a non-folder or a failed statvfs all lead one level up, so room is
        // meaningful only when a device is returned.
        if (::stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
            ::statvfs(folder.c_str(), room) == 0) {
            return info.st_dev;
        }
        if (folder == "/" || folder == ".") {
            return std::nullopt;
        }
        folder = parentOf(folder);
    }
    return std::nullopt;
}

std::string sizeText(std::uint64_t bytes) {
    char text[64];
    if (bytes >= (std::uint64_t{1} << 30)) {
        std::snprintf(text, sizeof text, "%.1f GiB", static_cast<double>(bytes) / (1 << 30));
    } else if (bytes >= (std::uint64_t{1} << 20)) {
        std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1 << 20));
    } else {
        std::snprintf(text, sizeof text, "%.1f KiB", static_cast<double>(bytes) / (1 << 10));
    }
    return text;
}

// Property-list integers travel signed.
std::int64_t toInt64(std::uint64_t value) {
    return value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? std::numeric_limits<std::int64_t>::max()
               : static_cast<std::int64_t>(value);
}

// Expects at least one amount to be non-zero; a zero one is left out of both the keys and the
// words.
Error shortOf(const std::string& destination, std::uint64_t bytes, std::uint64_t inodes) {
    Error error = Error::posix(ENOSPC, destination);
    std::string words = "No space left on device (";
    if (bytes != 0) {
        error.userInfo.emplace(DTRoomCheckMissingBytesKey, plist::Value(toInt64(bytes)));
        words += sizeText(bytes) + " more needed";
    }
    if (inodes != 0) {
        error.userInfo.emplace(DTRoomCheckMissingInodesKey, plist::Value(toInt64(inodes)));
        words += std::string(bytes != 0 ? ", and " : "") + std::to_string(inodes) +
                 " more inodes needed";
    }
    error.userInfo.emplace(kLocalizedDescriptionKey, plist::Value(words + ")"));
    return error;
}

// Keeps a delete's walk out of what an earlier step deleted already.
class SkipGone final : public DTPathEnumeratorFilter {
  public:
    // Keeps a reference, so the list must outlive the filter.
    explicit SkipGone(const std::vector<std::string>& gone) : gone_(gone) {}
    bool pathEnumerator(DTPathEnumerator&, const std::string& path, std::int64_t,
                        const struct stat&) override {
        return !coveredBy(gone_, path);
    }

  private:
    const std::vector<std::string>& gone_;
};

// Adds what deleting path frees to its file system's account, leaving out what an earlier
// step deleted (gone). A mount point frees nothing where it stands.
template <class AccountOf>
void credit(const std::string& path, const std::vector<std::string>& gone, AccountOf& accountOf) {
    struct stat info {};
    struct stat folder {};
    struct statvfs room {};
    const std::string parent = parentOf(path);
    // lstat measures a link itself, not its target. A device unlike the parent's marks a mount
    // point, and a path that is already missing has nothing to free.
    if (::lstat(path.c_str(), &info) != 0 || ::stat(parent.c_str(), &folder) != 0 ||
        info.st_dev != folder.st_dev || ::statvfs(parent.c_str(), &room) != 0) {
        return;
    }
    Account& freed = accountOf(info.st_dev, room);
    SkipGone skip(gone);
    (void)DTPathEnumerator::enumeratePath(
        path, kWalk, std::numeric_limits<std::int64_t>::max(), &skip,
        [&](const std::string& object, DTPathEnumerator& walk) -> std::optional<Error> {
            const struct stat* entry = walk.currentObjectInfo();
            // Removing one name of a file with several leaves its blocks in use. Folders are
            // exempt from the link test because their count can include their subfolders' entries.
            if (entry == nullptr || coveredBy(gone, object) ||
                (!S_ISDIR(entry->st_mode) && entry->st_nlink > 1)) {
                return std::nullopt;
            }
            // st_blocks counts 512-byte units whatever the file system's block size: 8 of them are
            // 4096 bytes.
            freed.freeBytes =
                plus(freed.freeBytes, times(static_cast<std::uint64_t>(entry->st_blocks), 512));
            freed.freeInodes = plus(freed.freeInodes, 1);
            return std::nullopt;
        });
}

}  // namespace

DTRoomCheck::Need DTRoomCheck::needOf(const std::string& source, std::uint64_t blockSize) {
    const std::uint64_t block = blockSize == 0 ? kDefaultBlock : blockSize;
    Need need;
    (void)DTPathEnumerator::enumeratePath(
        source, kWalk, std::numeric_limits<std::int64_t>::max(), nullptr,
        [&](const std::string&, DTPathEnumerator& walk) -> std::optional<Error> {
            // Counted before the information is looked at, so an object that could not be examined
            // still costs an inode.
            need.inodes += 1;
            const struct stat* info = walk.currentObjectInfo();
            if (info == nullptr) {
                return std::nullopt;
            }
            // With 4096-byte blocks, a folder and a 5000-byte file together add 4096 + 8192 =
            // 12288 bytes and two inodes. Short links and special files add only their inode.
            if (S_ISREG(info->st_mode)) {
                need.bytes = plus(need.bytes, blocksOf(info->st_size, block));
            } else if (S_ISDIR(info->st_mode) ||
                       (S_ISLNK(info->st_mode) && info->st_size >= kInlineLinkBytes)) {
                need.bytes = plus(need.bytes, block);
            }
            return std::nullopt;
        });
    return need;
}

std::optional<Error> DTRoomCheck::check(const std::vector<Step>& steps) {
    std::map<dev_t, Account> accounts;
    const auto account = [&](dev_t device, const struct statvfs& room) -> Account& {
        // try_emplace keeps an existing account, so a later statvfs result never resets a balance
        // already under way. Map references also stay valid when other devices are added.
        return accounts.try_emplace(device, accountOf(room)).first->second;
    };
    std::vector<std::string> gone;  // deleted by an earlier step
    std::vector<std::string> made;  // made by an earlier step
    for (const Step& step : steps) {
        const std::string path = withoutTrailingSlashes(step.path);
        if (step.kind == Step::Kind::Delete) {
            // credit must run before the path joins gone; otherwise its walk would find every
            // object already covered and free nothing.
            if (!coveredBy(gone, path) && !coveredBy(made, path)) {
                credit(path, gone, account);
            }
            gone.push_back(path);
            continue;
        }
        struct stat existing {};
        // lstat still finds what an earlier step is to delete, so only an object that no step has
        // removed or made blocks the copy.
        const bool inTheWay = ::lstat(path.c_str(), &existing) == 0 && !coveredBy(gone, path) &&
                              !coveredBy(made, path);
        made.push_back(path);
        struct statvfs room {};
        const auto device = deviceBelow(path, &room);
        if (inTheWay || !device) {
            continue;  // the copy fails, and says why
        }
        Account& target = account(*device, room);
        const Need need = needOf(step.source, target.blockSize);
        target.charged.bytes = plus(target.charged.bytes, need.bytes);
        target.charged.inodes = plus(target.charged.inodes, need.inodes);
        // The margin is worked out on the running total, so its fixed part counts once per file
        // system: copies of 100 MiB and 50 MiB want 150 + 3 + 1 = 154 MiB.
        const std::uint64_t bytesWanted = withMargin(target.charged.bytes, kMarginBytes);
        const std::uint64_t inodesWanted = withMargin(target.charged.inodes, kMarginInodes);
        // The comparison keeps the unsigned subtraction from wrapping; an exact fit passes.
        const std::uint64_t bytesMissing =
            bytesWanted > target.freeBytes ? bytesWanted - target.freeBytes : 0;
        const std::uint64_t inodesMissing = target.countsInodes && inodesWanted > target.freeInodes
                                                ? inodesWanted - target.freeInodes
                                                : 0;
        if (bytesMissing != 0 || inodesMissing != 0) {
            return shortOf(path, bytesMissing, inodesMissing);
        }
    }
    return std::nullopt;
}
