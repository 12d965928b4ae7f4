#include "files/DTCopyEngine.h"

#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "files/DTExtendedAttributes.h"
#include "files/DTFileDataCopy.h"
#include "files/DTTemporaries.h"
#include "files/DTTreeRemover.h"
#include "platform/base/UniqueFd.h"
#include "platform/loop/RunLoop.h"

namespace {

// How long one slice of timer work may run before the loop gets its turn again.
constexpr auto kSliceBudget = std::chrono::milliseconds(10);
constexpr int kDirectoryOpenFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// O_NONBLOCK keeps an object swapped for a fifo since it was looked at from blocking us.
constexpr int kFileOpenFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
// Created private; the source's mode is given once the contents are in place.
constexpr mode_t kCreationMode = 0700;
constexpr mode_t kFileCreationMode = 0600;
constexpr mode_t kSetIdBits = S_ISUID | S_ISGID;
constexpr int kTemporaryNameAttempts = 16;

using Fd = UniqueFd;

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

std::string childPath(const std::string& parent, const char* name) {
    std::string path;
    path.reserve(parent.size() + 1 + std::char_traits<char>::length(name));
    path.append(parent).append(1, '/').append(name);
    return path;
}

bool isDotOrDotDot(const char* name) {
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

bool isSpecial(mode_t mode) {
    return S_ISCHR(mode) || S_ISBLK(mode) || S_ISFIFO(mode) || S_ISSOCK(mode);
}

bool isSpecialType(unsigned char type) {
    return type == DT_CHR || type == DT_BLK || type == DT_FIFO || type == DT_SOCK;
}

// Reading the source should not touch its access times (which would differ from those
// already read for copying); only the owner or root may ask for that.
int noAtime() {
    static const int flag = ::geteuid() == 0 ? O_NOATIME : 0;
    return flag;
}

// Opens a directory for reading its entries; nothing (with errno set) on failure.
DirPtr openDirectory(int parent, const char* name) {
    Fd fd(::openat(parent, name, kDirectoryOpenFlags | noAtime()));
    if (fd.get() < 0) {
        return nullptr;
    }
    DIR* dir = ::fdopendir(fd.get());
    if (dir == nullptr) {
        return nullptr;
    }
    fd.release();
    return DirPtr(dir);
}

// The process's file creation mask, from /proc (reading it with umask() would change it for
// every thread for a moment); nothing when it cannot be read.
std::optional<mode_t> currentUmask() {
    Fd fd(::open("/proc/self/status", O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        return std::nullopt;
    }
    char text[4096];
    const ssize_t length = ::read(fd.get(), text, sizeof text - 1);
    if (length <= 0) {
        return std::nullopt;
    }
    text[length] = '\0';
    const char* line = std::strstr(text, "\nUmask:");
    if (line == nullptr) {
        return std::nullopt;
    }
    char* end = nullptr;
    const unsigned long mask = std::strtoul(line + 7, &end, 8);
    if (end == line + 7 || mask > 0777) {
        return std::nullopt;
    }
    return static_cast<mode_t>(mask);
}

std::array<timespec, 2> timesOf(const struct stat& info) {
    return {info.st_atim, info.st_mtim};
}

// Whether the directory open at folder is the object described by source or lies below it.
// Fills *errnum when the folder's ancestors cannot be read.
bool isInside(int folder, const struct stat& source, int* errnum) {
    Fd current(::fcntl(folder, F_DUPFD_CLOEXEC, 0));
    for (;;) {
        struct stat info {};
        if (current.get() < 0 || ::fstat(current.get(), &info) != 0) {
            *errnum = errno;
            return false;
        }
        if (info.st_dev == source.st_dev && info.st_ino == source.st_ino) {
            return true;
        }
        Fd parent(::openat(current.get(), "..", kDirectoryOpenFlags));
        struct stat parentInfo {};
        if (parent.get() < 0 || ::fstat(parent.get(), &parentInfo) != 0) {
            *errnum = errno;
            return false;
        }
        if (parentInfo.st_dev == info.st_dev && parentInfo.st_ino == info.st_ino) {
            return false;  // the root
        }
        current = std::move(parent);
    }
}

bool ownershipRefused(int result) {
    return result != 0 && (errno == EPERM || errno == EINVAL) && ::geteuid() != 0;
}

// Opens the folder at relative (from folder) one component at a time, following no link;
// fills *name with the last component. -1 with errno set on failure.
int openParentNoFollow(int folder, const std::string& relative, std::string* name) {
    Fd current(::fcntl(folder, F_DUPFD_CLOEXEC, 0));
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = relative.find('/', start);
        if (slash == std::string::npos) {
            *name = relative.substr(start);
            return current.release();
        }
        const std::string component = relative.substr(start, slash - start);
        Fd next(::openat(current.get(), component.c_str(),
                         O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (next.get() < 0) {
            return -1;
        }
        current = std::move(next);
        start = slash + 1;
    }
}

}  // namespace

// Entries of a directory read ahead, in inode order: objects made in that order cost the
// file system less (ext4 measures some 14% less kernel time than in the order readdir gives),
// and the source is read in the order it lies on disk, as cp and fts do. At most
// kEntryBatch at a time, so that memory stays bounded whatever the directory holds.
class EntryBatch {
  public:
    struct Entry {
        ino_t inode;
        std::uint32_t nameOffset;
        unsigned char type;
    };
    static constexpr std::size_t kEntryBatch = 4096;

    // Reads the next batch from dir; false with errno set on a read error. Empty at the end.
    bool refill(DIR* dir) {
        entries_.clear();
        names_.clear();
        next_ = 0;
        while (entries_.size() < kEntryBatch) {
            errno = 0;
            const dirent* entry = ::readdir(dir);
            if (entry == nullptr) {
                if (errno != 0) {
                    return false;
                }
                break;
            }
            if (isDotOrDotDot(entry->d_name)) {
                continue;
            }
            entries_.push_back(
                {entry->d_ino, static_cast<std::uint32_t>(names_.size()), entry->d_type});
            names_.append(entry->d_name).push_back('\0');
        }
        std::sort(entries_.begin(), entries_.end(),
                  [](const Entry& a, const Entry& b) { return a.inode < b.inode; });
        return true;
    }
    bool done() const { return next_ == entries_.size(); }
    bool empty() const { return entries_.empty(); }
    // The next entry's name and type.
    std::pair<const char*, unsigned char> take() {
        const Entry& entry = entries_[next_++];
        return {names_.data() + entry.nameOffset, entry.type};
    }

  private:
    std::vector<Entry> entries_;
    std::string names_;
    std::size_t next_ = 0;
};

// A directory being read. While preflighting only the source side is open.
struct DTCopyEngine::Frame {
    DirPtr source;
    Fd destination;
    struct stat info {};
    std::string path;
    std::string relative;  // the copy's path from the top directory ("" for the top)
    EntryBatch batch;
    bool readAll = false;
};

// A regular file being written. Inside a tree it has its name from the start (the tree is
// private and not in place yet); the file a copy starts from is unnamed, or has a temporary
// name that going away removes, until it is placed.
struct DTCopyEngine::FileInProgress {
    FileInProgress() = default;
    FileInProgress(const FileInProgress&) = delete;
    FileInProgress& operator=(const FileInProgress&) = delete;
    ~FileInProgress() {
        if (!placed && !temporaryName.empty()) {
            ::unlinkat(folder, temporaryName.c_str(), 0);
        }
    }

    Fd source;
    Fd destination;
    int folder = -1;  // the destination folder, owned by the engine
    std::string name;
    std::string temporaryName;  // the top-level file's where it cannot be unnamed
    struct stat info {};
    std::string path;
    std::string relative;
    bool topLevel = false;
    bool chmod = true;                   // not created with its final permissions
    std::optional<DTFileDataCopy> data;  // between source and destination
    bool placed = false;
};

std::int32_t DTCopyEngine::makeRef(std::string_view path, ItemRef* ref) {
    ItemRef made;
    made.path = std::string(path);
    if (made.path.empty()) {
        return ENOENT;
    }
    if (::lstat(made.path.c_str(), &made.info) != 0) {
        return errno;
    }
    if (ref != nullptr) {
        *ref = std::move(made);
    }
    return kStatusOK;
}

DTCopyEngine::DTCopyEngine() = default;

DTCopyEngine::~DTCopyEngine() {
    releaseAll();
}

void DTCopyEngine::schedule(RunLoop& loop) {
    loop_ = &loop;
}

void DTCopyEngine::unschedule() {
    cancel();
    loop_ = nullptr;
}

void DTCopyEngine::cancel() {
    releaseAll();
    running_ = false;
}

std::int32_t DTCopyEngine::start(const ItemRef& source, const ItemRef& destinationFolder,
                                 std::string_view name, const Options& options,
                                 StatusCallback callback,
                                 std::chrono::microseconds statusInterval) {
    if (running_) {
        return EBUSY;
    }
    if (loop_ == nullptr || !callback || name.empty() || name == "." || name == ".." ||
        name.find('/') != std::string_view::npos || name.find('\0') != std::string_view::npos) {
        return EINVAL;
    }
    Fd folder(::open(destinationFolder.path.c_str(), kDirectoryOpenFlags & ~O_NOFOLLOW));
    if (folder.get() < 0) {
        return errno;
    }
    if (S_ISDIR(source.info.st_mode)) {
        int errnum = 0;
        if (isInside(folder.get(), source.info, &errnum)) {
            return EINVAL;
        }
        if (errnum != 0) {
            return errnum;
        }
    }
    struct stat folderInfo {};
    if (::fstat(folder.get(), &folderInfo) != 0) {
        return errno;
    }
    // Last of the checks: a timer left behind would call into an engine that may be gone.
    auto timer = loop_->addTimer(std::chrono::microseconds(0), [this](Timer&) { slice(); });
    if (!timer->isValid()) {
        return ENOMEM;
    }
    // New objects get the process's owner and group, unless the folder hands its group down.
    newOwnerKnown_ = (folderInfo.st_mode & S_ISGID) == 0;
    uid_ = ::geteuid();
    gid_ = ::getegid();
    umask_ = currentUmask();
    // Objects made in a folder with a default ACL inherit it; a trusted copy carries the
    // source's ACLs instead, as cp -a does. An untrusted one never carries the source's, and
    // keeps what root's folder hands down.
    removeInheritedAcls_ =
        options.trustedSource &&
        ::fgetxattr(folder.get(), DTExtendedAttributes::kDefaultAcl, nullptr, 0) >= 0;

    releaseAll();
    placedLock_.reset();
    timer_ = std::move(timer);
    options_ = options;
    source_ = source;
    name_ = std::string(name);
    destinationFolderFd_ = folder.release();
    callback_ = std::move(callback);
    interval_ = statusInterval;
    lastStatus_ = std::chrono::steady_clock::now();
    status_ = Status{Stage::Preflighting, source_.path, 0, 0, kStatusOK};
    preflighting_ = true;
    topDone_ = false;
    unnamedFiles_ = true;
    running_ = true;
    return kStatusOK;
}

void DTCopyEngine::slice() {
    const auto sliceEnd = std::chrono::steady_clock::now() + kSliceBudget;
    while (running_) {
        const auto now = std::chrono::steady_clock::now();
        if (now - lastStatus_ >= interval_) {
            emit(preflighting_ ? Stage::Preflighting : Stage::Running);
            if (!running_) {
                return;
            }
        }
        if (!step() || now >= sliceEnd) {
            return;
        }
    }
}

// One unit of work; false once the copy has ended (completed or failed).
bool DTCopyEngine::step() {
    return preflighting_ ? preflightStep() : copyStep();
}

bool DTCopyEngine::preflightStep() {
    if (!topDone_) {
        topDone_ = true;
        if (!options_.trustedSource && isSpecial(source_.info.st_mode)) {
            return fail(EPERM, source_.path);
        }
        if (S_ISDIR(source_.info.st_mode)) {
            DirPtr dir = openDirectory(AT_FDCWD, source_.path.c_str());
            if (!dir) {
                return fail(errno, source_.path);
            }
            stack_.push_back(
                Frame{std::move(dir), Fd(), source_.info, source_.path, {}, {}, false});
        } else if (S_ISREG(source_.info.st_mode)) {
            status_.totalBytes = static_cast<std::uint64_t>(source_.info.st_size);
        }
    } else if (!stack_.empty()) {
        Frame& frame = stack_.back();
        errno = 0;
        const dirent* entry = ::readdir(frame.source.get());
        if (entry == nullptr) {
            if (errno != 0) {
                return fail(errno, frame.path);
            }
            stack_.pop_back();
        } else if (!isDotOrDotDot(entry->d_name) &&
                   !preflightEntry(::dirfd(frame.source.get()), entry->d_name, entry->d_type,
                                   frame.path)) {
            return false;
        }
    }
    if (stack_.empty()) {
        preflighting_ = false;
        topDone_ = false;
    }
    return true;
}

// Counts one entry of the directory open at folder (whose path is base); descends into
// directories. False once the copy has failed.
bool DTCopyEngine::preflightEntry(int folder, const char* name, unsigned char type,
                                  const std::string& base) {
    struct stat info {};
    if (type == DT_REG || type == DT_UNKNOWN) {
        if (::fstatat(folder, name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
            return fail(errno, childPath(base, name));
        }
        if (S_ISREG(info.st_mode)) {
            status_.totalBytes += static_cast<std::uint64_t>(info.st_size);
        }
        type = S_ISDIR(info.st_mode) ? DT_DIR : isSpecial(info.st_mode) ? DT_FIFO : DT_UNKNOWN;
    }
    // Refused before anything is copied, so that a refused source leaves nothing behind.
    if (!options_.trustedSource && isSpecialType(type)) {
        return fail(EPERM, childPath(base, name));
    }
    if (type == DT_DIR) {
        std::string path = childPath(base, name);
        if (stack_.size() > kMaxDepth) {
            return fail(ENAMETOOLONG, path);
        }
        DirPtr dir = openDirectory(folder, name);
        if (!dir) {
            return fail(errno, path);
        }
        stack_.push_back(Frame{std::move(dir), Fd(), {}, std::move(path), {}, {}, false});
    }
    return true;
}

bool DTCopyEngine::copyStep() {
    if (file_) {
        return continueFile();
    }
    if (!topDone_) {
        topDone_ = true;
        // What copies that died left in this folder goes before this one adds its own.
        DTTemporaries::sweep(destinationFolderFd_);
        return copyObject(AT_FDCWD, destinationFolderFd_, nullptr, source_.path, {}, source_.info);
    }
    if (stack_.empty()) {
        finish();
        return false;
    }
    Frame& frame = stack_.back();
    if (frame.batch.done()) {
        if (frame.readAll) {
            return popDirectory();
        }
        if (!frame.batch.refill(frame.source.get())) {
            return fail(errno, frame.path);
        }
        frame.readAll = frame.batch.empty();
        return true;
    }
    const auto [name, type] = frame.batch.take();
    return copyEntry(frame, name, type);
}

bool DTCopyEngine::copyEntry(Frame& parent, const char* name, unsigned char type) {
    const int srcParent = ::dirfd(parent.source.get());
    const int dstParent = parent.destination.get();
    std::string path = childPath(parent.path, name);
    // Only directories and files with other links need their place in the copy.
    const auto relative = [&parent, name] {
        return parent.relative.empty() ? std::string(name) : childPath(parent.relative, name);
    };
    struct stat info {};
    if (type == DT_REG) {
        // Opening first saves a lookup: the descriptor gives the status record.
        Fd fd(::openat(srcParent, name, kFileOpenFlags | noAtime()));
        if (fd.get() < 0 && errno != ELOOP) {
            return fail(errno, path);
        }
        if (fd.get() >= 0) {
            if (::fstat(fd.get(), &info) != 0) {
                return fail(errno, path);
            }
            if (S_ISREG(info.st_mode)) {
                return beginFile(fd.release(), dstParent, name, path,
                                 info.st_nlink > 1 ? relative() : std::string(), info, false);
            }
        }
    }
    if (::fstatat(srcParent, name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
        return fail(errno, path);
    }
    return copyObject(srcParent, dstParent, name, path, relative(), info);
}

// Copies one object found at srcParent/name (or at path itself when name is null, for the
// object the copy starts from) to dstParent under its own name.
bool DTCopyEngine::copyObject(int srcParent, int dstParent, const char* name,
                              const std::string& path, const std::string& relative,
                              const struct stat& info) {
    const bool topLevel = name == nullptr;
    const char* srcName = topLevel ? path.c_str() : name;
    const char* dstName = topLevel ? name_.c_str() : name;
    status_.currentItem = path;
    struct stat existing {};
    if (topLevel && ::fstatat(dstParent, dstName, &existing, AT_SYMLINK_NOFOLLOW) == 0) {
        return fail(EEXIST, path);  // before copying anything that could not be placed
    }
    if (S_ISDIR(info.st_mode)) {
        return pushDirectory(srcParent, dstParent, srcName, dstName, path, relative, info,
                             topLevel);
    }
    if (S_ISREG(info.st_mode)) {
        Fd fd(::openat(srcParent, srcName, kFileOpenFlags | noAtime()));
        struct stat opened {};
        if (fd.get() < 0 || ::fstat(fd.get(), &opened) != 0) {
            return fail(errno, path);
        }
        if (!S_ISREG(opened.st_mode)) {
            return fail(EINVAL, path);  // replaced while we looked
        }
        return beginFile(fd.release(), dstParent, dstName, path, relative, opened, topLevel);
    }
    if (S_ISLNK(info.st_mode)) {
        return copySymlink(srcParent, dstParent, srcName, dstName, path, info);
    }
    if (!options_.trustedSource) {
        return fail(EPERM, path);  // made since the preflight looked
    }
    return copySpecial(dstParent, dstName, path, info);
}

bool DTCopyEngine::copySymlink(int srcParent, int dstParent, const char* srcName,
                               const char* dstName, const std::string& path,
                               const struct stat& info) {
    std::vector<char> target(static_cast<std::size_t>(std::max<off_t>(info.st_size, 0)) + 2);
    const ssize_t length = ::readlinkat(srcParent, srcName, target.data(), target.size());
    if (length < 0) {
        return fail(errno, path);
    }
    if (static_cast<std::size_t>(length) >= target.size()) {
        return fail(ENAMETOOLONG, path);  // the link grew since it was looked at
    }
    target[static_cast<std::size_t>(length)] = '\0';
    const auto times = timesOf(info);
    if (::symlinkat(target.data(), dstParent, dstName) != 0) {
        return fail(errno, path);
    }
    if (needsChown(info)) {
        const int result =
            ::fchownat(dstParent, dstName, ownerFor(info), groupFor(info), AT_SYMLINK_NOFOLLOW);
        if (result != 0 && !ownershipRefused(result)) {
            return fail(errno, path);
        }
    }
    if (::utimensat(dstParent, dstName, times.data(), AT_SYMLINK_NOFOLLOW) != 0) {
        return fail(errno, path);
    }
    return true;
}

// Fifos, sockets and device nodes, from a trusted source only.
bool DTCopyEngine::copySpecial(int dstParent, const char* dstName, const std::string& path,
                               const struct stat& info) {
    const auto times = timesOf(info);
    if (::mknodat(dstParent, dstName, (info.st_mode & S_IFMT) | kCreationMode, info.st_rdev) != 0) {
        return fail(errno, path);
    }
    const int owned =
        ::fchownat(dstParent, dstName, ownerFor(info), groupFor(info), AT_SYMLINK_NOFOLLOW);
    if ((owned != 0 && !ownershipRefused(owned)) ||
        ::fchmodat(dstParent, dstName, modeFor(info), 0) != 0 ||
        ::utimensat(dstParent, dstName, times.data(), AT_SYMLINK_NOFOLLOW) != 0) {
        return fail(errno, path);
    }
    return true;
}

// Links name in dstParent to the copy already made of another link of the same file.
bool DTCopyEngine::linkToEarlierCopy(int dstParent, const char* name, const std::string& path,
                                     const struct stat& info) {
    const auto it = linkedFiles_.find({info.st_dev, info.st_ino});
    // The copy's folders may have their final modes by now: follow no link on the way.
    std::string last;
    Fd folder(openParentNoFollow(stack_.front().destination.get(), it->second.relativePath, &last));
    if (folder.get() < 0 || ::linkat(folder.get(), last.c_str(), dstParent, name, 0) != 0) {
        return fail(errno, path);
    }
    status_.completedBytes += static_cast<std::uint64_t>(std::max<off_t>(info.st_size, 0));
    if (--it->second.linksLeft == 0) {
        linkedFiles_.erase(it);
    }
    return true;
}

bool DTCopyEngine::beginFile(int srcFd, int dstParent, const char* name, const std::string& path,
                             const std::string& relative, const struct stat& info, bool topLevel) {
    Fd source(srcFd);
    if (!topLevel && info.st_nlink > 1 && linkedFiles_.count({info.st_dev, info.st_ino}) != 0) {
        return linkToEarlierCopy(dstParent, name, path, info);
    }
    // Until its owner is given, a file is created private; with the right owner from the
    // start it is created with its own permissions, and needs no further change when the
    // creation mask leaves them whole. Nobody can open it meanwhile: it has no name yet, or
    // lies in a tree that is private until it is complete.
    const bool chown = needsChown(info);
    const mode_t mode = modeFor(info);
    const mode_t creation = chown ? kFileCreationMode : (mode & 0777);
    const bool chmod = chown || (mode & 07000) != 0 || !umask_ || (creation & *umask_) != 0;
    std::string temporaryName;
    Fd destination(topLevel
                       ? openUnfinished(dstParent, name, creation, &temporaryName)
                       : ::openat(dstParent, name,
                                  O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, creation));
    if (destination.get() < 0) {
        return fail(errno, path);
    }
    if (topLevel && holdLockWhenPlaced_) {
        (void)DTTemporaries::lock(destination.get());
    }
    status_.currentItem = path;
    file_.reset(new FileInProgress{});
    FileInProgress& file = *file_;
    file.source = std::move(source);
    file.destination = std::move(destination);
    file.folder = dstParent;
    file.name = name;
    file.temporaryName = std::move(temporaryName);
    file.info = info;
    file.path = path;
    file.relative = relative;
    file.topLevel = topLevel;
    file.chmod = chmod;
    file.data.emplace(file.source.get(), file.destination.get(), info.st_size, info.st_blocks,
                      useCopyFileRange_);
    return continueFile();
}

// The file a copy starts from, not yet under name in dstParent: unnamed, or else under a
// temporary name (set in *temporaryName) held locked until it is renamed. -1 with errno set
// on failure.
int DTCopyEngine::openUnfinished(int dstParent, const char* name, mode_t mode,
                                 std::string* temporaryName) {
    if (unnamedFiles_ && useUnnamedFiles_) {
        const int fd = ::openat(dstParent, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
        if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) {
            return fd;
        }
        unnamedFiles_ = false;  // the file system has none
    }
    const DTTemporaries::Making making(dstParent);
    for (int attempt = 0; attempt < kTemporaryNameAttempts; ++attempt) {
        *temporaryName = DTTemporaries::makeName(name);
        const int fd = ::openat(dstParent, temporaryName->c_str(),
                                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0) {
            (void)DTTemporaries::lock(fd);  // in use: no sweep removes it
            return fd;
        }
        if (errno != EEXIST) {
            break;
        }
    }
    temporaryName->clear();
    return -1;
}

bool DTCopyEngine::continueFile() {
    FileInProgress& file = *file_;
    if (!file.data->done()) {
        std::uint64_t advanced = 0;
        const int errnum = file.data->step(buffer_, &advanced);
        status_.completedBytes += advanced;
        if (errnum != 0) {
            return fail(errnum, file.path);
        }
        if (!file.data->done()) {
            return true;  // the rest in a later step
        }
    }
    return finishFile();
}

// The data is in: give the file its metadata and, if it is the copy's own object, its name.
bool DTCopyEngine::finishFile() {
    FileInProgress& file = *file_;
    const int fd = file.destination.get();
    if (const int errnum = giveMetadata(file.source.get(), fd, file.info, false, file.chmod);
        errnum != 0) {
        return fail(errnum, file.path);
    }
    if (file.topLevel) {
        int placed = 0;
        if (file.temporaryName.empty()) {
            placed = ::linkat(fd, "", file.folder, file.name.c_str(), AT_EMPTY_PATH);
            if (placed != 0 && errno == ENOENT) {
                // Without CAP_DAC_READ_SEARCH only the descriptor's name in /proc will do.
                char self[32];
                std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
                placed =
                    ::linkat(AT_FDCWD, self, file.folder, file.name.c_str(), AT_SYMLINK_FOLLOW);
            }
        } else {
            placed = ::renameat2(file.folder, file.temporaryName.c_str(), file.folder,
                                 file.name.c_str(), RENAME_NOREPLACE);
            if (placed != 0 && errno == EINVAL) {
                // No RENAME_NOREPLACE here; a link never replaces either.
                placed = ::linkat(file.folder, file.temporaryName.c_str(), file.folder,
                                  file.name.c_str(), 0);
                if (placed == 0) {
                    ::unlinkat(file.folder, file.temporaryName.c_str(), 0);
                }
            }
        }
        if (placed != 0) {
            return fail(errno, file.path);
        }
        file.placed = true;
        if (holdLockWhenPlaced_) {
            placedLock_ = UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, 0));  // shares the lock
        }
    }
    if (::close(file.destination.release()) != 0) {
        // Data that may not have reached the file (a network file system) is no copy.
        const int errnum = errno;
        if (file.topLevel) {
            ::unlinkat(file.folder, file.name.c_str(), 0);
        }
        return fail(errnum, file.path);
    }
    if (!file.topLevel && file.info.st_nlink > 1) {
        linkedFiles_.emplace(std::pair(file.info.st_dev, file.info.st_ino),
                             LinkedFile{file.relative, file.info.st_nlink - 1});
    }
    file_.reset();
    return true;
}

// A directory of the copy, created private. The copy's own top directory is made under a
// temporary name, locked until it is renamed into place whole.
bool DTCopyEngine::pushDirectory(int srcParent, int dstParent, const char* srcName,
                                 const char* dstName, const std::string& path,
                                 const std::string& relative, const struct stat& info,
                                 bool topLevel) {
    if (stack_.size() > kMaxDepth) {  // deepened since it was counted
        return fail(ENAMETOOLONG, path);
    }
    DirPtr source = openDirectory(srcParent, srcName);
    if (!source) {
        return fail(errno, path);
    }
    std::string made = dstName;
    std::optional<DTTemporaries::Making> making;
    if (topLevel) {
        making.emplace(dstParent);
        int result = -1;
        for (int attempt = 0; attempt < kTemporaryNameAttempts && result != 0; ++attempt) {
            made = DTTemporaries::makeName(dstName);
            result = ::mkdirat(dstParent, made.c_str(), kCreationMode);
            if (result != 0 && errno != EEXIST) {
                break;
            }
        }
        if (result != 0) {
            return fail(errno, path);
        }
        topTemporaryName_ = made;  // removed with all it holds unless it is placed
    } else if (::mkdirat(dstParent, dstName, kCreationMode) != 0) {
        return fail(errno, path);
    }
    Fd destination(::openat(dstParent, made.c_str(), kDirectoryOpenFlags));
    if (destination.get() < 0) {
        return fail(errno, path);
    }
    if (topLevel) {
        (void)DTTemporaries::lock(destination.get());  // in use: no sweep removes it
        making.reset();
    }
    stack_.push_back(
        Frame{std::move(source), std::move(destination), info, path, relative, {}, false});
    return true;
}

// The directory's contents are in place: give it its owner, mode, attributes and times; the
// top one then takes its name.
bool DTCopyEngine::popDirectory() {
    Frame& frame = stack_.back();
    const int errnum =
        giveMetadata(::dirfd(frame.source.get()), frame.destination.get(), frame.info, true, true);
    if (errnum != 0) {
        return fail(errnum, frame.path);
    }
    if (stack_.size() == 1 && !topTemporaryName_.empty()) {
        const char* temporary = topTemporaryName_.c_str();
        int placed = ::renameat2(destinationFolderFd_, temporary, destinationFolderFd_,
                                 name_.c_str(), RENAME_NOREPLACE);
        if (placed != 0 && errno == EINVAL) {
            // No RENAME_NOREPLACE here: a rename would replace an empty folder.
            struct stat existing {};
            if (::fstatat(destinationFolderFd_, name_.c_str(), &existing, AT_SYMLINK_NOFOLLOW) ==
                0) {
                errno = EEXIST;
            } else {
                placed = ::renameat(destinationFolderFd_, temporary, destinationFolderFd_,
                                    name_.c_str());
            }
        }
        if (placed != 0) {
            return fail(errno, frame.path);
        }
        topTemporaryName_.clear();
        if (holdLockWhenPlaced_) {
            placedLock_ = std::move(frame.destination);
        }
    }
    stack_.pop_back();  // closing the top one ends its lock, now that it has its name
    return true;
}

// Owner and group, then mode (a change of owner clears set-id bits), then extended
// attributes (a change of owner drops file capabilities), then times. 0 or an errno.
int DTCopyEngine::giveMetadata(int source, int destination, const struct stat& info, bool directory,
                               bool chmod) {
    if (needsChown(info)) {
        const int result = ::fchown(destination, ownerFor(info), groupFor(info));
        if (result != 0 && !ownershipRefused(result)) {
            return errno;
        }
    }
    if (chmod && ::fchmod(destination, modeFor(info)) != 0) {
        return errno;
    }
    if (const int errnum = DTExtendedAttributes::copy(source, destination, options_.trustedSource,
                                                      removeInheritedAcls_, directory);
        errnum != 0) {
        return errnum;
    }
    const auto times = timesOf(info);
    if (::futimens(destination, times.data()) != 0) {
        return errno;
    }
    return 0;
}

uid_t DTCopyEngine::ownerFor(const struct stat& info) const {
    return options_.trustedSource ? info.st_uid : options_.owner;
}

gid_t DTCopyEngine::groupFor(const struct stat& info) const {
    return options_.trustedSource ? info.st_gid : options_.group;
}

mode_t DTCopyEngine::modeFor(const struct stat& info) const {
    const mode_t mode = info.st_mode & 07777;
    return options_.trustedSource ? mode : mode & ~kSetIdBits;
}

bool DTCopyEngine::needsChown(const struct stat& info) const {
    return !newOwnerKnown_ || ownerFor(info) != uid_ || groupFor(info) != gid_;
}

bool DTCopyEngine::fail(int errnum, std::string path) {
    // path is this call's own: what it was taken from goes with the state released below.
    const Stage stage = preflighting_ ? Stage::Preflighting : Stage::Running;
    releaseAll();
    running_ = false;
    status_.statusCode = errnum;
    status_.currentItem = std::move(path);
    status_.stage = stage;
    const Status last = status_;
    const StatusCallback callback = std::move(callback_);
    callback(*this, last);
    return false;
}

void DTCopyEngine::emit(Stage stage) {
    lastStatus_ = std::chrono::steady_clock::now();
    status_.stage = stage;
    const Status snapshot = status_;
    const StatusCallback callback = callback_;  // the callback may start another copy
    callback(*this, snapshot);
}

void DTCopyEngine::finish() {
    releaseAll();
    running_ = false;
    status_.stage = Stage::Complete;
    status_.currentItem.reset();
    const Status last = status_;
    const StatusCallback callback = std::move(callback_);
    callback(*this, last);
}

void DTCopyEngine::releaseAll() {
    if (timer_) {
        timer_->invalidate();
        timer_.reset();
    }
    file_.reset();  // first: it may need its folder, below, to remove its temporary
    stack_.clear();
    linkedFiles_.clear();
    if (!topTemporaryName_.empty()) {
        // A tree that did not get its name goes whole: nothing half-copied is left.
        DTTreeRemover::removeEntry(destinationFolderFd_, topTemporaryName_, topTemporaryName_);
        topTemporaryName_.clear();
    }
    if (destinationFolderFd_ >= 0) {
        ::close(std::exchange(destinationFolderFd_, -1));
    }
}
