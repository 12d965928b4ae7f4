#include "platform/authority/Authority.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <new>
#include <vector>

namespace {

constexpr mode_t kDirectoryMode = 01733;
// A holder lists a handful of short names; anything larger is not ours.
constexpr off_t kMaxRightsFileSize = 64 * 1024;
constexpr std::array<const char*, 3> kAdministratorGroups = {"sudo", "wheel", "admin"};

// The mask 07777 takes in the set-uid, set-gid and sticky bits, so the mode must match exactly:
// 03733 or 0733 is refused just as 0777 is.
bool isTrustedDirectory(const struct stat& st) {
    return S_ISDIR(st.st_mode) && st.st_uid == 0 && (st.st_mode & 07777) == kDirectoryMode;
}

// Always returns false, so that callers can report and leave in one statement, or chain it after
// ||.
bool fail(Error* error, int errnum, std::string_view path) {
    setError(error, Error::posix(errnum, path));
    return false;
}

// Serves both lock commands. For F_OFD_SETLK true means the lock was taken, without waiting; for
// F_OFD_GETLK it means that another open description holds a conflicting lock. A failing fcntl
// gives false in both cases.
bool wholeFileLock(int fd, short type, int command) {
    // Zeroing matters: the F_OFD_ commands require l_pid to be 0.
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    // A length of 0 reaches to the end of the file however far it grows, so lines appended later
    // are covered too.
    lock.l_len = 0;
    if (::fcntl(fd, command, &lock) != 0) {
        return false;
    }
    return command != F_OFD_GETLK || lock.l_type != F_UNLCK;
}

// Reads with pread from offset 0, so the descriptor's own position neither matters nor moves. A
// file that turns out shorter than fstat said yields the bytes that were there.
bool readRights(int fd, std::string* contents) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_size > kMaxRightsFileSize) {
        return false;
    }
    contents->assign(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t done = 0;
    while (done < contents->size()) {
        const ssize_t n =
            ::pread(fd, contents->data() + done, contents->size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    contents->resize(done);
    return true;
}

// Compares whole lines, never prefixes: in "ab\nc" the right "ab" is found, "a" is not, and "c" is
// not because its newline has yet to be written.
bool listsRight(const std::string& contents, std::string_view rightName) {
    std::string_view rest = contents;
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        if (end == std::string_view::npos) {
            return false;  // an unfinished line is not a right
        }
        if (rest.substr(0, end) == rightName) {
            return true;
        }
        rest.remove_prefix(end + 1);
    }
    return false;
}

bool writeAll(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// getrandom may deliver fewer bytes than asked for, so the loop goes on until the form is full. On
// false the form may be partly filled and must not be used.
bool fillRandom(AuthorizationExternalForm* form) {
    std::size_t done = 0;
    while (done < form->size()) {
        const ssize_t n = ::getrandom(form->data() + done, form->size() - done, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Judges a recreated authorization's file; reads only.
bool passes(int fd, std::string_view rightName) {
    struct stat st {};
    // The listed rights are worth only as much as whoever could write them, so the owner must be
    // an administrator at the time of judging, not just when the right was added. Looking at the
    // descriptor rather than a path ensures that the file judged here is the one read below.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
        (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 || !Authority::isAdministrator(st.st_uid)) {
        return false;
    }
    if (!wholeFileLock(fd, F_WRLCK, F_OFD_GETLK)) {
        return false;  // nobody alive holds it
    }
    std::string contents;
    return readRights(fd, &contents) && listsRight(contents, rightName);
}

// Owns the union member without ever destroying it: the exit hooks of the rights
// objects may still use the shared authority after static destructors have run.
union SharedAuthority {
    SharedAuthority() : value() {}
    ~SharedAuthority() {}
    Authority value;
};

}  // namespace

Authority::Authority(std::string directory) : directory_(std::move(directory)) {}

const Authority& Authority::shared() {
    // Constructed on the first call; the language makes that initialization happen once even when
    // threads race to it.
    static SharedAuthority authority;
    return authority.value;
}

bool Authority::prepareDirectory(Error* error) const {
    if (::mkdir(directory_.c_str(), kDirectoryMode) == 0) {
        // mkdir applied the umask; set the mode on what we just made.
        const int fd = ::open(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            return fail(error, errno, directory_);
        }
        // fchmod ignores the umask: under umask 022 mkdir leaves 01711, and this restores 01733.
        // It needs a descriptor opened for reading, as it fails on an O_PATH one.
        const int result = ::fchmod(fd, kDirectoryMode);
        // close may overwrite errno, so it is kept first.
        const int saved = errno;
        ::close(fd);
        if (result != 0) {
            return fail(error, saved, directory_);
        }
    } else if (errno != EEXIST) {
        return fail(error, errno, directory_);
    }
    // A directory that already existed is only checked, never repaired. One just made is checked
    // as well, so a caller other than root gets EPERM here.
    const int fd = openTrustedDirectory(error);
    if (fd < 0) {
        return false;
    }
    ::close(fd);
    return true;
}

int Authority::openTrustedDirectory(Error* error) const {
    // O_PATH needs no read permission on the directory, which mode 01733 denies to all but root,
    // and the descriptor still serves fstat, openat and unlinkat.
    const int fd = ::open(directory_.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        fail(error, errno, directory_);
        return -1;
    }
    struct stat st {};
    // The check is made on the open descriptor that callers then pass to openat, so renaming or
    // replacing the path afterwards cannot swap the directory.
    if (::fstat(fd, &st) != 0 || !isTrustedDirectory(st)) {
        ::close(fd);
        fail(error, EPERM, directory_);
        return -1;
    }
    return fd;
}

std::unique_ptr<Authorization> Authority::create(Error* error) const {
    AuthorizationExternalForm form{};
    if (!fillRandom(&form)) {
        fail(error, errno != 0 ? errno : EIO, {});
        return nullptr;
    }
    const int directoryFd = openTrustedDirectory(error);
    if (directoryFd < 0) {
        return nullptr;
    }
    const std::string name = Authorization::fileNameFor(form);
    // O_EXCL makes an existing name an error instead of reusing another's file. O_APPEND puts each
    // new right after the earlier ones. O_CLOEXEC keeps the lock from living on in a program
    // started with exec.
    const int fd = ::openat(directoryFd, name.c_str(),
                            O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        fail(error, errno, directory_);
        ::close(directoryFd);
        return nullptr;
    }
    // The lock belongs to the open description, so it lasts until the last descriptor for it is
    // closed, and the kernel drops it even when the holder crashes.
    if (!wholeFileLock(fd, F_WRLCK, F_OFD_SETLK)) {
        const int saved = errno;
        ::unlinkat(directoryFd, name.c_str(), 0);
        ::close(fd);
        ::close(directoryFd);
        fail(error, saved, directory_);
        return nullptr;
    }
    std::unique_ptr<Authorization> authorization(new (std::nothrow)
                                                     Authorization(directoryFd, fd, form, true));
    // When the allocation fails no constructor has run, so the file and both descriptors are still
    // this function's to undo. Otherwise they now belong to the authorization.
    if (!authorization) {
        ::unlinkat(directoryFd, name.c_str(), 0);
        ::close(fd);
        ::close(directoryFd);
        fail(error, ENOMEM, directory_);
    }
    return authorization;
}

bool Authority::copyRights(Authorization& authorization, std::string_view rightName,
                           std::uint32_t flags, Error* error) const {
    // A newline separates rights in the file, so "a\nb" would be written as two of them. The
    // explicit length 2 keeps the NUL in the search set, where a plain literal would end before
    // it.
    if (rightName.empty() ||
        rightName.find_first_of(std::string_view("\n\0", 2)) != std::string_view::npos) {
        return fail(error, EINVAL, {});
    }
    // A recreated authorization ends here whatever the flags say; nothing below runs for it.
    if (!authorization.isHeld()) {
        return passes(authorization.fd_, rightName) || fail(error, EPERM, {});
    }
    std::string contents;
    if (!readRights(authorization.fd_, &contents)) {
        return fail(error, EIO, {});
    }
    // A right already held is confirmed whatever the flags, and is not written a second time.
    if (listsRight(contents, rightName)) {
        return true;
    }
    if ((flags & kAuthorizationFlagExtendRights) == 0 || !isAdministrator(::geteuid())) {
        return fail(error, EPERM, {});
    }
    // The newline goes out last, so a checker reading in the middle of a write sees an unfinished
    // line and does not count it.
    std::string line(rightName);
    line.push_back('\n');
    if (!writeAll(authorization.fd_, line)) {
        return fail(error, errno != 0 ? errno : EIO, {});
    }
    return true;
}

std::unique_ptr<Authorization> Authority::createFromExternalForm(
    const AuthorizationExternalForm& form, Error* error) const {
    const int directoryFd = openTrustedDirectory(error);
    if (directoryFd < 0) {
        return nullptr;
    }
    // The object is made before the file is opened because it supplies the file name. From here on
    // it owns directoryFd, so the failure below returns without closing it.
    std::unique_ptr<Authorization> authorization(new (std::nothrow)
                                                     Authorization(directoryFd, -1, form, false));
    if (!authorization) {
        ::close(directoryFd);
        fail(error, ENOMEM, {});
        return nullptr;
    }
    // Non-blocking so that a FIFO planted under a form's name cannot stall the checker.
    authorization->fd_ = ::openat(directoryFd, authorization->fileName().c_str(),
                                  O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (authorization->fd_ < 0) {
        fail(error, errno, {});
        return nullptr;
    }
    return authorization;
}

void Authority::free(std::unique_ptr<Authorization> authorization, std::uint32_t flags) const {
    // A forked copy whose pid differs from creator_ leaves the file in place. The unlink must come
    // before the authorization is destroyed, since it uses its directoryFd_. Null is accepted and
    // does nothing.
    if (authorization && authorization->isHeld() &&
        (flags & kAuthorizationFlagDestroyRights) != 0 && authorization->creator_ == ::getpid()) {
        ::unlinkat(authorization->directoryFd_, authorization->fileName().c_str(), 0);
    }
}

// Answers from the user and group databases, not from the groups of the running process, so a
// changed membership counts without a new login. An unknown uid or a failed lookup gives false.
bool Authority::isAdministrator(uid_t uid) {
    if (uid == 0) {
        return true;
    }
    std::vector<char> buffer(16384);
    struct passwd pwd {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(uid, &pwd, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
        return false;
    }
    int count = 32;
    std::vector<gid_t> groups;
    for (;;) {
        groups.resize(static_cast<std::size_t>(count));
        const int wanted = count;
        // When the array is too small the call fails and puts the needed number in count: for 40
        // groups the first round asks with 32 and the second with 40. Should count not grow, it is
        // doubled so that the loop still advances. The list includes the primary group.
        if (::getgrouplist(pwd.pw_name, pwd.pw_gid, groups.data(), &count) >= 0) {
            groups.resize(static_cast<std::size_t>(count));
            break;
        }
        if (count <= wanted) {
            count = wanted * 2;
        }
    }
    for (const char* name : kAdministratorGroups) {
        std::vector<char> groupBuffer(16384);
        struct group grp {};
        struct group* entry = nullptr;
        // A group that does not exist gives 0 with a null entry, so systems lacking some of the
        // names simply skip them.
        if (::getgrnam_r(name, &grp, groupBuffer.data(), groupBuffer.size(), &entry) == 0 &&
            entry != nullptr &&
            std::find(groups.begin(), groups.end(), entry->gr_gid) != groups.end()) {
            return true;
        }
    }
    return false;
}

bool Authority::isAdministratorGroup(gid_t gid) {
    if (gid == 0) {
        return true;
    }
    for (const char* name : kAdministratorGroups) {
        std::vector<char> buffer(16384);
        struct group grp {};
        struct group* entry = nullptr;
        if (::getgrnam_r(name, &grp, buffer.data(), buffer.size(), &entry) == 0 &&
            entry != nullptr && entry->gr_gid == gid) {
            return true;
        }
    }
    return false;
}
