#include "rights/Authority.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <new>

#include "platform/base/ProcessStartTime.h"
#include "platform/base/UniqueFd.h"

namespace {

constexpr mode_t kDirectoryMode = 01733;
constexpr mode_t kGrantedMode = 0700;
// A holder lists a handful of short names; anything larger is not ours.
constexpr off_t kMaxRightsFileSize = 64 * 1024;
constexpr std::size_t kFormNameLength = kAuthorizationExternalFormLength * 2;

bool isTrustedDirectory(const struct stat& st) {
    return S_ISDIR(st.st_mode) && st.st_uid == 0 && (st.st_mode & 07777) == kDirectoryMode;
}

bool isFormName(std::string_view name) {
    return name.size() == kFormNameLength &&
           name.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

bool fail(Error* error, int errnum, std::string_view path) {
    setError(error, Error::posix(errnum, path));
    return false;
}

bool wholeFileLock(int fd, short type, int command) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;
    if (::fcntl(fd, command, &lock) != 0) {
        return false;
    }
    return command != F_OFD_GETLK || lock.l_type != F_UNLCK;
}

// The first size bytes of fd, where the size is known already.
bool readKnownSize(int fd, std::uint64_t size, std::string* contents) {
    if (size > static_cast<std::uint64_t>(kMaxRightsFileSize)) {
        return false;
    }
    contents->assign(static_cast<std::size_t>(size), '\0');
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

bool listsRight(std::string_view contents, std::string_view rightName) {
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

// A record: "<device> <inode> <birth s> <birth ns> <owner> <holder pid> <holder start>\n"
// and then one right per line.
std::string recordText(const AuthorizationFileIdentity& identity, const AuthorizationHolder& holder,
                       std::string_view rights) {
    std::string text = std::to_string(identity.device) + " " + std::to_string(identity.inode) +
                       " " + std::to_string(identity.birthSeconds) + " " +
                       std::to_string(identity.birthNanoseconds) + " " +
                       std::to_string(identity.owner) + " " + std::to_string(holder.pid) + " " +
                       std::to_string(holder.startTime) + "\n";
    text += rights;
    return text;
}

template <class T>
bool parseNumber(std::string_view* rest, char end, T* value) {
    const auto stop = rest->find(end);
    if (stop == std::string_view::npos || stop == 0) {
        return false;
    }
    const auto [ptr, ec] = std::from_chars(rest->data(), rest->data() + stop, *value);
    if (ec != std::errc() || ptr != rest->data() + stop) {
        return false;
    }
    rest->remove_prefix(stop + 1);
    return true;
}

struct Record {
    AuthorizationFileIdentity identity;
    AuthorizationHolder holder;
    std::string_view rights;
};

// The record text holds, or nothing when it is not one.
std::optional<Record> parseRecord(std::string_view text) {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t birthSeconds = 0;
    std::uint32_t birthNanoseconds = 0;
    std::uint32_t owner = 0;
    std::int32_t pid = 0;
    std::uint64_t start = 0;
    if (!parseNumber(&text, ' ', &device) || !parseNumber(&text, ' ', &inode) ||
        !parseNumber(&text, ' ', &birthSeconds) || !parseNumber(&text, ' ', &birthNanoseconds) ||
        !parseNumber(&text, ' ', &owner) || !parseNumber(&text, ' ', &pid) ||
        !parseNumber(&text, '\n', &start)) {
        return std::nullopt;
    }
    return Record{{static_cast<dev_t>(device), static_cast<ino_t>(inode), static_cast<uid_t>(owner),
                   birthSeconds, birthNanoseconds},
                  {static_cast<pid_t>(pid), start},
                  text};
}

// The file behind fd as a record names it.
std::optional<AuthorizationFileIdentity> identityOf(int fd) {
    struct statx stx {};
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &stx) != 0) {
        return std::nullopt;
    }
    AuthorizationFileIdentity identity{::makedev(stx.stx_dev_major, stx.stx_dev_minor),
                                       static_cast<ino_t>(stx.stx_ino), stx.stx_uid};
    if ((stx.stx_mask & STATX_BTIME) != 0) {
        identity.birthSeconds = stx.stx_btime.tv_sec;
        identity.birthNanoseconds = stx.stx_btime.tv_nsec;
    }
    return identity;
}

// Whether fd is the file of a live authorization: a regular file with one link, written by
// nobody but its owner, locked by a live holder.
bool isAlive(int fd, struct stat* st) {
    if (::fstat(fd, st) != 0 || !S_ISREG(st->st_mode) || st->st_nlink != 1 ||
        (st->st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return false;
    }
    return wholeFileLock(fd, F_WRLCK, F_OFD_GETLK);
}

// Root's record for formName, read into *text: what it says when it is one of root's.
std::optional<Record> readRecord(int grantsFd, const std::string& formName, std::string* text) {
    const UniqueFd record(
        ::openat(grantsFd, formName.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!record || ::fstat(record.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 ||
        !readKnownSize(record.get(), static_cast<std::uint64_t>(st.st_size), text)) {
        return std::nullopt;
    }
    return parseRecord(*text);
}

// Whether record is for the live file behind fd and its holder is alive still.
bool recordHolds(const Record& record, int fd) {
    const auto identity = identityOf(fd);
    return identity && *identity == record.identity &&
           processIsAlive(record.holder.pid, record.holder.startTime);
}

// Judges a recreated authorization's file; reads only.
bool passes(int grantsFd, const std::string& formName, int fd, std::string_view rightName) {
    struct stat st {};
    if (!isAlive(fd, &st)) {
        return false;  // gone, replaced, or nobody alive holds it
    }
    std::string contents;
    if (st.st_uid == 0 && st.st_size > 0 &&
        readKnownSize(fd, static_cast<std::uint64_t>(st.st_size), &contents) &&
        listsRight(contents, rightName)) {
        return true;  // a root process's own list, as older ones kept it
    }
    if (grantsFd < 0) {
        return false;
    }
    const auto record = readRecord(grantsFd, formName, &contents);
    return record && recordHolds(*record, fd) && listsRight(std::string(record->rights), rightName);
}

bool isRightName(std::string_view rightName) {
    return !rightName.empty() &&
           rightName.find_first_of(std::string_view("\n\0", 2)) == std::string_view::npos;
}

// What a name leads to now (relative to folder), without following a link at its end.
bool statName(int folder, const std::string& name, struct statx* stx) {
    return ::statx(folder, name.c_str(), AT_SYMLINK_NOFOLLOW | AT_STATX_SYNC_AS_STAT,
                   STATX_BASIC_STATS | STATX_BTIME, stx) == 0;
}

bool sameObject(const struct statx& stx, dev_t device, ino_t inode) {
    return ::makedev(stx.stx_dev_major, stx.stx_dev_minor) == device &&
           static_cast<ino_t>(stx.stx_ino) == inode;
}

// Where a name leads now, against the object held under it: false when it leads nowhere,
// nothing when it leads to another object (the form is then judged afresh), else true, with
// what it leads to in stx.
std::optional<bool> leadsToHeld(int folder, const std::string& name, dev_t device, ino_t inode,
                                struct statx* stx) {
    if (!statName(folder, name, stx)) {
        return false;
    }
    if (!sameObject(*stx, device, inode)) {
        return std::nullopt;
    }
    return true;
}

// The same for one of root's folders, which must also still be root's, with its mode.
std::optional<bool> rootFolderHeld(const std::string& path, dev_t device, ino_t inode,
                                   mode_t mode) {
    struct statx folder {};
    const std::optional<bool> held = leadsToHeld(AT_FDCWD, path, device, inode, &folder);
    if (!held || !*held) {
        return held;
    }
    return S_ISDIR(folder.stx_mode) && folder.stx_uid == 0 && (folder.stx_mode & 07777) == mode;
}

AuthorizationFileIdentity identityOf(const struct statx& stx) {
    AuthorizationFileIdentity identity{::makedev(stx.stx_dev_major, stx.stx_dev_minor),
                                       static_cast<ino_t>(stx.stx_ino), stx.stx_uid};
    if ((stx.stx_mask & STATX_BTIME) != 0) {
        identity.birthSeconds = stx.stx_btime.tv_sec;
        identity.birthNanoseconds = stx.stx_btime.tv_nsec;
    }
    return identity;
}

// A pidfd of pid, when it is still the process that started at startTime.
UniqueFd pidfdOf(const AuthorizationHolder& holder) {
    UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, holder.pid, 0)));
    // Opened first: a pid used again after this names another pidfd's process.
    if (pidfd && !processIsAlive(holder.pid, holder.startTime)) {
        pidfd.reset();
    }
    return pidfd;
}

// Whether the process behind pidfd has not exited (its pidfd is readable once it has).
bool stillRunning(const UniqueFd& pidfd) {
    if (!pidfd) {
        return false;
    }
    pollfd wait{pidfd.get(), POLLIN, 0};
    int ready;
    do {
        ready = ::poll(&wait, 1, 0);
    } while (ready < 0 && errno == EINTR);
    return ready == 0;
}

bool writeFileAt(int folder, const std::string& name, std::string_view text) {
    UniqueFd fd(::openat(folder, name.c_str(),
                         O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    return fd && writeAll(fd.get(), text) && ::fsync(fd.get()) == 0 && !fd.close();
}

// Owns the union member without ever destroying it: the exit hooks of the rights
// objects may still use the shared authority after static destructors have run.
union SharedAuthority {
    SharedAuthority() : value() {}
    ~SharedAuthority() {}
    Authority value;
};

}  // namespace

std::optional<AuthorizationHolder> AuthorizationHolder::self() {
    const pid_t pid = ::getpid();
    const auto start = processStartTime(pid);
    if (!start) {
        return std::nullopt;
    }
    return AuthorizationHolder{pid, *start};
}

Authority::Authority(std::string directory, std::size_t maxGrants)
    : directory_(std::move(directory)),
      grantsDirectory_(directory_ + std::string(kGrantsSuffix)),
      maxGrants_(maxGrants) {}

const Authority& Authority::shared() {
    static SharedAuthority authority;
    return authority.value;
}

bool Authority::prepareDirectory(Error* error) const {
    if (::mkdir(directory_.c_str(), kDirectoryMode) == 0) {
        // mkdir applied the umask; set the mode on what we just made.
        const UniqueFd fd(
            ::open(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd || ::fchmod(fd.get(), kDirectoryMode) != 0) {
            return fail(error, errno, directory_);
        }
    } else if (errno != EEXIST) {
        return fail(error, errno, directory_);
    }
    if (const Expected<UniqueFd> trusted = openTrustedDirectory(); !trusted) {
        setError(error, trusted.error());
        return false;
    }
    if (::geteuid() != 0) {
        return true;  // only root keeps records
    }
    if (const Expected<UniqueFd> grants = openGrants(true); !grants) {
        setError(error, grants.error());
        return false;
    }
    sweepGrants();
    return true;
}

Expected<UniqueFd> Authority::openTrustedDirectory() const {
    UniqueFd fd(::open(directory_.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        return Error::posix(errno, directory_);
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !isTrustedDirectory(st)) {
        return Error::posix(EPERM, directory_);
    }
    return fd;
}

Expected<UniqueFd> Authority::openGrants(bool create) const {
    if (create && ::mkdir(grantsDirectory_.c_str(), kGrantedMode) != 0 && errno != EEXIST) {
        return Error::posix(errno, grantsDirectory_);
    }
    UniqueFd fd(::open(grantsDirectory_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        return Error::posix(errno == ELOOP || errno == ENOTDIR ? EPERM : errno, grantsDirectory_);
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0) {
        return Error::posix(EPERM, grantsDirectory_);
    }
    // Root made it, or root's mkdir's umask loosened it: only root may read or write there.
    if ((st.st_mode & 07777) != kGrantedMode &&
        (!create || ::fchmod(fd.get(), kGrantedMode) != 0)) {
        return Error::posix(EPERM, grantsDirectory_);
    }
    return fd;
}

std::unique_ptr<Authorization> Authority::create(Error* error) const {
    AuthorizationExternalForm form{};
    if (!fillRandom(&form)) {
        fail(error, errno != 0 ? errno : EIO, {});
        return nullptr;
    }
    Expected<UniqueFd> directory = openTrustedDirectory();
    if (!directory) {
        setError(error, directory.error());
        return nullptr;
    }
    const int directoryFd = directory->get();
    const std::string name = Authorization::fileNameFor(form);
    UniqueFd fd(::openat(directoryFd, name.c_str(),
                         O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) {
        fail(error, errno, directory_);
        return nullptr;
    }
    if (!wholeFileLock(fd.get(), F_WRLCK, F_OFD_SETLK)) {
        const int saved = errno;
        ::unlinkat(directoryFd, name.c_str(), 0);
        fail(error, saved, directory_);
        return nullptr;
    }
    std::unique_ptr<Authorization> authorization(
        new (std::nothrow) Authorization(std::move(directory).value(), std::move(fd), form, true));
    if (!authorization) {
        ::unlinkat(directoryFd, name.c_str(), 0);
        fail(error, ENOMEM, directory_);
    }
    return authorization;
}

bool Authority::copyRights(Authorization& authorization, std::string_view rightName,
                           std::uint32_t flags, Error* error) const {
    if (rightName.empty() ||
        rightName.find_first_of(std::string_view("\n\0", 2)) != std::string_view::npos) {
        return fail(error, EINVAL, {});
    }
    if (!authorization.isHeld()) {
        const Expected<UniqueFd> grants = openGrants(false);
        return passes(grants ? grants->get() : -1, authorization.fileName(),
                      authorization.fd_.get(), rightName) ||
               fail(error, EPERM, {});
    }
    if (::geteuid() != 0) {
        return fail(error, EPERM, {});  // only root's record decides; the daemon keeps it
    }
    const auto identity = identityOf(authorization.fd_.get());
    const auto holder = AuthorizationHolder::self();
    if (!identity || !holder) {
        return fail(error, EIO, {});
    }
    // Root's own grant is root's record, as every other: judged the same way.
    const Expected<UniqueFd> grants = openGrants(false);
    std::string text;
    if (grants) {
        if (const auto record = readRecord(grants->get(), authorization.fileName(), &text);
            record && record->identity == *identity && record->holder == *holder &&
            listsRight(std::string(record->rights), rightName)) {
            return true;
        }
    }
    if ((flags & kAuthorizationFlagExtendRights) == 0) {
        return fail(error, EPERM, {});
    }
    return recordGrant(authorization.externalForm(), *identity, *holder, rightName, error);
}

std::unique_ptr<Authorization> Authority::createFromExternalForm(
    const AuthorizationExternalForm& form, Error* error) const {
    Expected<UniqueFd> directory = openTrustedDirectory();
    if (!directory) {
        setError(error, directory.error());
        return nullptr;
    }
    const int directoryFd = directory->get();
    std::unique_ptr<Authorization> authorization(
        new (std::nothrow) Authorization(std::move(directory).value(), UniqueFd(), form, false));
    if (!authorization) {
        fail(error, ENOMEM, {});
        return nullptr;
    }
    // Non-blocking so that a FIFO planted under a form's name cannot stall the checker.
    authorization->fd_.reset(::openat(directoryFd, authorization->fileName().c_str(),
                                      O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!authorization->fd_) {
        fail(error, errno, {});
        return nullptr;
    }
    return authorization;
}

void Authority::free(std::unique_ptr<Authorization> authorization, std::uint32_t flags) const {
    if (authorization && authorization->isHeld() &&
        (flags & kAuthorizationFlagDestroyRights) != 0 && authorization->creator_ == ::getpid()) {
        ::unlinkat(authorization->directoryFd_.get(), authorization->fileName().c_str(), 0);
    }
}

std::optional<uid_t> Authority::ownerOf(const Authorization& authorization) {
    struct stat st {};
    if (!authorization.fd_ || ::fstat(authorization.fd_.get(), &st) != 0) {
        return std::nullopt;
    }
    return st.st_uid;
}

std::optional<AuthorizationFileIdentity> Authority::heldBy(const AuthorizationExternalForm& form,
                                                           uid_t caller, Error* error) const {
    const Expected<UniqueFd> directory = openTrustedDirectory();
    if (!directory) {
        setError(error, directory.error());
        return std::nullopt;
    }
    const std::string name = Authorization::fileNameFor(form);
    const UniqueFd fd(::openat(directory->get(), name.c_str(),
                               O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) {
        fail(error, errno == ELOOP ? EPERM : errno, {});
        return std::nullopt;
    }
    struct stat st {};
    if (!isAlive(fd.get(), &st) || st.st_uid != caller || (st.st_mode & 07777) != 0600) {
        fail(error, EPERM, {});
        return std::nullopt;
    }
    const auto identity = identityOf(fd.get());
    if (!identity) {
        fail(error, errno, {});
    }
    return identity;
}

bool Authority::recordGrant(const AuthorizationExternalForm& form,
                            const AuthorizationFileIdentity& identity,
                            const AuthorizationHolder& holder, std::string_view rightName,
                            Error* error) const {
    if (rightName.empty() ||
        rightName.find_first_of(std::string_view("\n\0", 2)) != std::string_view::npos) {
        return fail(error, EINVAL, {});
    }
    // The file, or its holder, may have changed while polkit was asked: the grant is for the
    // one judged.
    const auto current = heldBy(form, identity.owner);
    if (!current || *current != identity || !processIsAlive(holder.pid, holder.startTime)) {
        return fail(error, ESTALE, {});
    }
    const Expected<UniqueFd> grants = openGrants(false);
    if (!grants) {
        setError(error, grants.error());
        return false;
    }
    const int grantsFd = grants->get();
    const std::string name = Authorization::fileNameFor(form);
    std::string text;
    std::string kept;
    if (const auto record = readRecord(grantsFd, name, &text);
        record && record->identity == identity && record->holder == holder) {
        if (listsRight(std::string(record->rights), rightName)) {
            return true;
        }
        kept = std::string(record->rights);
    } else if (sweepGrants() >= maxGrants_) {
        return fail(error, ENOSPC, grantsDirectory_);
    }
    kept.append(rightName);
    kept.push_back('\n');
    // Written whole under a temporary name, then renamed over the old record.
    const std::string temporary = name + ".new";
    if (!writeFileAt(grantsFd, temporary, recordText(identity, holder, kept)) ||
        ::renameat(grantsFd, temporary.c_str(), grantsFd, name.c_str()) != 0) {
        const int saved = errno != 0 ? errno : EIO;
        ::unlinkat(grantsFd, temporary.c_str(), 0);
        return fail(error, saved, grantsDirectory_);
    }
    return true;
}

std::size_t Authority::sweepGrants() const {
    const Expected<UniqueFd> trusted = openTrustedDirectory();
    Expected<UniqueFd> grants = openGrants(false);
    if (!trusted || !grants) {
        return 0;
    }
    const int directoryFd = trusted->get();
    const Expected<UniqueDir> listing = openDirectoryStream(std::move(grants).value());
    if (!listing) {
        return 0;
    }
    const int grantsFd = ::dirfd(listing->get());
    std::size_t remaining = 0;
    while (const dirent* entry = ::readdir(listing->get())) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        bool live = false;
        if (isFormName(name)) {
            const UniqueFd form(
                ::openat(directoryFd, entry->d_name,
                         O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
            struct stat st {};
            std::string text;
            if (form && isAlive(form.get(), &st)) {
                const auto record = readRecord(grantsFd, std::string(name), &text);
                live = record && recordHolds(*record, form.get());
            }
        }
        if (live) {
            ++remaining;
        } else {
            ::unlinkat(grantsFd, entry->d_name, 0);
        }
    }
    return remaining;
}

bool Authority::judgeKept(const AuthorizationExternalForm& form,
                          std::span<const std::string_view> rights, KeptFormJudgement& kept,
                          uid_t* owner) const {
    // A form shown once is judged as ever; what it opens is kept from its second showing on,
    // so that a connection that asks once pays nothing for the keeping.
    if (!kept.holds() && (!kept.shown_ || kept.form_ != form)) {
        kept.forget();
        kept.form_ = form;
        kept.shown_ = true;
        return judge(form, rights, owner);
    }
    // Twice at most: a name that leads elsewhere right after keeping is judged as ever.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (!kept.holds() || kept.form_ != form) {
            if (!keep(form, kept)) {
                kept.forget();
                break;
            }
        }
        if (const std::optional<bool> verdict = rejudge(kept, rights, owner)) {
            if (!*verdict) {
                kept.forget();  // nothing is kept for a form that does not pass
            }
            return *verdict;
        }
        kept.forget();
    }
    return judge(form, rights, owner);
}

bool Authority::keep(const AuthorizationExternalForm& form, KeptFormJudgement& kept) const {
    kept.forget();
    Expected<UniqueFd> directory = openTrustedDirectory();
    Expected<UniqueFd> grants = openGrants(false);
    if (!directory || !grants) {
        return false;
    }
    const std::string name = Authorization::fileNameFor(form);
    UniqueFd file(::openat(directory->get(), name.c_str(),
                           O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    UniqueFd record(
        ::openat(grants->get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat directoryStat {};
    struct stat grantsStat {};
    struct stat fileStat {};
    struct stat recordStat {};
    if (!file || !record || ::fstat(directory->get(), &directoryStat) != 0 ||
        ::fstat(grants->get(), &grantsStat) != 0 || ::fstat(file.get(), &fileStat) != 0 ||
        ::fstat(record.get(), &recordStat) != 0) {
        return false;
    }
    std::string text;
    if (S_ISREG(recordStat.st_mode) &&
        readKnownSize(record.get(), static_cast<std::uint64_t>(recordStat.st_size), &text)) {
        if (const auto parsed = parseRecord(text)) {
            kept.holder_ = parsed->holder;
            kept.holderPidfd_ = pidfdOf(parsed->holder);
        }
    }
    kept.form_ = form;
    kept.name_ = name;
    kept.directory_ = {directoryStat.st_dev, directoryStat.st_ino};
    kept.grants_ = {grantsStat.st_dev, grantsStat.st_ino};
    kept.fileIdentity_ = {fileStat.st_dev, fileStat.st_ino};
    kept.recordIdentity_ = {recordStat.st_dev, recordStat.st_ino};
    kept.directoryFd_ = std::move(directory).value();
    kept.grantsFd_ = std::move(grants).value();
    kept.file_ = std::move(file);
    kept.record_ = std::move(record);
    return true;
}

std::optional<bool> Authority::rejudge(const KeptFormJudgement& kept,
                                       std::span<const std::string_view> rights,
                                       uid_t* owner) const {
    // Each name must still lead to the object held open: then what statx tells of it is what
    // fstat of the descriptor would, and nothing else can stand under that name. Once a
    // folder's path leads to the folder held, names are looked up in the one held.
    if (const auto held = rootFolderHeld(directory_, kept.directory_.device, kept.directory_.inode,
                                         kDirectoryMode);
        !held || !*held) {
        return held;
    }
    struct statx file {};
    if (const auto held = leadsToHeld(kept.directoryFd_.get(), kept.name_,
                                      kept.fileIdentity_.device, kept.fileIdentity_.inode, &file);
        !held || !*held) {
        return held;
    }
    // Alive: a regular file with one link, written by nobody but its owner, locked.
    if (!S_ISREG(file.stx_mode) || file.stx_nlink != 1 ||
        (file.stx_mode & (S_IWGRP | S_IWOTH)) != 0 ||
        !wholeFileLock(kept.file_.get(), F_WRLCK, F_OFD_GETLK)) {
        return false;
    }
    const auto pass = [&] {
        if (owner != nullptr) {
            *owner = file.stx_uid;
        }
        return true;
    };
    std::string contents;
    if (file.stx_uid == 0 && file.stx_size > 0 &&
        readKnownSize(kept.file_.get(), file.stx_size, &contents)) {
        for (const std::string_view right : rights) {
            if (isRightName(right) && listsRight(contents, right)) {
                return pass();  // a root process's own list, as older ones kept it
            }
        }
    }
    if (const auto held =
            rootFolderHeld(grantsDirectory_, kept.grants_.device, kept.grants_.inode, kGrantedMode);
        !held || !*held) {
        return held;
    }
    struct statx record {};
    if (const auto held = leadsToHeld(kept.grantsFd_.get(), kept.name_, kept.recordIdentity_.device,
                                      kept.recordIdentity_.inode, &record);
        !held || !*held) {
        return held;
    }
    if (!S_ISREG(record.stx_mode) || record.stx_uid != 0 ||
        !readKnownSize(kept.record_.get(), record.stx_size, &contents)) {
        return false;
    }
    const std::optional<Record> parsed = parseRecord(contents);
    if (!parsed || parsed->identity != identityOf(file)) {
        return false;
    }
    // The holder's pidfd turns readable when it exits; only then is /proc asked.
    const bool holderAlive = (parsed->holder == kept.holder_ && stillRunning(kept.holderPidfd_)) ||
                             processIsAlive(parsed->holder.pid, parsed->holder.startTime);
    if (!holderAlive) {
        return false;
    }
    for (const std::string_view right : rights) {
        if (isRightName(right) && listsRight(parsed->rights, right)) {
            return pass();
        }
    }
    return false;
}

bool Authority::judge(const AuthorizationExternalForm& form,
                      std::span<const std::string_view> rights, uid_t* owner) const {
    std::unique_ptr<Authorization> recreated = createFromExternalForm(form);
    if (!recreated) {
        return false;
    }
    bool granted = false;
    for (const std::string_view right : rights) {
        if (copyRights(*recreated, right, kAuthorizationFlagExtendRights)) {
            granted = true;
            break;
        }
    }
    if (granted && owner != nullptr) {
        const auto fileOwner = ownerOf(*recreated);
        granted = fileOwner.has_value();
        *owner = fileOwner.value_or(0);
    }
    free(std::move(recreated), kAuthorizationFlagDefaults);
    return granted;
}
