// The authority: authorizations that are bearer tokens nobody can guess or forge, that die
// with their holder, and that only an administrator can make hold a right.
//
// An authorization is a file in the authorities directory, named by the hex digits of its
// 32-byte external form (which comes from getrandom). Its holder creates the file with
// O_EXCL and mode 0600 and keeps an open-file-description write lock on it for the
// authorization's lifetime; the file lists the names of the rights obtained, one per
// line. The directory is root-owned with mode 01733: anyone may create a file there,
// nobody but root may list it, nobody may remove another's file.
//
// A form passes for a right when its file is a regular file with one link, owned by an
// administrator and writable by nobody else, locked by a live open description (its
// holder, or a child that inherited the descriptor across fork) and lists the right.
// Judging a form never prompts, never writes, and needs nothing from the holder.
//
// Administrators are uid 0 and the members of the groups "sudo", "wheel" and "admin".
//
// Threading: an Authority keeps no mutable state; its calls may be made from any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/authority/Authorization.h"
#include "platform/base/Error.h"

inline constexpr std::uint32_t kAuthorizationFlagDefaults = 0;
inline constexpr std::uint32_t kAuthorizationFlagInteractionAllowed = 1;
inline constexpr std::uint32_t kAuthorizationFlagExtendRights = 2;
inline constexpr std::uint32_t kAuthorizationFlagDestroyRights = 8;
inline constexpr std::uint32_t kAuthorizationFlagPreAuthorize = 0x10;

class Authority {
  public:
    static constexpr std::string_view kDefaultDirectory = "/run/com.zentu.authorizations";

    explicit Authority(std::string directory = std::string(kDefaultDirectory));

    // The process-wide authority over kDefaultDirectory; never destroyed.
    static const Authority& shared();

    const std::string& directory() const { return directory_; }

    // Creates the directory root-owned with mode 01733 when it is missing (the daemon
    // calls this at start-up, as root). Fails with EPERM when what is there is not a
    // root-owned directory of exactly that mode: such a directory is not trusted.
    bool prepareDirectory(Error* error = nullptr) const;

    // A new authorization holding no rights, held by this process. Fails when the
    // directory is missing or not trusted (EPERM): a form is a secret and its name must
    // not land where others can list it.
    std::unique_ptr<Authorization> create(Error* error = nullptr) const;

    // Asks authorization for the right. A held authorization that lacks it gets it when
    // flags has kAuthorizationFlagExtendRights and this process is an administrator (no
    // prompt is possible; kAuthorizationFlagInteractionAllowed changes nothing). A
    // recreated authorization is only judged, as described above, and never extended.
    // Fails with EPERM when the right is not granted.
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

    static bool isAdministrator(uid_t uid);
    // Whether gid is an administrators' group: root's group (0) or one of the three above.
    static bool isAdministratorGroup(gid_t gid);

  private:
    int openTrustedDirectory(Error* error) const;

    std::string directory_;
};
