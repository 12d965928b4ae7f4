// Whether root may install from a main application bundle. An install copies the bundle's
// resources into root's folders and then runs programs from them as root, so a bundle that
// anyone else can change would hand them root.
//
// Trusted owners are root and, when given, the user whose authorization was granted the
// administrator right for this install (polkit said yes for them: they could have root
// install anything anyway). Group membership trusts nobody; the one trusted group is
// root's (gid 0).
//
// Refused (with a POSIX EPERM error naming the object and a description under
// "NSLocalizedDescription") is a bundle where any object, or any folder looked in on the way
// to it (links on the way are resolved and their folders judged too), is
//   - owned by someone who is not a trusted owner, or
//   - writable by others, or
//   - writable by its group when that is not root's group, or when it has an ACL (whose
//     mask the group bits then are, and which may let other users and groups write).
// Links' own modes do not count (they have none that matters), and links inside the bundle
// are not followed (the copy copies them as links). A folder above the bundle that others
// may write to is accepted only when it is sticky (as /tmp is) and the entry looked up in it
// belongs to a trusted owner: nobody else can rename or replace that entry there.
//
// The answer also says whether root alone controls the bundle: every object owned by root,
// on one device, and not on a disk image (the image's owner controls its contents). Only
// then is the install's copy trusted (see DTCopyEngine.h). A bundle root does not control
// alone that holds a device node, fifo or socket is refused too (EPERM, naming it): the
// untrusted copy would refuse it, but only after the install's deletes.
//
// Other failures: no bundle at the path (ENOENT or ENOTDIR, naming the path asked for), a
// relative path (EINVAL), too many links on the way or a link in a folder that someone but
// root can change (ELOOP, as TrustedPathResolver), a tree deeper than kMaxDepth folders
// (ELOOP). The check walks the bundle by descriptors and holds one per level.
//
// Threading: blocking file-system calls; any thread.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>

#include "platform/base/Error.h"
#include "platform/base/Expected.h"
#include "platform/base/UniqueFd.h"

class DTBundleCheck {
  public:
    static constexpr int kMaxDepth = 256;
    static constexpr int kMaxLinks = 40;

    struct Result {
        std::optional<Error> refusal;  // nothing: the bundle may be installed from
        bool rootOnly = false;
    };

    static Result check(const std::string& bundlePath,
                        std::optional<uid_t> authorizedUser = std::nullopt);

  private:
    explicit DTBundleCheck(std::optional<uid_t> authorizedUser) : authorizedUser_(authorizedUser) {}

    Expected<UniqueFd> resolve(const std::string& bundlePath);
    std::optional<Error> walk(UniqueFd bundle, const std::string& bundlePath);
    std::optional<Error> judgeObject(int folder, const char* name, const struct stat& info,
                                     const std::string& path);
    std::optional<Error> judgeFolderAbove(int folder, const struct stat& entry,
                                          const std::string& path);
    bool isTrustedOwner(uid_t uid) const { return uid == 0 || uid == authorizedUser_; }
    static bool isTrustedGroup(gid_t gid) { return gid == 0; }

    bool rootOnly_ = true;
    dev_t device_ = 0;
    std::optional<std::string> firstSpecial_;  // a device node, fifo or socket
    std::optional<uid_t> authorizedUser_;
};
