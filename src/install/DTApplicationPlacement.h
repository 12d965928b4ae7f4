// Moving and removing the application as root on a client's behalf. Paths are used as
// given, as single arguments to system calls: nothing here goes through a shell, so quotes,
// spaces, semicolons, newlines or leading dashes in a name mean nothing special.
//
// Threading: both calls block the calling thread until they have ended; the cross-volume
// copy runs on a worker thread of its own meanwhile.
#pragma once

#include <optional>
#include <string>

#include "platform/base/Error.h"

namespace DTApplicationPlacement {

// Moves source to destination like the system's move command: an existing folder at
// destination receives the item under its own name. An item that root alone controls (it and
// everything in it root's, writable by nobody else) is renamed where one volume holds both;
// any other item, and any across volumes, is copied and the source then removed, so that
// what lands in the destination is root's, whoever owned it in the Trash, and its user keeps
// no hold on it (no open descriptor, no link into it). The copy treats the source as one root
// does not own alone: set-id bits cleared, devices refused, owned by root (see
// DTCopyEngine.h). It is made under a temporary name beside the target and renamed into
// place, so a failed copy leaves neither a partial target nor a changed source.
std::optional<Error> movePath(const std::string& source, const std::string& destination);

// A hidden path beside path, of the temporaries' mark (DTTemporaries.h), for a copy that is
// not in place yet. Its maker holds the copy's in-use lock until it is in place; what a
// maker that died left there is swept.
std::string temporaryPathBeside(const std::string& path);

// Puts the item at replacement in target's place: with an atomic exchange when target
// exists (the old item, then under replacement's name, is removed afterwards; left behind,
// it is unlocked and so swept as any temporary of that name would be), else with a
// rename that never replaces. At no moment is target missing when it existed before; a
// failure leaves target as it was and replacement where it was.
std::optional<Error> replaceWith(const std::string& replacement, const std::string& target);

// Removes path and, for a folder, everything under it. Symbolic links are removed, never
// followed; file systems mounted inside the tree are left alone (their mount point then
// stays), and so are folders swapped in while the removal runs. A missing path is no error.
// The root, a path that resolves to it, and a path ending in "." or ".." are refused with
// EINVAL and nothing removed. Removal goes on past failures and reports the first.
std::optional<Error> removePath(const std::string& path);

}  // namespace DTApplicationPlacement
