#include "files/DTCopyEngine.h"

#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "files/DTCopyEngineParts.h"
#include "files/DTExtendedAttributes.h"
#include "files/DTTemporaries.h"
#include "files/DTTreeRemover.h"
#include "platform/loop/RunLoop.h"
#include "platform/loop/WorkGroup.h"

using namespace copyengine;

namespace {

// How long one slice of timer work may run before the loop gets its turn again.
constexpr auto kSliceBudget = std::chrono::milliseconds(10);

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

// Whether a folder of this mode stops its owner from entering or changing it: the workers
// give a folder its mode before the folders below it are whole, which a process without
// root's rights could not go on with.
bool isBarred(mode_t mode) {
    return ::geteuid() != 0 && (mode & S_IRWXU) != S_IRWXU;
}

}  // namespace

Expected<DTCopyEngine::ItemRef> DTCopyEngine::makeRef(std::string_view path) {
    ItemRef made;
    made.path = std::string(path);
    if (made.path.empty()) {
        return Error::posix(ENOENT);
    }
    if (::lstat(made.path.c_str(), &made.info) != 0) {
        return Error::posix(errno, made.path);
    }
    return made;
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

    releaseAll();
    rules_ = DTCopyRules(options.trustedSource, options.owner, options.group, folder.get());
    objects_ = 0;
    deepest_ = 0;
    barredFolder_ = false;
    workers_ = 1;
    placedLock_.reset();
    timer_ = std::move(timer);
    options_ = options;
    source_ = source;
    name_ = std::string(name);
    destinationFolderFd_ = std::move(folder);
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
            Expected<UniqueDir> dir = openDirectory(AT_FDCWD, source_.path.c_str(), noAtime());
            if (!dir) {
                return fail(static_cast<int>(dir.error().code), source_.path);
            }
            stack_.push_back(
                Frame{std::move(dir).value(), Fd(), source_.info, source_.path, {}, {}, false});
            deepest_ = 1;
            barredFolder_ = isBarred(source_.info.st_mode);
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
        } else if (!isDotOrDotDot(entry->d_name)) {
            if (!preflightEntry(::dirfd(frame.source.get()), entry->d_name, entry->d_type,
                                frame.path)) {
                return false;
            }
            // A large tree: workers walk it again, all of it, sooner than this one could.
            if (objects_ == kSurveyAfter && options_.workers != 1 && startSurvey()) {
                return false;
            }
        }
    }
    if (stack_.empty()) {
        preflighting_ = false;
        topDone_ = false;
        workers_ = workersForTree();
    }
    return true;
}

// Counts one entry of the directory open at folder (whose path is base); descends into
// directories. False once the copy has failed.
bool DTCopyEngine::preflightEntry(int folder, const char* name, unsigned char type,
                                  const std::string& base) {
    ++objects_;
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
        Expected<UniqueDir> dir = openDirectory(folder, name, noAtime());
        if (!dir) {
            return fail(static_cast<int>(dir.error().code), path);
        }
        if (!barredFolder_ && ::geteuid() != 0) {
            struct stat opened {};
            barredFolder_ = ::fstat(::dirfd(dir->get()), &opened) != 0 || isBarred(opened.st_mode);
        }
        stack_.push_back(Frame{std::move(dir).value(), Fd(), {}, std::move(path), {}, {}, false});
        deepest_ = std::max(deepest_, stack_.size());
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
        DTTemporaries::sweep(destinationFolderFd_.get());
        if (!copyObject(AT_FDCWD, destinationFolderFd_.get(), nullptr, source_.path, {},
                        source_.info)) {
            return false;
        }
        // The top folder is made: a large tree's contents go to the workers.
        return workers_ > 1 && !stack_.empty() ? startWorkers() : true;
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
        if (auto error = frame.batch.refill(frame.source.get())) {
            return fail(static_cast<int>(error->code), frame.path);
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
                return beginFile(std::move(fd), dstParent, name, path,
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
        return beginFile(std::move(fd), dstParent, dstName, path, relative, opened, topLevel);
    }
    std::optional<Error> made;
    if (S_ISLNK(info.st_mode)) {
        made = rules_.copySymlink(srcParent, dstParent, srcName, dstName, info);
    } else if (!options_.trustedSource) {
        made = Error::posix(EPERM);  // made since the preflight looked
    } else {
        made = rules_.copySpecial(dstParent, dstName, info);
    }
    return made ? fail(static_cast<int>(made->code), path) : true;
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
    Expected<UniqueDir> source = openDirectory(srcParent, srcName, noAtime());
    if (!source) {
        return fail(static_cast<int>(source.error().code), path);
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
        topLock_ = DTTemporaries::takeInUseLock(destination.get());  // no sweep removes it
        making.reset();
    }
    stack_.push_back(
        Frame{std::move(source).value(), std::move(destination), info, path, relative, {}, false});
    return true;
}

// The directory's contents are in place: give it its owner, mode, attributes and times; the
// top one then takes its name.
bool DTCopyEngine::popDirectory() {
    Frame& frame = stack_.back();
    if (auto error = rules_.giveMetadata(::dirfd(frame.source.get()), frame.destination.get(),
                                         frame.info, true, true)) {
        return fail(static_cast<int>(error->code), frame.path);
    }
    if (stack_.size() == 1 && !topTemporaryName_.empty()) {
        const char* temporary = topTemporaryName_.c_str();
        const int folder = destinationFolderFd_.get();
        int placed = ::renameat2(folder, temporary, folder, name_.c_str(), RENAME_NOREPLACE);
        if (placed != 0 && errno == EINVAL) {
            // No RENAME_NOREPLACE here: a rename would replace an empty folder.
            struct stat existing {};
            if (::fstatat(folder, name_.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
                errno = EEXIST;
            } else {
                placed = ::renameat(folder, temporary, folder, name_.c_str());
            }
        }
        if (placed != 0) {
            return fail(errno, frame.path);
        }
        topTemporaryName_.clear();
        if (holdLockWhenPlaced_) {
            placedLock_ = std::move(topLock_);
        }
        topLock_.reset();  // it has its name now
    }
    stack_.pop_back();
    return true;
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
    stopWorkers();  // first: they write in what goes below
    if (timer_) {
        timer_->invalidate();
        timer_.reset();
    }
    file_.reset();  // first: it may need its folder, below, to remove its temporary
    stack_.clear();
    links_.clear();
    if (!topTemporaryName_.empty()) {
        // A tree that did not get its name goes whole: nothing half-copied is left.
        DTTreeRemover::removeEntry(destinationFolderFd_.get(), topTemporaryName_,
                                   topTemporaryName_);
        topTemporaryName_.clear();
    }
    topLock_.reset();  // after what it guarded has gone
    destinationFolderFd_.reset();
}
