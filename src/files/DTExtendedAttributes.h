// Copying extended attributes between open objects: POSIX ACLs, file capabilities and the
// user, trusted and security namespaces are all extended attributes on Linux.
//
// Threading: blocking calls on descriptors the caller owns; any thread (the buffers are the
// calling thread's own).
#pragma once

#include <optional>
#include <string_view>

#include "platform/base/Error.h"

namespace DTExtendedAttributes {

inline constexpr const char* kAccessAcl = "system.posix_acl_access";
inline constexpr const char* kDefaultAcl = "system.posix_acl_default";

// Copies the extended attributes of the object open at source to the one open at
// destination: all of them, or (all false) only the user.* ones. With removeInherited, the
// ACLs the destination got from its folder's default ACL go where the source has none (its
// default ACL too, for a directory). Attributes the destination cannot take (its file
// system has none, or only root may set them and we are not root) are left out. The error
// (POSIX, no path) is that of the first call that failed.
std::optional<Error> copy(int source, int destination, bool all, bool removeInherited,
                          bool directory);

}  // namespace DTExtendedAttributes
