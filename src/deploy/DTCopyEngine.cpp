/*
 * Copies one file, link, special file or directory tree into a folder under a given name, in short
 * slices run from a run-loop timer. A first pass walks the source to add up the file sizes; a
 * second creates the objects, keeping the open directories in stack_ and a half-copied file in
 * file_ between steps. Owner, mode and times go on after an object's contents. schedule() must
 * come before start(), which reports its own refusals by return value; later results reach the
 * status callback. The state has no locks, so calls belong on the loop's thread.
 */
#include "deploy/DTCopyEngine.h"

#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "platform/RunLoop.h"

namespace {

// How long one slice of timer work may run before the loop gets its turn again.
constexpr auto kSliceBudget = std::chrono::milliseconds(10);
// The most data one step copies, so that large files are cut into slices too.
constexpr std::size_t kChunkBytes = std::size_t{8} << 20;
// One read and write round of the fallback moves at most this much, 1 MiB, which is also the size
// buffer_ gets when first needed.
constexpr std::size_t kBufferBytes = std::size_t{1} << 20;
// O_NOFOLLOW makes the open fail when a directory has been swapped for a link since it was looked
// at, so the walk does not leave the source tree that way.
constexpr int kDirectoryOpenFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// O_NONBLOCK keeps an object swapped for a fifo since it was looked at from blocking us.
constexpr int kFileOpenFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
// Created private; the source's mode is given once the contents are in place.
constexpr mode_t kCreationMode = 0700;

// Owns one descriptor, with -1 for none. Moving empties the giver, so a descriptor is closed by a
// single owner; release() hands it to something else that will close it.
class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }

    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    void reset() {
        if (fd_ >= 0) {
            ::close(std::exchange(fd_, -1));
        }
    }

  private:
    int fd_ = -1;
};

// closedir also closes the descriptor beneath the stream, so a DirPtr is the sole owner of both.
struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

// The joined path serves status and error reports. Children are opened relative to their parent's
// descriptor, so renaming a directory above them does not disturb the copy.
std::string childPath(const std::string& parent, const char* name) {
    std::string path;
    path.reserve(parent.size() + 1 + std::char_traits<char>::length(name));
    path.append(parent).append(1, '/').append(name);
    return path;
}

bool isDotOrDotDot(const char* name) {
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// Reading the source should not touch its access times (which would differ from those
// already read for copying); only the owner or root may ask for that.
int noAtime() {
    // Worked out at the first call and kept for the life of the process, so the effective user is
    // expected not to change afterwards.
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
    // The stream owns the descriptor from here on; left in fd, it would be closed a second time.
    // Before this point fdopendir may have failed, and then fd still has to close it.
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
    // The newline in the pattern ties the match to the start of a line. The pattern is 7
    // characters long, so line + 7 is where the number begins: "Umask:", a tab and "0022" read as
    // octal give 022.
    const char* line = std::strstr(text, "\nUmask:");
    if (line == nullptr) {
        return std::nullopt;
    }
    char* end = nullptr;
    const unsigned long mask = std::strtoul(line + 7, &end, 8);
    // end has not moved when there were no digits. Without a usable mask beginFile sets the mode
    // explicitly on each file.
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
    // A duplicate, because current is closed and replaced on the way up while the caller still
    // needs its own descriptor. Should duplicating fail, the check below reports that errno.
    Fd current(::fcntl(folder, F_DUPFD_CLOEXEC, 0));
    for (;;) {
        struct stat info {};
        if (current.get() < 0 || ::fstat(current.get(), &info) != 0) {
            *errnum = errno;
            return false;
        }
        // Compared by device and inode, so links and differing spellings of a path do not matter.
        // With source /a and folder /a/b/c the walk sees c, then b, then a, and answers true.
        if (info.st_dev == source.st_dev && info.st_ino == source.st_ino) {
            return true;
        }
        Fd parent(::openat(current.get(), "..", kDirectoryOpenFlags));
        struct stat parentInfo {};
        if (parent.get() < 0 || ::fstat(parent.get(), &parentInfo) != 0) {
            *errnum = errno;
            return false;
        }
        // At the root ".." leads back to the same directory, which ends the walk. This false
        // leaves *errnum untouched, so the caller must look there to tell "not inside" from "could
        // not find out".
        if (parentInfo.st_dev == info.st_dev && parentInfo.st_ino == info.st_ino) {
            return false;  // the root
        }
        current = std::move(parent);
    }
}

}  // namespace

// A directory being read. While preflighting only the source side is open.
struct DTCopyEngine::Frame {
    DirPtr source;
    Fd destination;
    // Left empty in preflighting for directories below the top. In the copy it holds the owner,
    // mode and times that popDirectory applies.
    struct stat info {};
    std::string path;
};

// A regular file whose contents are being copied. It lives across steps because a large file takes
// several, and the file offsets of the two descriptors remember how far it got.
struct DTCopyEngine::FileInProgress {
    Fd source;
    Fd destination;
    struct stat info {};
    std::string path;
    std::uint64_t remaining = 0;
    // Cleared at the first refusal by copy_file_range, after which the rest of this file goes
    // through read and write.
    bool copyFileRange = true;
    bool chown = true;
    bool chmod = true;
};

std::int32_t DTCopyEngine::makeRef(std::string_view path, ItemRef* ref) {
    ItemRef made;
    made.path = std::string(path);
    if (made.path.empty()) {
        return ENOENT;
    }
    // lstat, so a link is copied as a link and not as what it points to. The record taken here is
    // what start() and the first copy step judge the top object by.
    if (::lstat(made.path.c_str(), &made.info) != 0) {
        return errno;
    }
    // A null ref makes this a mere check that the path exists; on failure *ref is left as it was.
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

// Cancels first, because a running copy holds a timer on the loop that is being let go.
void DTCopyEngine::unschedule() {
    cancel();
    loop_ = nullptr;
}

// Stops without calling the callback. It closes what is open and removes nothing from the
// destination.
void DTCopyEngine::cancel() {
    releaseAll();
    running_ = false;
}

std::int32_t DTCopyEngine::start(const ItemRef& source, const ItemRef& destinationFolder,
                                 std::string_view name, StatusCallback callback,
                                 std::chrono::microseconds statusInterval) {
    // Up to the releaseAll() below, a refusal returns an errno value without calling the callback
    // and leaves the engine idle. A second copy needs the first to end or be cancelled.
    if (running_) {
        return EBUSY;
    }
    // The name must be a single path component, as it is handed to the *at calls relative to the
    // destination folder; a slash or ".." would lead out of it.
    if (loop_ == nullptr || !callback || name.empty() || name == "." || name == ".." ||
        name.find('/') != std::string_view::npos || name.find('\0') != std::string_view::npos) {
        return EINVAL;
    }
    // Here a link is followed, as the caller may name the folder through one. The open descriptor
    // then pins the folder, even if its path is renamed during the copy.
    Fd folder(::open(destinationFolder.path.c_str(), kDirectoryOpenFlags & ~O_NOFOLLOW));
    if (folder.get() < 0) {
        return errno;
    }
    // A directory copied into itself or below itself would keep meeting its own copy as a new
    // entry. Other objects contain nothing, so they skip the walk.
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

    // Must come before the assignments below: it would invalidate the new timer and close the new
    // folder descriptor.
    releaseAll();
    timer_ = std::move(timer);
    source_ = source;
    name_ = std::string(name);
    // From here the descriptor is a plain number that releaseAll() closes.
    destinationFolderFd_ = folder.release();
    callback_ = std::move(callback);
    interval_ = statusInterval;
    // Counting from now puts the first progress report one interval after the start; an interval
    // of zero gives a report before each step.
    lastStatus_ = std::chrono::steady_clock::now();
    status_ = Status{Stage::Preflighting, source_.path, 0, 0, kStatusOK};
    preflighting_ = true;
    topDone_ = false;
    running_ = true;
    return kStatusOK;
}

// Runs steps until the time budget is spent or the copy ends. The clock is read before a step, so
// each slice that is not stopped by the callback makes some progress: with steps starting at 9 ms
// and 12 ms, both run and the slice returns after the second.
void DTCopyEngine::slice() {
    const auto sliceEnd = std::chrono::steady_clock::now() + kSliceBudget;
    while (running_) {
        const auto now = std::chrono::steady_clock::now();
        if (now - lastStatus_ >= interval_) {
            emit(preflighting_ ? Stage::Preflighting : Stage::Running);
            // The callback may have cancelled the copy, and then there is nothing left to step.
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

// Handles the top object or one directory entry per call, depth first. Only regular files add to
// totalBytes; links and special files count for nothing.
bool DTCopyEngine::preflightStep() {
    if (!topDone_) {
        topDone_ = true;
        if (S_ISDIR(source_.info.st_mode)) {
            DirPtr dir = openDirectory(AT_FDCWD, source_.path.c_str());
            if (!dir) {
                return fail(errno, source_.path);
            }
            stack_.push_back(Frame{std::move(dir), Fd(), source_.info, source_.path});
        } else if (S_ISREG(source_.info.st_mode)) {
            status_.totalBytes = static_cast<std::uint64_t>(source_.info.st_size);
        }
    } else if (!stack_.empty()) {
        Frame& frame = stack_.back();
        // readdir returns null both at the end and on an error, and errno tells them apart only if
        // it was zero beforehand.
        errno = 0;
        const dirent* entry = ::readdir(frame.source.get());
        if (entry == nullptr) {
            if (errno != 0) {
                return fail(errno, frame.path);
            }
            stack_.pop_back();
        } else if (!isDotOrDotDot(entry->d_name)) {
            const int fd = ::dirfd(frame.source.get());
            unsigned char type = entry->d_type;
            struct stat info {};
            // A regular file needs the lookup for its size, and an unknown type because some file
            // systems do not report one. Known directories and the other types are spared it.
            if (type == DT_REG || type == DT_UNKNOWN) {
                if (::fstatat(fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
                    return fail(errno, childPath(frame.path, entry->d_name));
                }
                type = S_ISDIR(info.st_mode) ? DT_DIR : DT_UNKNOWN;
                if (S_ISREG(info.st_mode)) {
                    status_.totalBytes += static_cast<std::uint64_t>(info.st_size);
                }
            }
            if (type == DT_DIR) {
                std::string path = childPath(frame.path, entry->d_name);
                DirPtr dir = openDirectory(fd, entry->d_name);
                if (!dir) {
                    return fail(errno, path);
                }
                stack_.push_back(Frame{std::move(dir), Fd(), {}, std::move(path)});
            }
        }
    }
    // True at once for a top object that is not a directory, otherwise when the last directory has
    // been read. Clearing topDone_ lets the copy pass start again from the top object.
    if (stack_.empty()) {
        preflighting_ = false;
        topDone_ = false;
    }
    return true;
}

// The order matters: a file in progress is finished before the next entry is read, and the top
// object comes before the stack, which is still empty until that object proves to be a directory.
bool DTCopyEngine::copyStep() {
    if (file_) {
        return continueFile();
    }
    if (!topDone_) {
        topDone_ = true;
        return copyObject(AT_FDCWD, destinationFolderFd_, nullptr, source_.path, source_.info);
    }
    // No file in progress and no open directory left means the whole source is in place. False is
    // returned even if the callback starts another copy, which has its own timer.
    if (stack_.empty()) {
        finish();
        return false;
    }
    Frame& frame = stack_.back();
    errno = 0;
    const dirent* entry = ::readdir(frame.source.get());
    if (entry == nullptr) {
        if (errno != 0) {
            return fail(errno, frame.path);
        }
        return popDirectory();
    }
    if (isDotOrDotDot(entry->d_name)) {
        return true;
    }
    return copyEntry(frame, *entry);
}

bool DTCopyEngine::copyEntry(Frame& parent, const dirent& entry) {
    const int srcParent = ::dirfd(parent.source.get());
    const int dstParent = parent.destination.get();
    std::string path = childPath(parent.path, entry.d_name);
    struct stat info {};
    if (entry.d_type == DT_REG) {
        // Opening first saves a lookup: the descriptor gives the status record.
        Fd fd(::openat(srcParent, entry.d_name, kFileOpenFlags | noAtime()));
        // ELOOP means the entry became a link since the directory was read. It is then looked up
        // afresh below and copied as what it is now, as is an opened object that proves not to be
        // a regular file.
        if (fd.get() < 0 && errno != ELOOP) {
            return fail(errno, path);
        }
        if (fd.get() >= 0) {
            if (::fstat(fd.get(), &info) != 0) {
                return fail(errno, path);
            }
            if (S_ISREG(info.st_mode)) {
                return beginFile(fd.release(), dstParent, entry.d_name, path, info);
            }
        }
    }
    if (::fstatat(srcParent, entry.d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
        return fail(errno, path);
    }
    return copyObject(srcParent, dstParent, entry.d_name, path, info);
}

// Copies one object found at srcParent/name (or at path itself when name is null, for the
// object the copy starts from) to dstParent under its own name.
bool DTCopyEngine::copyObject(int srcParent, int dstParent, const char* name,
                              const std::string& path, const struct stat& info) {
    // For the top object the source is found by its path and the copy takes the name given to
    // start(); below it both sides use the entry's name.
    const char* srcName = name != nullptr ? name : path.c_str();
    const char* dstName = name != nullptr ? name : name_.c_str();
    status_.currentItem = path;
    if (S_ISDIR(info.st_mode)) {
        return pushDirectory(srcParent, dstParent, srcName, dstName, path, info);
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
        return beginFile(fd.release(), dstParent, dstName, path, opened);
    }
    const auto times = timesOf(info);
    if (S_ISLNK(info.st_mode)) {
        // Room for a terminator and for one byte of growth. A link of size 5 gets 7 bytes: lengths
        // up to 6 fit, while 7 fills the buffer and may be cut short, so it is refused below.
        std::vector<char> target(static_cast<std::size_t>(std::max<off_t>(info.st_size, 0)) + 2);
        const ssize_t length = ::readlinkat(srcParent, srcName, target.data(), target.size());
        if (length < 0) {
            return fail(errno, path);
        }
        if (static_cast<std::size_t>(length) >= target.size()) {
            return fail(ENAMETOOLONG, path);  // the link grew since it was looked at
        }
        // readlinkat writes no terminator, and symlinkat needs one.
        target[static_cast<std::size_t>(length)] = '\0';
        if (::symlinkat(target.data(), dstParent, dstName) != 0 ||
            (needsChown(info) &&
             !chownIgnoringNonRoot(
                 ::fchownat(dstParent, dstName, info.st_uid, info.st_gid, AT_SYMLINK_NOFOLLOW))) ||
            ::utimensat(dstParent, dstName, times.data(), AT_SYMLINK_NOFOLLOW) != 0) {
            return fail(errno, path);
        }
        return true;
    }
    // Fifos, sockets and device nodes.
    if (::mknodat(dstParent, dstName, (info.st_mode & S_IFMT) | kCreationMode, info.st_rdev) != 0 ||
        !chownIgnoringNonRoot(
            ::fchownat(dstParent, dstName, info.st_uid, info.st_gid, AT_SYMLINK_NOFOLLOW)) ||
        ::fchmodat(dstParent, dstName, info.st_mode & 07777, 0) != 0 ||
        ::utimensat(dstParent, dstName, times.data(), AT_SYMLINK_NOFOLLOW) != 0) {
        return fail(errno, path);
    }
    return true;
}

bool DTCopyEngine::beginFile(int srcFd, int dstParent, const char* name, const std::string& path,
                             const struct stat& info) {
    // Takes ownership of srcFd at once, so that the early return below closes it too.
    Fd source(srcFd);
    // Until its owner is given, a file is created private; with the right owner from the
    // start it is created with its own permissions, and needs no further change when the
    // creation mask leaves them whole.
    const bool chown = needsChown(info);
    const mode_t permissions = info.st_mode & 0777;
    // O_EXCL refuses a name that already exists, including a link, so nothing is overwritten or
    // written through.
    Fd destination(::openat(dstParent, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                            chown ? 0600 : permissions));
    if (destination.get() < 0) {
        return fail(errno, path);
    }
    status_.currentItem = path;
    // Mode 0644 under mask 022 loses nothing (0644 & 022 is 0) and needs no chmod; 0664 would lose
    // 020 and does. Set-id and sticky bits are not passed at creation, so they need one as well.
    const bool chmod =
        chown || (info.st_mode & 07000) != 0 || !umask_ || (permissions & *umask_) != 0;
    file_ = std::make_unique<FileInProgress>(
        FileInProgress{std::move(source), std::move(destination), info, path,
                       static_cast<std::uint64_t>(std::max<off_t>(info.st_size, 0)),
                       useCopyFileRange_, chown, chmod});
    // The first chunk is copied in this same step, so a small file is usually opened, copied and
    // finished in one.
    return continueFile();
}

// Copies one chunk per step and goes round the loop only to retry. If each call copies all it is
// asked for, a 20 MiB file takes three steps of 8, 8 and 4 MiB, the last one also finishing it.
bool DTCopyEngine::continueFile() {
    FileInProgress& file = *file_;
    // The size read before opening is what is copied: a file that grows meanwhile is taken
    // as it was, one that shrinks ends early.
    while (file.remaining > 0) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(
            file.remaining, file.copyFileRange ? kChunkBytes : kBufferBytes));
        ssize_t copied = -1;
        if (file.copyFileRange) {
            copied = ::copy_file_range(file.source.get(), nullptr, file.destination.get(), nullptr,
                                       want, 0);
            // These errors are taken to mean that this pair of files cannot be copied this way.
            // Both file offsets stand after the last byte copied, so read and write carry on from
            // there.
            if (copied < 0 && (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP ||
                               errno == EINVAL || errno == EPERM || errno == ETXTBSY)) {
                file.copyFileRange = false;
                continue;
            }
        } else {
            if (buffer_.empty()) {
                buffer_.resize(kBufferBytes);
            }
            copied = ::read(file.source.get(), buffer_.data(), want);
            // write may take less than it is given, so the rest is offered again. An interrupted
            // call returns -1, which counts as zero bytes written.
            for (ssize_t written = 0; copied > 0 && written < copied;) {
                const ssize_t n = ::write(file.destination.get(), buffer_.data() + written,
                                          static_cast<std::size_t>(copied - written));
                if (n < 0 && errno != EINTR) {
                    return fail(errno, file.path);
                }
                written += std::max<ssize_t>(n, 0);
            }
        }
        if (copied < 0) {
            if (errno == EINTR || errno == EAGAIN) {
                continue;
            }
            return fail(errno, file.path);
        }
        // The source ended before the size recorded at opening; the copy ends there as well and
        // still gets its attributes.
        if (copied == 0) {
            break;
        }
        file.remaining -= static_cast<std::uint64_t>(copied);
        status_.completedBytes += static_cast<std::uint64_t>(copied);
        if (file.remaining > 0) {
            return true;  // the rest in a later step
        }
    }
    return finishFile();
}

bool DTCopyEngine::finishFile() {
    // Emptying file_ first lets the next step go on to another entry.
    std::unique_ptr<FileInProgress> file = std::move(file_);
    const int fd = file->destination.get();
    // The times go on after the last write, owner and mode change. The close is checked too, since
    // some file systems report a failed write only then; release() keeps the destructor from
    // closing the descriptor again.
    const auto times = timesOf(file->info);
    // Owner before mode: a change of owner clears the set-id bits.
    if ((file->chown &&
         !chownIgnoringNonRoot(::fchown(fd, file->info.st_uid, file->info.st_gid))) ||
        (file->chmod && ::fchmod(fd, file->info.st_mode & 07777) != 0) ||
        ::futimens(fd, times.data()) != 0 || ::close(file->destination.release()) != 0) {
        return fail(errno, file->path);
    }
    return true;
}

bool DTCopyEngine::pushDirectory(int srcParent, int dstParent, const char* srcName,
                                 const char* dstName, const std::string& path,
                                 const struct stat& info) {
    // The source is opened first, so an unreadable directory leaves no empty one behind at the
    // destination.
    DirPtr source = openDirectory(srcParent, srcName);
    if (!source) {
        return fail(errno, path);
    }
    // An existing directory is an error, not merged into. The private mode also lets the owner
    // create the children when the source's own mode, say 0555, would forbid it.
    if (::mkdirat(dstParent, dstName, kCreationMode) != 0) {
        return fail(errno, path);
    }
    Fd destination(::openat(dstParent, dstName, kDirectoryOpenFlags));
    if (destination.get() < 0) {
        return fail(errno, path);
    }
    // The children come in later steps, read through this frame; popDirectory completes the
    // directory once they are done.
    stack_.push_back(Frame{std::move(source), std::move(destination), info, path});
    return true;
}

// The directory's contents are in place: give it the source's owner, mode and times.
bool DTCopyEngine::popDirectory() {
    Frame& frame = stack_.back();
    const int fd = frame.destination.get();
    // Applied only now because creating entries inside a directory changes its modification time.
    const auto times = timesOf(frame.info);
    if (!chownIgnoringNonRoot(::fchown(fd, frame.info.st_uid, frame.info.st_gid)) ||
        ::fchmod(fd, frame.info.st_mode & 07777) != 0 || ::futimens(fd, times.data()) != 0) {
        return fail(errno, frame.path);
    }
    stack_.pop_back();
    return true;
}

// Checking the set-group-ID bit of the destination folder alone is enough: directories made by the
// copy get their own bit only in popDirectory, after their contents exist.
bool DTCopyEngine::needsChown(const struct stat& info) const {
    return !newOwnerKnown_ || info.st_uid != uid_ || info.st_gid != gid_;
}

bool DTCopyEngine::chownIgnoringNonRoot(int result) {
    if (result == 0) {
        return true;
    }
    // Must follow the chown call directly, as it reads that call's errno. An ordinary user cannot
    // give files away, so the copy then keeps the owner it was created with; for root the same
    // errors count as failures.
    return (errno == EPERM || errno == EINVAL) && ::geteuid() != 0;
}

bool DTCopyEngine::fail(int errnum, const std::string& path) {
    // Directories still open keep their temporary mode otherwise; give them theirs.
    if (!preflighting_) {
        // Innermost first, ignoring results: the error to report is already in errnum, and this is
        // only a best effort on the way out.
        for (auto it = stack_.rbegin(); it != stack_.rend(); ++it) {
            const auto times = timesOf(it->info);
            const int fd = it->destination.get();
            (void)::fchown(fd, it->info.st_uid, it->info.st_gid);
            (void)::fchmod(fd, it->info.st_mode & 07777);
            (void)::futimens(fd, times.data());
        }
    }
    const Stage stage = preflighting_ ? Stage::Preflighting : Stage::Running;
    releaseAll();
    running_ = false;
    status_.statusCode = errnum;
    status_.currentItem = path;
    status_.stage = stage;
    const Status last = status_;
    // running_ is already false, so the callback may call start(), which assigns callback_ and
    // status_. The local copies keep the function being run and the status it was given intact.
    const StatusCallback callback = std::move(callback_);
    callback(*this, last);
    return false;
}

void DTCopyEngine::emit(Stage stage) {
    // Set before the callback runs, so the time it takes counts towards the next interval.
    lastStatus_ = std::chrono::steady_clock::now();
    status_.stage = stage;
    const Status snapshot = status_;
    const StatusCallback callback = callback_;  // the callback may start another copy
    callback(*this, snapshot);
}

void DTCopyEngine::finish() {
    // Everything is closed before the callback hears of completion, so it may move or remove the
    // copy or start another.
    releaseAll();
    running_ = false;
    status_.stage = Stage::Complete;
    status_.currentItem.reset();
    const Status last = status_;
    const StatusCallback callback = std::move(callback_);
    callback(*this, last);
}

// Harmless when nothing is held, so it serves the destructor, cancel(), start() and both endings.
// It leaves running_, status_ and callback_ to the caller.
void DTCopyEngine::releaseAll() {
    if (timer_) {
        // The timer's function holds a bare pointer to this engine, so it must be stopped before
        // the engine goes away.
        timer_->invalidate();
        timer_.reset();
    }
    file_.reset();
    stack_.clear();
    if (destinationFolderFd_ >= 0) {
        ::close(std::exchange(destinationFolderFd_, -1));
    }
}
