// What one copy gives every object it makes, decided once when the copy starts: owner and
// group (the source's for a trusted source, those given otherwise), the mode (set-id bits
// cleared for an untrusted source), the extended attributes (all of them, or the user.* ones),
// and the times; and how a file is created so that its final permissions show only once it
// is whole. The copy engine and its workers (DTTreeCopy) act by these rules.
//
// Threading: fixed once made; its operations may run on several threads at once.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>

#include "platform/base/Error.h"

class DTCopyRules {
  public:
    DTCopyRules() = default;
    // The rules of a copy into the folder open at destinationFolder: what the process's new
    // objects get there without asking (its owner, or the folder's group where the folder
    // hands it down; permissions less the creation mask), and whether the folder's default ACL
    // must be taken off what a trusted copy makes.
    DTCopyRules(bool trustedSource, uid_t owner, gid_t group, int destinationFolder);

    bool trusted() const { return trusted_; }
    uid_t ownerFor(const struct stat& info) const;
    gid_t groupFor(const struct stat& info) const;
    mode_t modeFor(const struct stat& info) const;
    bool needsChown(const struct stat& info) const;

    // How a regular file is created: private until its owner is given, else with its own
    // permissions; chmod when the mode must still be given once its data is in.
    struct Creation {
        mode_t mode;
        bool chmod;
    };
    Creation creationFor(const struct stat& info) const;

    // Owner and group, then mode (a change of owner clears set-id bits), then extended
    // attributes (a change of owner drops file capabilities), then times, from the object open
    // at source to the one open at destination. The error is POSIX, without a path.
    std::optional<Error> giveMetadata(int source, int destination, const struct stat& info,
                                      bool directory, bool chmod) const;
    // A symbolic link like the one at srcParent/srcName (whose status is info) made at
    // dstParent/dstName, with its owner and times.
    std::optional<Error> copySymlink(int srcParent, int dstParent, const char* srcName,
                                     const char* dstName, const struct stat& info) const;
    // A fifo, socket or device node like info at dstParent/dstName; for trusted copies only.
    std::optional<Error> copySpecial(int dstParent, const char* dstName,
                                     const struct stat& info) const;

  private:
    bool trusted_ = false;
    uid_t owner_ = 0;
    gid_t group_ = 0;
    bool removeInheritedAcls_ = false;
    bool newOwnerKnown_ = false;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
    std::optional<mode_t> umask_;
};
