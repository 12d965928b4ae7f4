/*
 * Walks a file tree depth first without recursion, handing out one object per advance(). start()
 * finds the first object, visit() decides whether an object is returned, skipped or entered, and
 * each entered folder becomes a Frame on a stack that leaveFolder() pops when its entries run out.
 * All of them work on one path buffer and one set of fields for the current object, so what a
 * caller got from one step holds only until the next. The first error ends the walk and leaves the
 * failing object current, so that error() can name it.
 */
#include "fsenum/DTPathEnumerator.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cerrno>

#ifndef STATX_MNT_ID
#define STATX_MNT_ID 0x00001000U
#endif

namespace {

constexpr std::int64_t kReturnedKinds = DTPathEnumeratorFlagFiles | DTPathEnumeratorFlagDirectories;
// One of these bits is enough: a walk that returns directories stays on the start's device even
// without the same-device flag itself.
constexpr std::int64_t kSameDeviceFlags = DTPathEnumeratorFlagDirectories |
                                          DTPathEnumeratorFlagPostOrder |
                                          DTPathEnumeratorFlagSameDevice;
// Here too one bit is enough. Without any of them a folder that repeats an ancestor is not
// entered, and the walk goes on.
constexpr std::int64_t kCycleIsErrorFlags = DTPathEnumeratorFlagDirectories |
                                            DTPathEnumeratorFlagSameDevice |
                                            DTPathEnumeratorFlagCycleIsError;

// The status of name in folder as a stat record, and the id of the mount it lies on (0 when
// the kernel does not tell). False with errno set on failure.
bool statusOf(int folder, const char* name, int flags, struct stat& record,
              std::uint64_t& mountId) {
    struct statx status {};
    if (::statx(folder, name, flags | AT_NO_AUTOMOUNT, STATX_BASIC_STATS | STATX_MNT_ID, &status) !=
        0) {
        return false;
    }
    record = {};
    record.st_dev = makedev(status.stx_dev_major, status.stx_dev_minor);
    record.st_ino = status.stx_ino;
    record.st_mode = status.stx_mode;
    record.st_nlink = status.stx_nlink;
    record.st_uid = status.stx_uid;
    record.st_gid = status.stx_gid;
    record.st_rdev = makedev(status.stx_rdev_major, status.stx_rdev_minor);
    record.st_size = static_cast<off_t>(status.stx_size);
    record.st_blksize = static_cast<blksize_t>(status.stx_blksize);
    record.st_blocks = static_cast<blkcnt_t>(status.stx_blocks);
    record.st_atim = {status.stx_atime.tv_sec, status.stx_atime.tv_nsec};
    record.st_mtim = {status.stx_mtime.tv_sec, status.stx_mtime.tv_nsec};
    record.st_ctim = {status.stx_ctime.tv_sec, status.stx_ctime.tv_nsec};
    // A kernel that does not know the mount id leaves its bit out of the mask, and the field must
    // not be used then.
    mountId = (status.stx_mask & STATX_MNT_ID) != 0 ? status.stx_mnt_id : 0;
    return true;
}

// Turns a type from a folder listing into the file type bits of a mode. Zero means the listing did
// not tell, so the type has to come from a status.
mode_t modeOfListedType(unsigned char type) {
    switch (type) {
        case DT_DIR:
            return S_IFDIR;
        case DT_REG:
            return S_IFREG;
        case DT_LNK:
            return S_IFLNK;
        case DT_CHR:
            return S_IFCHR;
        case DT_BLK:
            return S_IFBLK;
        case DT_FIFO:
            return S_IFIFO;
        case DT_SOCK:
            return S_IFSOCK;
        default:
            return 0;
    }
}

}  // namespace

std::unique_ptr<DTPathEnumerator> DTPathEnumerator::enumeratorAtPath(const std::string& path,
                                                                     std::int64_t flags,
                                                                     DTPathEnumeratorFilter* filter,
                                                                     Status status) {
    // A zero byte would cut the path short when it is passed to the system as a C string, and
    // another object would be walked.
    if ((flags & kReturnedKinds) == 0 || path.empty() || path.find('\0') != std::string::npos) {
        return nullptr;
    }
    return std::make_unique<DTPathEnumerator>(Passkey(), path, flags, filter,
                                              status == Status::Needed);
}

std::unique_ptr<DTPathEnumerator> DTPathEnumerator::enumeratorAt(int folder,
                                                                 const std::string& name,
                                                                 const std::string& path,
                                                                 std::int64_t flags,
                                                                 Status status) {
    if ((flags & kReturnedKinds) == 0 || name.empty() || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos || path.empty() ||
        path.find('\0') != std::string::npos) {
        return nullptr;
    }
    // The walk keeps its own duplicate of the descriptor, so the caller may close the one it
    // passed in.
    UniqueFd given(::fcntl(folder, F_DUPFD_CLOEXEC, 0));
    if (!given) {
        return nullptr;
    }
    auto enumerator = std::make_unique<DTPathEnumerator>(Passkey(), path, flags, nullptr,
                                                         status == Status::Needed);
    enumerator->startFolder_ = std::move(given);
    enumerator->startName_ = name;
    return enumerator;
}

std::unique_ptr<DTPathEnumerator> DTPathEnumerator::enumeratorAt(int folder,
                                                                 const std::string& name,
                                                                 const std::string& path,
                                                                 std::int64_t flags, Status status,
                                                                 Subtree subtree) {
    // The subtree has to lie below the start of the whole walk. For a whole walk of "/a" and a
    // subtree "/a/b", wholeStartLength is 2 and level is 1, and relative paths are still counted
    // from "/a".
    if (subtree.level < 1 || subtree.wholeStartLength == 0 ||
        subtree.wholeStartLength >= path.size()) {
        return nullptr;
    }
    auto enumerator = enumeratorAt(folder, name, path, flags, status);
    if (!enumerator) {
        return nullptr;
    }
    enumerator->subtree_ = true;
    enumerator->startLevel_ = subtree.level;
    enumerator->startLength_ = subtree.wholeStartLength;
    enumerator->startRecord_.st_dev = subtree.startDevice;
    enumerator->startMountId_ = subtree.startMountId;
    // At least one folder has to stay open, or keepFoldersBounded() would park the very folder
    // that is read next.
    enumerator->openFolders_ = std::max<std::size_t>(subtree.openFolders, 1);
    enumerator->givenAncestors_ = std::move(subtree.ancestors);
    enumerator->ancestors_.insert(enumerator->givenAncestors_.begin(),
                                  enumerator->givenAncestors_.end());
    return enumerator;
}

std::optional<Error> DTPathEnumerator::enumeratePath(const std::string& path, std::int64_t flags,
                                                     std::int64_t maxDeep,
                                                     DTPathEnumeratorFilter* filter,
                                                     const DTPathEnumeratorCallback& callback,
                                                     Status status) {
    auto enumerator = enumeratorAtPath(path, flags, filter, status);
    if (!enumerator) {
        return std::nullopt;
    }
    enumerator->setMaxDeep(maxDeep);
    // advance() gives a pointer to the walk's own path, which saves the copy that nextObject()
    // makes for each object.
    while (const std::string* object = enumerator->advance()) {
        if (auto failure = callback(*object, *enumerator)) {
            return failure;
        }
    }
    return enumerator->error();
}

DTPathEnumerator::DTPathEnumerator(Passkey, std::string path, std::int64_t flags,
                                   DTPathEnumeratorFilter* filter, bool hasStatus)
    : flags_(flags),
      filter_(filter),
      hasStatus_(hasStatus),
      path_(std::move(path)),
      startLength_(path_.size()) {}

DTPathEnumerator::~DTPathEnumerator() = default;

std::optional<std::string> DTPathEnumerator::nextObject() {
    const std::string* path = advance();
    if (path == nullptr) {
        return std::nullopt;
    }
    return *path;
}

const std::string* DTPathEnumerator::advance() {
    if (errorCode_ != 0 || ended_) {
        return nullptr;
    }
    // visit() has already returned this folder although it could not be opened. Nothing has
    // changed the path since, so the error names that folder.
    if (pendingError_ != 0) {
        fail(pendingError_);
        return nullptr;
    }
    for (;;) {
        Visit result = Visit::Skip;
        if (!started_) {
            started_ = true;
            result = start();
        } else if (frames_.empty()) {
            ended_ = true;
            hasEntry_ = false;
            level_ = -1;
            folder_ = -1;
            own_ = -1;
            return nullptr;
        } else {
            Frame& top = frames_.back();
            if (const auto entry = top.stream.next()) {
                // The buffer still holds the previous object and is cut back to the folder first.
                // In "/a" with "/a/old" in the buffer, it becomes "/a", then "/a/", then "/a/new",
                // with nameOffset 3. A start such as "/" already ends in a slash and gets no
                // second one.
                path_.resize(top.pathLength);
                if (path_.back() != '/') {
                    path_.push_back('/');
                }
                const std::size_t nameOffset = path_.size();
                path_.append(entry->name);
                result = visit(top.stream.fd(), path_.c_str() + nameOffset, entry->type,
                               top.level + 1, nameOffset);
            } else if (top.stream.error() != 0) {
                // Makes the folder current again, because the path may still be that of its last
                // entry and the error belongs to the folder.
                enterFrame(frames_.size() - 1);
                fail(top.stream.error());
                return nullptr;
            } else {
                result = leaveFolder();
            }
        }
        switch (result) {
            case Visit::Return:
                return &path_;
            case Visit::Fail:
                return nullptr;
            case Visit::Skip:
                break;
        }
    }
}

DTPathEnumerator::Visit DTPathEnumerator::start() {
    // The start is made current before anything is opened, so that a failure to open its folder is
    // reported with the start's path.
    hasEntry_ = true;
    level_ = startLevel_;
    nameOffset_ = std::string::npos;
    if (startFolder_) {  // given with the start's name
        return visit(startFolder_.get(), startName_.c_str(), DT_UNKNOWN, startLevel_,
                     std::string::npos);
    }
    // The start is named by its last component in the folder that holds it; trailing
    // slashes do not make a link to a folder be followed.
    std::string_view path = path_;
    // Only the local view is trimmed; path_ keeps the caller's spelling. "/srv/data/" gives folder
    // "/srv" and name "data", "data" gives "." and "data", "/data" gives "/" and "data", and "/"
    // gives "/" and ".".
    while (path.size() > 1 && path.back() == '/') {
        path.remove_suffix(1);
    }
    std::string folder;
    if (path == "/") {
        folder = "/";
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
// GCC 12 at -O3 sees overlapping copies in a one-character string assigned, which cannot
// overlap: a known false -Wrestrict of that compiler.
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
        startName_ = ".";
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
    } else if (const auto slash = path.rfind('/'); slash == std::string_view::npos) {
        folder = ".";
        startName_ = path;
    } else {
        folder = slash == 0 ? "/" : std::string(path.substr(0, slash));
        startName_ = path.substr(slash + 1);
    }
    // O_PATH is enough to look names up from this folder and needs no read permission on it.
    startFolder_.reset(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!startFolder_) {
        fail(errno);
        return Visit::Fail;
    }
    return visit(startFolder_.get(), startName_.c_str(), DT_UNKNOWN, 0, std::string::npos);
}

// Makes the named object current and decides what becomes of it. Anything but a folder is returned
// or skipped at once. A folder is checked in a fixed order: against its ancestors, then by depth
// and filter, then by mount, and only after that does it matter whether it could be opened. An
// unreadable folder that would not be entered anyway is therefore no error.
DTPathEnumerator::Visit DTPathEnumerator::visit(int folder, const char* name,
                                                unsigned char listedType, std::int64_t level,
                                                std::size_t nameOffset) {
    const bool follow = (flags_ & DTPathEnumeratorFlagFollowLinks) != 0;
    hasEntry_ = true;
    level_ = level;
    folder_ = folder;
    nameOffset_ = nameOffset;
    own_ = -1;
    cycle_ = false;
    hasRecord_ = false;
    type_ = modeOfListedType(listedType);

    UniqueFd directory;
    std::uint64_t mountId = 0;
    int openError = 0;  // why a folder that is there could not be opened
    const auto openDirectory = [&] {
        directory.reset(::openat(
            folder, name,
            O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW) | extraOpenFlags_));
        if (!directory) {
            // Not a folder (any more), or a link in a physical walk: its status tells.
            openError = errno == ENOTDIR || errno == ELOOP ? 0 : errno;
            return false;
        }
        if (!statusOf(directory.get(), "", AT_EMPTY_PATH, record_, mountId)) {
            openError = errno;
            directory.reset();
            return false;
        }
        hasRecord_ = true;
        return true;
    };

    // A listed folder is opened first, so that its status is the opened one's.
    const bool mayBeDirectory =
        listedType == DT_DIR || listedType == DT_UNKNOWN || (follow && listedType == DT_LNK);
    // An entry listed as a regular file needs no system call here when no status was asked for:
    // the listed type is enough. A possible folder always gets a status, even below the depth
    // limit where it is not opened, because the ancestor check needs its device and inode.
    if (!(mayBeDirectory && level <= maxDeep_ && openDirectory()) &&
        (hasStatus_ || mayBeDirectory || openError != 0)) {
        if (!statusOf(folder, name, follow ? 0 : AT_SYMLINK_NOFOLLOW, record_, mountId)) {
            // Saved now, because the second attempt below overwrites errno when it fails too.
            const int statError = errno;
            // A link that leads nowhere is returned as the link itself.
            if (!follow || (statError != ENOENT && statError != ELOOP) ||
                !statusOf(folder, name, AT_SYMLINK_NOFOLLOW, record_, mountId)) {
                fail(statError);
                return Visit::Fail;
            }
        }
        hasRecord_ = true;
        if (S_ISDIR(record_.st_mode) && !mayBeDirectory && level <= maxDeep_) {
            openDirectory();  // listed as something else: a folder has taken its place
        }
    }
    if (hasRecord_) {
        type_ = record_.st_mode & S_IFMT;
    }
    if (level == 0 && hasRecord_ && !subtree_) {
        startRecord_ = record_;
        startMountId_ = mountId;
    }
    if (type_ != S_IFDIR) {
        return (flags_ & DTPathEnumeratorFlagFiles) != 0 ? Visit::Return : Visit::Skip;
    }

    const bool returned = (flags_ & DTPathEnumeratorFlagDirectories) != 0;
    const bool postOrder = (flags_ & DTPathEnumeratorFlagPostOrder) != 0;
    const Identity identity{record_.st_dev, record_.st_ino};
    // Device and inode name a folder whatever path led to it. When links are followed and "/a/b"
    // leads to "/a", its identity is that of the frame for "/a", and entering it would never end.
    if (ancestors_.contains(identity)) {
        // Never entered.
        cycle_ = true;
        if ((flags_ & kCycleIsErrorFlags) != 0) {
            fail(ELOOP);
            return Visit::Fail;
        }
        return returned ? Visit::Return : Visit::Skip;
    }
    bool descend = needProcessDirectory(path_, level, record_);
    // The start is exempt, since it sets the device that the others are compared with. A mount
    // point below it can still be returned, but its contents are left out.
    if (descend && level > 0 && (flags_ & kSameDeviceFlags) != 0 && !crossesDevices_ &&
        !sameMount(record_, mountId)) {
        descend = false;
    }
    if (!descend) {
        // Its visits before and after its contents are one.
        return returned ? Visit::Return : Visit::Skip;
    }
    // Reached only when the folder should be entered. ENOENT stands in when the open found no
    // folder under the name but the status then did, so the name changed in between.
    if (!directory) {
        const int error = openError != 0 ? openError : ENOENT;
        if (returned && !postOrder) {
            pendingError_ = error;  // returned first, the failure comes with the next read
            return Visit::Return;
        }
        fail(error);
        return Visit::Fail;
    }
    // The frame takes over the open descriptor and keeps the path length, to which the buffer is
    // cut back for each entry and when the folder is left.
    frames_.push_back(Frame{DirectoryStream(std::move(directory)), record_, mountId, path_.size(),
                            nameOffset, level});
    ancestors_.insert(identity);
    own_ = frames_.back().stream.fd();
    if (!keepFoldersBounded()) {
        return Visit::Fail;
    }
    // In post-order the folder is held back here, and leaveFolder() returns it once its contents
    // are done.
    return returned && !postOrder ? Visit::Return : Visit::Skip;
}

DTPathEnumerator::Visit DTPathEnumerator::leaveFolder() {
    // Moved out of the stack rather than dropped, because its descriptor is needed below to open
    // "..".
    const Frame done = std::move(frames_.back());
    frames_.pop_back();
    // Only folders on the current branch count as ancestors, so the same folder may be entered
    // again later by another way without being taken for a cycle.
    ancestors_.erase(Identity{done.record.st_dev, done.record.st_ino});
    if (!frames_.empty() && frames_.back().stream.fd() < 0) {
        // Parked: reopened from the folder just left, and it must be the same folder.
        Frame& parent = frames_.back();
        UniqueFd reopened(
            ::openat(done.stream.fd(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC | extraOpenFlags_));
        // Kept before fstat can change errno; it is used only when the open itself failed.
        int error = errno;
        struct stat status {};
        if (reopened &&
            (::fstat(reopened.get(), &status) != 0 || status.st_dev != parent.record.st_dev ||
             status.st_ino != parent.record.st_ino)) {
            reopened.reset();
            error = ENOENT;  // moved away while the walk was below it
        }
        if (!reopened) {
            enterFrame(frames_.size() - 1);
            fail(error);
            return Visit::Fail;
        }
        parent.stream.attach(std::move(reopened));
    }
    // No descriptor is given for the folder that was left, since its frame goes away when this
    // method returns.
    enterFolder(done, frames_.empty() ? startFolder_.get() : frames_.back().stream.fd(), -1);
    const bool returned = (flags_ & DTPathEnumeratorFlagDirectories) != 0 &&
                          (flags_ & DTPathEnumeratorFlagPostOrder) != 0;
    return returned ? Visit::Return : Visit::Skip;
}

// Parks the outermost folder that is still open when the stack grows past openFolders_. With a
// limit of 3 and 5 frames, outer is 5 - 1 - 3 = 1, so frames 2, 3 and 4 stay open; frame 0 was
// parked when the fourth came. One park per entered folder is thus enough. A folder that is parked
// already, as when a sibling is entered at the same depth, is left alone.
bool DTPathEnumerator::keepFoldersBounded() {
    if (frames_.size() <= openFolders_) {
        return true;
    }
    const std::size_t outer = frames_.size() - 1 - openFolders_;
    if (frames_[outer].stream.fd() < 0 || frames_[outer].stream.park()) {
        return true;
    }
    enterFrame(outer);
    fail(frames_[outer].stream.error());
    return false;
}

void DTPathEnumerator::enterFrame(std::size_t index) {
    enterFolder(frames_[index], index == 0 ? startFolder_.get() : frames_[index - 1].stream.fd(),
                frames_[index].stream.fd());
}

// Makes a folder current again from what its frame kept. The record is not read afresh, so in
// post-order it shows the folder as it was before its contents were walked.
void DTPathEnumerator::enterFolder(const Frame& frame, int folder, int own) {
    path_.resize(frame.pathLength);
    hasEntry_ = true;
    level_ = frame.level;
    record_ = frame.record;
    hasRecord_ = true;
    type_ = S_IFDIR;
    cycle_ = false;
    nameOffset_ = frame.nameOffset;
    folder_ = folder;
    own_ = own;
}

// Ends the walk for good: advance() looks at errorCode_ first and gives nothing from then on.
void DTPathEnumerator::fail(int errnum) {
    // A failure must never read as a normal end.
    errorCode_ = errnum != 0 ? errnum : EIO;
}

// A bind mount can show the same device under another mount id and counts as a different mount.
// When either id is unknown, the device alone decides.
bool DTPathEnumerator::sameMount(const struct stat& record, std::uint64_t mountId) const {
    return record.st_dev == startRecord_.st_dev &&
           (mountId == 0 || startMountId_ == 0 || mountId == startMountId_);
}

std::optional<Error> DTPathEnumerator::error() const {
    if (errorCode_ == 0) {
        return std::nullopt;
    }
    return Error::posix(errorCode_, hasEntry_ ? std::string_view(path_) : std::string_view());
}

bool DTPathEnumerator::isCycleDetected() const {
    return hasEntry_ && cycle_;
}

std::int64_t DTPathEnumerator::currentObjectDeep() const {
    return hasEntry_ ? level_ : -1;
}

const struct stat* DTPathEnumerator::currentObjectInfo() const {
    // Folders get a record even when no status was asked for, because the walk needs it itself;
    // hasStatus_ keeps that one from being given out.
    return hasEntry_ && hasStatus_ && hasRecord_ ? &record_ : nullptr;
}

mode_t DTPathEnumerator::currentObjectType() const {
    return hasEntry_ ? type_ : 0;
}

int DTPathEnumerator::currentDirectoryDescriptor() const {
    return hasEntry_ ? folder_ : -1;
}

const char* DTPathEnumerator::currentObjectName() const {
    if (!hasEntry_) {
        return "";
    }
    // The start has no offset into the path, which may end in slashes or be just "/"; its name is
    // the one that start() worked out or the caller gave.
    return nameOffset_ == std::string::npos ? startName_.c_str() : path_.c_str() + nameOffset_;
}

int DTPathEnumerator::currentObjectDescriptor() const {
    return hasEntry_ ? own_ : -1;
}

std::string_view DTPathEnumerator::currentObjectRelativePath() const {
    if (!hasEntry_ || level_ == 0) {
        return {};
    }
    // The separating slash is left out as well. With start "/a" the prefix is 2 + 1 = 3 and
    // "/a/b/c" gives "b/c"; with start "/" it stays 1 and "/etc/hosts" gives "etc/hosts". The
    // start's length is never zero, so the index is valid.
    const std::size_t prefix = startLength_ + (path_[startLength_ - 1] == '/' ? 0 : 1);
    return std::string_view(path_).substr(std::min(prefix, path_.size()));
}

DTWalkObject DTPathEnumerator::currentObject() const {
    return DTWalkObject{path_,
                        currentObjectRelativePath(),
                        currentDirectoryDescriptor(),
                        currentObjectName(),
                        currentObjectDescriptor(),
                        currentObjectType(),
                        currentObjectDeep()};
}

std::pair<dev_t, std::uint64_t> DTPathEnumerator::startDevice() const {
    return {startRecord_.st_dev, startMountId_};
}

// Lists the folders above a subtree in the form that enumeratorAt() takes them: those given to
// this walk first, then its own frames from the outermost in. A current folder that has just been
// entered has a frame already and is included.
std::vector<DTPathEnumerator::FolderIdentity> DTPathEnumerator::currentAncestors() const {
    std::vector<FolderIdentity> ancestors = givenAncestors_;
    ancestors.reserve(ancestors.size() + frames_.size());
    for (const Frame& frame : frames_) {
        ancestors.push_back({frame.record.st_dev, frame.record.st_ino});
    }
    return ancestors;
}

bool DTPathEnumerator::needProcessDirectory(const std::string& path, std::int64_t deep,
                                            const struct stat& stat) {
    // A folder exactly at the limit is still entered, so objects one level deeper are returned.
    // With a limit of 0 the start's entries come out, but none of them is entered. Beyond the
    // limit the filter is not asked.
    if (maxDeep_ < deep) {
        return false;
    }
    if (filter_ == nullptr) {
        return true;
    }
    return filter_->pathEnumerator(*this, path, deep, stat);
}
