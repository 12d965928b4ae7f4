// Property lists read from folders that others may write to (users' launch agents, bundles in
// a Trash): only a file of the folder's owner, or of root, says something about that folder.
// A file of anyone else's may have been hard-linked in (where fs.protected_hardlinks is off,
// a user can link any file she can see), and reading it would report another user's job, or
// what root alone may read. So a regular file is taken when
// - it belongs to the owner of the folder it lies in (in a root folder that others can write
//   to, only with one link), or
// - it belongs to root, has one link (no link of it elsewhere) and everyone may read it.
// Anything else gives nothing (EPERM). The file is opened without following a link and
// without blocking, and judged by its descriptor, so a name swapped meanwhile leads nowhere
// else; larger files than the bound are not read (EFBIG).
//
// Threading: stateless; blocking file-system calls; any thread.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>

#include "platform/base/Error.h"
#include "platform/base/PlistValue.h"

namespace OwnedPropertyList {

// Whether a file with fileInfo may speak for the folder with folderInfo (above).
bool mayRead(const struct stat& fileInfo, const struct stat& folderInfo);

// The property list in name in the open folder, judged and parsed as plist::parse does;
// nullopt with error (POSIX, naming name) otherwise.
std::optional<plist::Value> read(int folder, const std::string& name, std::uint64_t maxBytes,
                                 Error* error = nullptr);

}  // namespace OwnedPropertyList
