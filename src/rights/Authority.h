// The authority: authorizations that are bearer tokens nobody can guess or forge, that die
// with their holder, and whose rights root records.
//
// An authorization is a file in the authorities directory, named by the hex digits of its
// 32-byte external form (which comes from getrandom). Its holder creates the file with
// O_EXCL and mode 0600 and keeps an open-file-description write lock on it for the
// authorization's lifetime. The directory is root-owned with mode 01733: anyone may create
// a file there, nobody but root may list it, nobody may remove another's file. It is a small
// file system of its own (AuthorizationsFolder.h), so that what users put there fills
// nothing else.
//
// Who holds a right is never the holder's word. Root records each grant in its grants folder
// (directory() + ".granted", root's, mode 0700, outside every folder a user can write): for a
// process of root its own, for anyone else's what polkit allowed, asked by the daemon. A
// record is bound to the form's file (device, inode, birth time, owner) and to the process
// that held it when the grant was made (its pid and start time): a file recreated under the
// same name, or a later process that locks the file its holder left behind, inherits
// nothing. Records of forms whose file or holder is gone are swept.
//
// A form passes for a right when its file is a regular file with one link, writable by
// nobody but its owner, locked by a live open description, and granted the right by root's
// record for that very file and a holder still alive (or, as before, owned by root and
// listing the right itself). Judging a form never prompts, never writes, and needs nothing
// from the holder.
//
// Threading: an Authority keeps no mutable state; its calls may be made from any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/Error.h"
#include "platform/base/Expected.h"
#include "platform/base/UniqueFd.h"
#include "rights/Authorization.h"

inline constexpr std::uint32_t kAuthorizationFlagDefaults = 0;
inline constexpr std::uint32_t kAuthorizationFlagInteractionAllowed = 1;
inline constexpr std::uint32_t kAuthorizationFlagExtendRights = 2;
inline constexpr std::uint32_t kAuthorizationFlagDestroyRights = 8;
inline constexpr std::uint32_t kAuthorizationFlagPreAuthorize = 0x10;

// The file behind a form when a grant is recorded.
struct AuthorizationFileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    uid_t owner = 0;
    // When the file was made, where the file system tells (0 otherwise): a new file under a
    // reused inode number differs here.
    std::int64_t birthSeconds = 0;
    std::uint32_t birthNanoseconds = 0;
    friend bool operator==(const AuthorizationFileIdentity&,
                           const AuthorizationFileIdentity&) = default;
};

// The process that held a form when its grant was made.
struct AuthorizationHolder {
    pid_t pid = 0;
    std::uint64_t startTime = 0;  // ProcessStartTime.h
    friend bool operator==(const AuthorizationHolder&, const AuthorizationHolder&) = default;

    // The calling process, or nothing when /proc cannot tell its start time.
    static std::optional<AuthorizationHolder> self();
};

class Authority {
  public:
    static constexpr std::string_view kDefaultDirectory = "/run/com.zentu.authorizations";
    // The grants folder's name is the directory's with this appended.
    static constexpr std::string_view kGrantsSuffix = ".granted";
    // Records kept at once; every form needs a live holder, so this bounds what one
    // machine's users can make root keep.
    static constexpr std::size_t kMaxGrants = 4096;

    explicit Authority(std::string directory = std::string(kDefaultDirectory));

    // The process-wide authority over kDefaultDirectory; never destroyed.
    static const Authority& shared();

    const std::string& directory() const { return directory_; }
    const std::string& grantsDirectory() const { return grantsDirectory_; }

    // Creates the directory root-owned with mode 01733 when it is missing (the daemon
    // calls this at start-up, as root), and the grants folder, root-owned with mode 0700;
    // stale records are swept. Fails with EPERM when the directory is not a root-owned
    // directory of exactly that mode, or the grants folder not root's own folder: such a
    // place is not trusted. Nothing a user makes in the directory matters here.
    bool prepareDirectory(Error* error = nullptr) const;

    // A new authorization holding no rights, held by this process. Fails when the
    // directory is missing or not trusted (EPERM): a form is a secret and its name must
    // not land where others can list it.
    std::unique_ptr<Authorization> create(Error* error = nullptr) const;

    // Asks authorization for the right. In a process of root, a held authorization that
    // lacks it gets it when flags has kAuthorizationFlagExtendRights: root records its own
    // grant, bound to this process. Anyone else's held authorization gets EPERM here: its
    // rights are asked of the daemon's authority object (see XNTAdminRights). A recreated
    // authorization is only judged, as described above, and never extended. Fails with
    // EPERM when the right is not granted.
    bool copyRights(Authorization& authorization, std::string_view rightName, std::uint32_t flags,
                    Error* error = nullptr) const;

    AuthorizationExternalForm makeExternalForm(const Authorization& authorization) const {
        return authorization.externalForm();
    }

    // Opens the authorization a form names, for judging. Fails when there is none.
    std::unique_ptr<Authorization> createFromExternalForm(const AuthorizationExternalForm& form,
                                                          Error* error = nullptr) const;

    // Frees authorization. With kAuthorizationFlagDestroyRights the holder's file is
    // removed too; a recreated authorization is only closed, whatever the flags.
    void free(std::unique_ptr<Authorization> authorization, std::uint32_t flags) const;

    // The owner of the file behind a recreated authorization (the holder's uid).
    static std::optional<uid_t> ownerOf(const Authorization& authorization);

    // For the daemon, before it asks polkit for caller: the file behind form, when it is
    // held by caller as an authorization must be (a regular file of caller's, mode 0600,
    // one link, locked by a live holder; opened without following a link). Fails with
    // EPERM otherwise, ENOENT when there is no such file.
    std::optional<AuthorizationFileIdentity> heldBy(const AuthorizationExternalForm& form,
                                                    uid_t caller, Error* error = nullptr) const;

    // Records that the authorization whose file is identity, held by holder, holds
    // rightName (root only). Refused (ESTALE) when the file behind form is no longer
    // identity or no longer held, or holder is gone. A record for an older file or another
    // holder is replaced. Stale records are swept first; ENOSPC when kMaxGrants live records
    // remain.
    bool recordGrant(const AuthorizationExternalForm& form,
                     const AuthorizationFileIdentity& identity, const AuthorizationHolder& holder,
                     std::string_view rightName, Error* error = nullptr) const;

    // Removes the records whose form's file is gone, unlocked or replaced, or whose holder
    // has ended; returns how many records remain.
    std::size_t sweepGrants() const;

  private:
    // The authorities directory, when it is one to trust (EPERM otherwise).
    Expected<UniqueFd> openTrustedDirectory() const;
    // The grants folder, made when missing (root only), when it is root's own.
    Expected<UniqueFd> openGrants(bool create) const;

    std::string directory_;
    std::string grantsDirectory_;
};
