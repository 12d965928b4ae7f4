#include "rights/Authority.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <new>

#include "platform/base/RandomName.h"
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

bool isTrustedGrantedFolder(const struct stat& st) {
    return S_ISDIR(st.st_mode) && st.st_uid == 0 && (st.st_mode & 07777) == kGrantedMode;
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

// A record: "<device> <inode> <owner>\n" and then one right per line.
std::string recordText(const AuthorizationFileIdentity& identity, std::string_view rights) {
    std::string text = std::to_string(identity.device) + " " + std::to_string(identity.inode) +
                       " " + std::to_string(identity.owner) + "\n";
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

// The identity a record names and the rights after it; false when it is not a record.
bool parseRecord(std::string_view text, AuthorizationFileIdentity* identity,
                 std::string_view* rights) {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint32_t owner = 0;
    if (!parseNumber(&text, ' ', &device) || !parseNumber(&text, ' ', &inode) ||
        !parseNumber(&text, '\n', &owner)) {
        return false;
    }
    *identity = {static_cast<dev_t>(device), static_cast<ino_t>(inode), static_cast<uid_t>(owner)};
    *rights = text;
    return true;
}

AuthorizationFileIdentity identityOf(const struct stat& st) {
    return {st.st_dev, st.st_ino, st.st_uid};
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

// The trusted granted folder of the authorities directory, or nothing.
UniqueFd openGrantedFolder(int directoryFd, int flags) {
    const std::string name(Authority::kGrantedFolder);
    UniqueFd fd(::openat(directoryFd, name.c_str(), flags | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !isTrustedGrantedFolder(st)) {
        return UniqueFd();
    }
    return fd;
}

// The rights root's record grants to the file behind fd (of identity), read into *rights.
bool readRecord(int directoryFd, const std::string& formName,
                const AuthorizationFileIdentity& identity, std::string* text,
                std::string_view* rights) {
    const UniqueFd granted = openGrantedFolder(directoryFd, O_RDONLY);
    if (!granted) {
        return false;
    }
    const UniqueFd record(
        ::openat(granted.get(), formName.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!record || ::fstat(record.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0) {
        return false;
    }
    AuthorizationFileIdentity recorded{};
    return readRights(record.get(), text) && parseRecord(*text, &recorded, rights) &&
           recorded == identity;
}

// Judges a recreated authorization's file; reads only.
bool passes(int directoryFd, const std::string& formName, int fd, std::string_view rightName) {
    struct stat st {};
    if (!isAlive(fd, &st)) {
        return false;  // gone, replaced, or nobody alive holds it
    }
    std::string contents;
    if (st.st_uid == 0 && readRights(fd, &contents) && listsRight(contents, rightName)) {
        return true;  // root records its own grants
    }
    std::string_view rights;
    return readRecord(directoryFd, formName, identityOf(st), &contents, &rights) &&
           listsRight(std::string(rights), rightName);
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

Authority::Authority(std::string directory) : directory_(std::move(directory)) {}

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
    const Expected<UniqueFd> trusted = openTrustedDirectory();
    if (!trusted) {
        setError(error, trusted.error());
        return false;
    }
    const UniqueFd& directory = *trusted;
    if (::geteuid() != 0) {
        return true;  // only root keeps records
    }
    const std::string name(kGrantedFolder);
    if (const UniqueFd granted = openGrantedFolder(directory.get(), O_PATH); !granted) {
        // Anyone may create entries here: one of a user's under the folder's name is moved
        // aside (root may, the directory being sticky) and a fresh folder made.
        const std::string aside = "." + name + "-" + randomName<16>();
        if (::renameat(directory.get(), name.c_str(), directory.get(), aside.c_str()) != 0 &&
            errno != ENOENT) {
            return fail(error, errno, directory_);
        }
        if (::mkdirat(directory.get(), name.c_str(), kGrantedMode) != 0) {
            return fail(error, errno, directory_);
        }
        const UniqueFd made = openGrantedFolder(directory.get(), O_RDONLY);
        if (!made && (::fchmodat(directory.get(), name.c_str(), kGrantedMode, 0) != 0 ||
                      !openGrantedFolder(directory.get(), O_PATH))) {
            return fail(error, EPERM, directory_);
        }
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
        return passes(authorization.directoryFd_.get(), authorization.fileName(),
                      authorization.fd_.get(), rightName) ||
               fail(error, EPERM, {});
    }
    if (::geteuid() != 0) {
        return fail(error, EPERM, {});  // only root's record decides; the daemon keeps it
    }
    std::string contents;
    if (!readRights(authorization.fd_.get(), &contents)) {
        return fail(error, EIO, {});
    }
    if (listsRight(contents, rightName)) {
        return true;
    }
    if ((flags & kAuthorizationFlagExtendRights) == 0) {
        return fail(error, EPERM, {});
    }
    std::string line(rightName);
    line.push_back('\n');
    if (!writeAll(authorization.fd_.get(), line)) {
        return fail(error, errno != 0 ? errno : EIO, {});
    }
    return true;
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
    return identityOf(st);
}

bool Authority::recordGrant(const AuthorizationExternalForm& form,
                            const AuthorizationFileIdentity& identity, std::string_view rightName,
                            Error* error) const {
    if (rightName.empty() ||
        rightName.find_first_of(std::string_view("\n\0", 2)) != std::string_view::npos) {
        return fail(error, EINVAL, {});
    }
    // The file may have changed while polkit was asked: the grant is for the one judged.
    const auto current = heldBy(form, identity.owner);
    if (!current || *current != identity) {
        return fail(error, ESTALE, {});
    }
    const Expected<UniqueFd> trusted = openTrustedDirectory();
    if (!trusted) {
        setError(error, trusted.error());
        return false;
    }
    const UniqueFd& directory = *trusted;
    const UniqueFd granted = openGrantedFolder(directory.get(), O_RDONLY);
    if (!granted) {
        return fail(error, EPERM, directory_);
    }
    const std::string name = Authorization::fileNameFor(form);
    std::string text;
    std::string_view rights;
    std::string kept;
    if (readRecord(directory.get(), name, identity, &text, &rights)) {
        if (listsRight(std::string(rights), rightName)) {
            return true;
        }
        kept = std::string(rights);
    } else if (sweepGrants() >= kMaxGrants) {
        return fail(error, ENOSPC, directory_);
    }
    kept.append(rightName);
    kept.push_back('\n');
    // Written whole under a temporary name, then renamed over the old record.
    const std::string temporary = name + ".new";
    if (!writeFileAt(granted.get(), temporary, recordText(identity, kept)) ||
        ::renameat(granted.get(), temporary.c_str(), granted.get(), name.c_str()) != 0) {
        const int saved = errno != 0 ? errno : EIO;
        ::unlinkat(granted.get(), temporary.c_str(), 0);
        return fail(error, saved, directory_);
    }
    return true;
}

std::size_t Authority::sweepGrants() const {
    const Expected<UniqueFd> trusted = openTrustedDirectory();
    if (!trusted) {
        return 0;
    }
    const UniqueFd& directory = *trusted;
    const Expected<UniqueDir> listing =
        openDirectoryStream(openGrantedFolder(directory.get(), O_RDONLY));
    if (!listing) {
        return 0;
    }
    const int grantedFd = ::dirfd(listing->get());
    std::size_t remaining = 0;
    while (const dirent* entry = ::readdir(listing->get())) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        bool live = false;
        if (isFormName(name)) {
            const UniqueFd form(
                ::openat(directory.get(), entry->d_name,
                         O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
            struct stat st {};
            std::string text;
            std::string_view rights;
            live = form && isAlive(form.get(), &st) &&
                   readRecord(directory.get(), std::string(name), identityOf(st), &text, &rights);
        }
        if (live) {
            ++remaining;
        } else {
            ::unlinkat(grantedFd, entry->d_name, 0);
        }
    }
    return remaining;
}
