// The authorities directory as a small file system of its own, and the sweep that keeps room
// in it for everyone.
//
// Anyone may create files there, so it is a tmpfs bounded in size and in inodes: the
// package mounts it (run-com.zentu.authorizations.mount, which the service's unit requires)
// and the daemon mounts it itself at start where that mount is absent (no systemd); what
// users put there then fills nothing else, /run least of all. Root's grant records live
// elsewhere (Authority.h), so a full folder keeps no grant from being recorded.
//
// The sweep keeps the folder for live forms: entries that are not forms (other names,
// folders, links, devices) go with what is in them, forms that nobody holds go, no form of a
// user keeps data (only a root process's form may list rights in itself), and no user keeps
// more than kMaxFormsPerUser live forms. Entries younger than kGrace are left alone (a holder
// creates its file, then locks it). The keeper looks every kPeriod (a statvfs) and runs it in
// the background whenever the folder is more than three quarters full, and at start: what a
// user fills the folder with is gone a few seconds later.
//
// What it cannot bound: inodes a user pins by keeping descriptors to files there open (Linux
// 6.1's tmpfs has no per-user quota). kInodes is set so that pinning them takes tens of
// thousands of open descriptors.
//
// Threading: the functions may be called from any thread; the keeper belongs to the loop it
// was made on.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "platform/base/Error.h"
#include "platform/loop/RunLoop.h"

class AuthorizationsFolder {
  public:
    static constexpr std::size_t kSizeBytes = 1024 * 1024;
    static constexpr std::size_t kInodes = 65536;
    static constexpr std::size_t kMaxFormsPerUser = 64;
    static constexpr std::chrono::seconds kGrace{2};
    // The mount's options, as the package's mount unit has them too.
    static constexpr const char* kMountOptions = "mode=1733,uid=0,gid=0,size=1m,nr_inodes=65536";

    // Whether directory is a bounded file system of its own: a tmpfs mounted there with a
    // size and an inode bound no larger than kSizeBytes and kInodes allow (a little more, for
    // an administrator's own mount).
    static bool isBounded(const std::string& directory);

    // Makes directory a bounded file system when it is not one: mounts a tmpfs there with
    // kMountOptions (nosuid, nodev, noexec). An error when that cannot be done (no right to
    // mount, another file system there).
    static std::optional<Error> bound(const std::string& directory);

    struct Swept {
        std::size_t removed = 0;    // entries and forms removed
        std::size_t truncated = 0;  // users' forms whose data was dropped
        std::size_t kept = 0;       // live forms left
    };
    // One pass over directory (root only).
    static Swept sweep(const std::string& directory, std::chrono::seconds grace = kGrace);

    // Whether the file system of directory has less than a quarter of its inodes or blocks
    // free.
    static bool isNearlyFull(const std::string& directory);
};

// Looks at the folder every kPeriod and sweeps it in the background when it is nearly full;
// sweeps once at start.
class AuthorizationsFolderKeeper {
  public:
    static constexpr std::chrono::seconds kPeriod{1};

    explicit AuthorizationsFolderKeeper(std::string directory);
    AuthorizationsFolderKeeper(const AuthorizationsFolderKeeper&) = delete;
    AuthorizationsFolderKeeper& operator=(const AuthorizationsFolderKeeper&) = delete;
    ~AuthorizationsFolderKeeper();

  private:
    void look(bool always);

    std::string directory_;
    std::shared_ptr<bool> sweeping_;  // one sweep at a time; shared with the worker
    std::shared_ptr<Timer> timer_;
};
