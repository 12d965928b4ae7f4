/*
 * Makes two passes over a tree with a WorkGroup's workers: a walk that counts and refuses, then a
 * recursive copy into a top folder that is already open. In the copy, copyContents hands each
 * entry to copyEntry, which picks copyFile, copyFolder or, for links and special files, the rules;
 * copyFolder leads back to copyContents through copyFolderWhole. A false return says that the
 * group is stopped and unwinds the recursion, while the error itself stays in the group. Workers
 * share the rules, the hard link table, the top descriptor and Progress.
 */
#include "files/DTTreeCopy.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <utility>
#include <vector>

#include "files/DTCopyEngineParts.h"
#include "fsenum/DTTreeWalk.h"

using namespace copyengine;

namespace {

// Entries a worker holds per folder it is in: enough to read each folder in inode order,
// few enough to keep a deep tree's workers small.
constexpr std::size_t kBatch = 1024;

// The top's relative path is empty, so an entry a directly in it stays a, without a separator in
// front. Hard links are later made from such paths, looked up from top_.
std::string childRelative(const std::string& parent, const char* name) {
    return parent.empty() ? std::string(name) : childPath(parent, name);
}

}  // namespace

void DTTreeCopy::Progress::note(const std::string& path) {
    // The relaxed load spares the other calls the lock; of several workers that see the flag set,
    // the exchange lets just one through to store its path.
    if (wanted_.load(std::memory_order_relaxed) && wanted_.exchange(false)) {
        std::lock_guard lock(mutex_);
        current_ = path;
    }
}

std::string DTTreeCopy::Progress::take(const std::string& path) {
    std::lock_guard lock(mutex_);
    std::string item = current_.empty() ? path : std::move(current_);
    // A moved-from string has no promised content, and the empty test of the next call relies on
    // it.
    current_.clear();
    wanted_.store(true);
    return item;
}

// A folder of the copy whose entries are still to be made.
struct DTTreeCopy::Folder {
    // Owned here, so that a folder passed on as a task stays open after the call that opened it
    // has returned.
    UniqueDir source;
    UniqueFd destination;
    struct stat info {};
    std::string path;
    std::string relative;
    std::size_t level = 0;
};

DTTreeCopy::DTTreeCopy(const DTCopyRules& rules, DTHardLinks& links, int top, bool useCopyFileRange,
                       Progress& progress)
    : rules_(rules),
      links_(links),
      top_(top),
      useCopyFileRange_(useCopyFileRange),
      progress_(progress) {}

std::optional<Error> DTTreeCopy::survey(WorkGroup& group, const std::string& path, bool trusted,
                                        Census& census, Progress& progress) {
    const bool notRoot = ::geteuid() != 0;
    const auto visit = [&](const DTWalkObject& object) -> std::optional<Error> {
        progress.note(object.path);
        if (object.level == 0) {
            return std::nullopt;  // the top, which the engine has looked at
        }
        census.objects.fetch_add(1, std::memory_order_relaxed);
        if (object.type == S_IFDIR) {
            if (static_cast<std::size_t>(object.level) > DTCopyEngine::kMaxDepth) {
                return Error::posix(ENAMETOOLONG, object.path);
            }
            // The top is level 0 but counts as one folder, so a folder at level 3 has a nesting of
            // 4.
            const std::size_t nesting = static_cast<std::size_t>(object.level) + 1;
            std::size_t deepest = census.deepest.load(std::memory_order_relaxed);
            // A failed exchange loads the stored value into deepest. With a nesting of 4, finding
            // 3 means another try and finding 5 ends the loop, so the maximum never goes down.
            while (nesting > deepest && !census.deepest.compare_exchange_weak(
                                            deepest, nesting, std::memory_order_relaxed)) {
            }
            struct stat opened {};
            // Mode bits do not normally hold root back, so only other users are tested. The owner
            // bits must all be there: 0755 passes, 0555 sets barred, and so does a folder whose
            // status cannot be read.
            if (notRoot && (object.own < 0 || ::fstat(object.own, &opened) != 0 ||
                            (opened.st_mode & S_IRWXU) != S_IRWXU)) {
                census.barred.store(true, std::memory_order_relaxed);
            }
            return std::nullopt;
        }
        if (object.type == S_IFREG) {
            struct stat info {};
            if (::fstatat(object.folder, object.name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
                return Error::posix(errno, object.path);
            }
            if (S_ISREG(info.st_mode)) {
                census.bytes.fetch_add(static_cast<std::uint64_t>(info.st_size),
                                       std::memory_order_relaxed);
            }
            return std::nullopt;
        }
        // Refused before anything is copied, so that a refused source leaves nothing behind.
        if (!trusted && isSpecial(object.type)) {
            return Error::posix(EPERM, object.path);
        }
        return std::nullopt;
    };
    const DTTreeWalk::Options options{true, noAtime()};
    return DTTreeWalk::walk(path, DTPathEnumeratorFlagFiles | DTPathEnumeratorFlagDirectories,
                            group, visit, options);
}

std::optional<Error> DTTreeCopy::copyTop(WorkGroup& group, DIR* source, const std::string& path) {
    return group.run([&] { copyContents(group, source, top_, path, {}, 0); });
}

bool DTTreeCopy::fail(WorkGroup& group, int errnum, const std::string& path) {
    group.stop(Error::posix(errnum, path));
    return false;
}

bool DTTreeCopy::copyContents(WorkGroup& group, DIR* source, int destination,
                              const std::string& path, const std::string& relative,
                              std::size_t level) {
    DTDirectoryEntries batch(kBatch);
    for (;;) {
        if (auto error = batch.refill(source)) {
            return fail(group, static_cast<int>(error->code), path);
        }
        if (batch.empty()) {
            return true;
        }
        while (!batch.done()) {
            if (group.stopped()) {
                return false;
            }
            const auto [name, type] = batch.take();
            if (!copyEntry(group, source, destination, path, relative, level, name, type)) {
                return false;
            }
        }
    }
}

// The type from the folder is only a hint. DT_REG takes the short way through open; all else,
// DT_UNKNOWN included, is sorted by the status record.
bool DTTreeCopy::copyEntry(WorkGroup& group, DIR* source, int destination,
                           const std::string& parentPath, const std::string& parentRelative,
                           std::size_t level, const char* name, unsigned char type) {
    const int srcParent = ::dirfd(source);
    std::string path = childPath(parentPath, name);
    progress_.note(path);
    struct stat info {};
    if (type == DT_REG) {
        // Opening first saves a lookup: the descriptor gives the status record.
        UniqueFd fd(::openat(srcParent, name, kFileOpenFlags | noAtime()));
        // ELOOP says that a link has taken the file's place; it goes on to the lookup below and is
        // copied as a link.
        if (!fd && errno != ELOOP) {
            return fail(group, errno, path);
        }
        if (fd) {
            if (::fstat(fd.get(), &info) != 0) {
                return fail(group, errno, path);
            }
            if (S_ISREG(info.st_mode)) {
                return copyFile(
                    group, std::move(fd), destination, name, path,
                    info.st_nlink > 1 ? childRelative(parentRelative, name) : std::string(), info);
            }
        }
    }
    if (::fstatat(srcParent, name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
        return fail(group, errno, path);
    }
    if (S_ISDIR(info.st_mode)) {
        return copyFolder(group, srcParent, destination, name, std::move(path),
                          childRelative(parentRelative, name), level + 1, info);
    }
    if (S_ISREG(info.st_mode)) {
        UniqueFd fd(::openat(srcParent, name, kFileOpenFlags | noAtime()));
        struct stat opened {};
        if (!fd || ::fstat(fd.get(), &opened) != 0) {
            return fail(group, errno, path);
        }
        if (!S_ISREG(opened.st_mode)) {
            return fail(group, EINVAL, path);  // replaced while we looked
        }
        return copyFile(group, std::move(fd), destination, name, path,
                        childRelative(parentRelative, name), opened);
    }
    std::optional<Error> made;
    if (S_ISLNK(info.st_mode)) {
        made = rules_.copySymlink(srcParent, destination, name, name, info);
    } else if (!rules_.trusted()) {
        made = Error::posix(EPERM);  // made since the first pass looked
    } else {
        made = rules_.copySpecial(destination, name, info);
    }
    return made ? fail(group, static_cast<int>(made->code), path) : true;
}

bool DTTreeCopy::copyFolder(WorkGroup& group, int srcParent, int dstParent, const char* name,
                            std::string path, std::string relative, std::size_t level,
                            const struct stat& info) {
    if (level > DTCopyEngine::kMaxDepth) {  // deepened since it was counted
        return fail(group, ENAMETOOLONG, path);
    }
    Expected<UniqueDir> source = openDirectory(srcParent, name, noAtime());
    if (!source) {
        return fail(group, static_cast<int>(source.error().code), path);
    }
    if (::mkdirat(dstParent, name, kCreationMode) != 0) {
        return fail(group, errno, path);
    }
    UniqueFd destination(::openat(dstParent, name, kDirectoryOpenFlags));
    if (!destination) {
        return fail(group, errno, path);
    }
    Folder folder{std::move(source).value(), std::move(destination), info,
                  std::move(path),           std::move(relative),    level};
    if (group.wantsWork()) {
        // The task may run after this frame is gone, so it shares ownership of the folder. True
        // then means handed over, not copied: a later failure shows in the group alone.
        auto shared = std::make_shared<Folder>(std::move(folder));
        group.share([this, &group, shared] { copyFolderWhole(group, *shared); });
        return true;
    }
    return copyFolderWhole(group, folder);
}

// A folder's entries, then its own metadata: nothing made below its entries changes it.
bool DTTreeCopy::copyFolderWhole(WorkGroup& group, Folder& folder) {
    if (!copyContents(group, folder.source.get(), folder.destination.get(), folder.path,
                      folder.relative, folder.level)) {
        return false;
    }
    // Making entries changes the folder's times, and a mode without write permission could bar
    // them, so this comes after copyContents. Subfolders still being filled by other tasks have
    // their own descriptors and are not held up.
    if (auto error = rules_.giveMetadata(::dirfd(folder.source.get()), folder.destination.get(),
                                         folder.info, true, true)) {
        return fail(group, static_cast<int>(error->code), folder.path);
    }
    return true;
}

bool DTTreeCopy::copyFile(WorkGroup& group, UniqueFd source, int dstParent, const char* name,
                          const std::string& path, const std::string& relative,
                          const struct stat& info) {
    const bool linked = info.st_nlink > 1;
    if (linked) {
        const DTHardLinks::Claim claim = links_.claim(info, relative);
        if (claim.abandoned) {
            return false;  // its first link failed, and stopped the copy
        }
        if (!claim.first) {
            if (auto error = DTHardLinks::link(top_, claim.copyPath, dstParent, name)) {
                return fail(group, static_cast<int>(error->code), path);
            }
            // Nothing is written, yet the size counts: survey adds it once for each name. Two
            // names of a 10 MB file give 20 MB, one half copied and the other credited here.
            progress_.advance(static_cast<std::uint64_t>(std::max<off_t>(info.st_size, 0)));
            return true;
        }
    }
    const auto [mode, chmod] = rules_.creationFor(info);
    // O_EXCL refuses a name that exists, so no bytes go into a file this call did not make.
    UniqueFd destination(
        ::openat(dstParent, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!destination) {
        fail(group, errno, path);  // first, so that a later link waiting sees the stop
        // A first claim is settled on both ways out of the open, abandoned here or created below,
        // as other workers may be waiting for it.
        if (linked) {
            links_.abandoned(info);
        }
        return false;
    }
    if (linked) {
        // A link needs the inode, not its contents, so others need not wait for the data; they get
        // it, and the metadata, through the shared inode.
        links_.created(info);  // later links may be made to it from now on
    }
    thread_local std::vector<char> buffer;  // the read/write fallback's, one a worker
    DTFileDataCopy data(source.get(), destination.get(), info.st_size, info.st_blocks,
                        useCopyFileRange_);
    // Copied in steps so that a stop is noticed and progress moves within a large file; bytes
    // reported by a failing step are counted too.
    while (!data.done()) {
        if (group.stopped()) {
            return false;
        }
        std::uint64_t advanced = 0;
        const std::optional<Error> error = data.step(buffer, &advanced);
        progress_.advance(advanced);
        if (error) {
            return fail(group, static_cast<int>(error->code), path);
        }
    }
    if (auto error = rules_.giveMetadata(source.get(), destination.get(), info, false, chmod)) {
        return fail(group, static_cast<int>(error->code), path);
    }
    // Closed by hand, because a destructor has no way to report a failed close.
    if (auto error = destination.close()) {
        // Data that may not have reached the file (a network file system) is no copy.
        return fail(group, static_cast<int>(error->code), path);
    }
    return true;
}
