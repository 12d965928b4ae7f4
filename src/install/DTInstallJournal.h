// The install journal: which install or uninstall is at work on the product, kept in the
// daemon's state folder (DTStateFolder.h) as dpkg keeps its half-installed state. It is
// written before a run's first change (as the record is: a temporary, fsync, rename, fsync of
// the folder), rewritten when the run stops or fails, and removed only once the run's last
// row and the mode changes are done (and, for an install, its record written). So while it
// is there the product may be incomplete: a run that was killed, stopped, or that failed
// left it so, and the entry says which run that was, from which bundle and version.
//
// The entry is a dictionary with the keys below; clients get the same dictionary
// (interruptedRun). A journal that cannot be read is never dropped: keepAside() moves it to
// a name of its own beside it.
//
// Threading: blocking file-system calls, on any thread; one journal file, one writer at a
// time (the deploy process's run in hand).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/base/Error.h"
#include "platform/base/Expected.h"
#include "platform/base/PlistValue.h"

class DTInstallJournal {
  public:
    static constexpr std::string_view kFileName = "install-journal.plist";

    // What ran: "install" or "uninstall".
    static constexpr std::string_view kOperationKey = "operation";
    // An install's bundle: its path, the device and inode of its folder, its version (the
    // bundle's CFBundleShortVersionString, else CFBundleVersion, when it has one) and
    // whether es-mode was asked for.
    static constexpr std::string_view kBundlePathKey = "bundlePath";
    static constexpr std::string_view kBundleDeviceKey = "bundleDevice";
    static constexpr std::string_view kBundleInodeKey = "bundleInode";
    static constexpr std::string_view kBundleVersionKey = "bundleVersion";
    static constexpr std::string_view kESModeKey = "esMode";
    // The service's own deploy version, the run's start and its initiator's pid.
    static constexpr std::string_view kDeployVersionKey = "deployVersion";
    static constexpr std::string_view kStartedKey = "started";
    static constexpr std::string_view kPIDKey = "pid";
    // kStateRunning while the run goes on (and so after the process died in it),
    // kStateStopped after a stop ended it at a row boundary, kStateFailed after an error
    // ended it (or its record could not be written), kStateUnreadable for a journal that could
    // not be read (then kKeptAtKey says where it is now).
    static constexpr std::string_view kStateKey = "state";
    static constexpr std::string_view kStateRunning = "running";
    static constexpr std::string_view kStateStopped = "stopped";
    static constexpr std::string_view kStateFailed = "failed";
    static constexpr std::string_view kStateUnreadable = "unreadable";
    // Stopped: the row that had not begun (its index among the run's operations, the
    // operation's name and path); failed: the row the error came in, and the error.
    static constexpr std::string_view kRowKey = "row";
    static constexpr std::string_view kRowOperationKey = "rowOperation";
    static constexpr std::string_view kRowPathKey = "rowPath";
    static constexpr std::string_view kErrorKey = "error";
    static constexpr std::string_view kKeptAtKey = "keptAt";

    // One line for people: what ran, from which bundle and version, and how it ended, such as
    // "install from /Applications/Zentu.app (version 2.1) stopped before row 14
    // (/Library/Application Support/Zentu/bases)".
    static std::string describe(const plist::Dictionary& entry);

    // The journal in folder.
    explicit DTInstallJournal(std::string folder);

    const std::string& folder() const { return folder_; }
    std::string path() const;

    // The entry; nothing when there is no journal; an error when there is one that cannot be
    // read as an entry (not a property list, not a dictionary, no operation).
    Expected<std::optional<plist::Dictionary>> read() const;
    std::optional<Error> write(const plist::Dictionary& entry) const;
    // Removes it, syncing the folder; no journal is no error.
    std::optional<Error> clear() const;
    // Moves the journal to "install-journal.plist.unreadable-SECONDS" beside it (a number
    // added while that name is taken); the path it now has.
    Expected<std::string> keepAside() const;

  private:
    std::string folder_;
};
