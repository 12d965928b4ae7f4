// Moving and removing the application as root on a client's behalf. Paths are used as
// given, as single arguments to system calls: nothing here goes through a shell, so quotes,
// spaces, semicolons, newlines or leading dashes in a name mean nothing special.
//
// Threading: both calls block the calling thread until they have ended; the cross-volume
// copy runs on a worker thread of its own meanwhile.
#pragma once

#include <string>

#include "platform/Error.h"

namespace DTApplicationPlacement {

// Moves source to destination like the system's move command: a rename on one volume, else
// a copy followed by removal of the source; an existing folder at destination receives the
// item under its own name. Across volumes the copy is made under a temporary name beside the
// target and renamed into place, so a failed copy leaves neither a partial target nor a
// changed source.
bool movePath(const std::string& source, const std::string& destination, Error* error = nullptr);

// Removes path and, for a folder, everything under it. Symbolic links are removed, never
// followed; file systems mounted inside the tree are left alone (their mount point then
// stays), and so are folders swapped in while the removal runs. A missing path is no error.
// The root, a path that resolves to it, and a path ending in "." or ".." are refused with
// EINVAL and nothing removed. Removal goes on past failures and reports the first.
bool removePath(const std::string& path, Error* error = nullptr);

}  // namespace DTApplicationPlacement
