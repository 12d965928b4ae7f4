// The one way to turn a caller's path into something root acts on. The path is opened
// component by component with descriptors (O_PATH, never following a link by itself); a
// symbolic link is followed only when the folder holding it can be changed by nobody but
// root (owned by root, not writable by group or others, no ACL entry granting writes) and
// lies on one of the machine's own file systems, not on a volume, a network or FUSE file
// system, or one a user mounted (MountTrust.h), so /home -> /var/home is followed and a link
// in any folder a user can change, or on a disk image a user made, is refused with ELOOP
// naming the path. ".." goes back to the folder the walk came from; empty components
// and "." are skipped, so trailing slashes change nothing. What is returned are descriptors:
// callers act relative to them (openat, renameat2, unlinkat), so a name swapped after the
// walk cannot lead root elsewhere.
//
// Threading: stateless; any thread.
#pragma once

#include <optional>
#include <string>

#include "platform/base/Error.h"
#include "platform/base/Expected.h"
#include "platform/base/UniqueFd.h"

// The folder holding a path's last component, and that component.
struct ResolvedPath {
    UniqueFd folder;   // O_PATH descriptor of the folder
    std::string name;  // the last component as given; never ".", ".." or empty
};

class TrustedPathResolver {
  public:
    // Links followed along one path, as the kernel's bound.
    static constexpr int kMaxLinks = 40;
    static constexpr std::size_t kMaxPathLength = 4096;

    // Resolves every component but the last, which is neither looked at nor followed: for
    // operations on the entry itself (rename, unlink, create). Errors are POSIX with the path:
    // EINVAL for a relative path, an empty one or one whose last component is "." or "..",
    // ELOOP for a link that may not be followed, errno of the failing step otherwise.
    static Expected<ResolvedPath> resolveParent(const std::string& path);

    // Resolves the whole path, a trusted link at the end included, and opens what it names
    // with openat(folder, name, flags | O_NOFOLLOW | O_CLOEXEC). "/" opens the root.
    static Expected<UniqueFd> open(const std::string& path, int flags);

    // A path that names the object open at fd itself ("/proc/self/fd/N"), for interfaces
    // that take paths: what lies below it is looked up from that object, not from its name.
    static std::string descriptorPath(int fd);

    // Whether nobody but root can change the entries of the folder open at fd.
    static bool isRootOnly(int fd);
};
