/*
 * Keeps one journal entry as a property-list file in a given folder and words an entry as a line
 * of text. The folder name is the only state, so read, write, clear and keepAside act on whatever
 * is on disk at that moment. read checks just the operation, so describe has to cope with other
 * fields being absent. When read rejects a file, keepAside can move it away, which frees the name
 * for a new journal.
 */
#include "install/DTInstallJournal.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "files/DTStateFolder.h"
#include "install/DTErrorValue.h"
#include "platform/base/UniqueFd.h"
#include "platform/plist/PlistFile.h"

std::string DTInstallJournal::describe(const plist::Dictionary& entry) {
    // A missing or non-string field becomes an empty string, which the code below takes as a part
    // to leave out.
    const auto text = [&entry](std::string_view key) {
        const auto* value = plist::find<std::string>(entry, key);
        return value ? *value : std::string();
    };
    const std::string state = text(kStateKey);
    if (state == kStateUnreadable) {
        const std::string kept = text(kKeptAtKey);
        return "a journal that cannot be read" + (kept.empty() ? "" : ", kept as " + kept);
    }
    std::string line = text(kOperationKey);
    if (const std::string bundle = text(kBundlePathKey); !bundle.empty()) {
        line += " from " + bundle;
    }
    if (const std::string version = text(kBundleVersionKey); !version.empty()) {
        line += " (version " + version + ")";
    }
    // Starts with a space so that it can be appended directly, as in " row 14 (/a/b)". Without an
    // integer index it stays empty, and the path is dropped too.
    std::string row;
    if (const auto* index = plist::find<std::int64_t>(entry, kRowKey)) {
        row = " row " + std::to_string(*index);
        if (const std::string path = text(kRowPathKey); !path.empty()) {
            row += " (" + path + ")";
        }
    }
    if (state == kStateStopped) {
        return line + " stopped before" + row;
    }
    if (state == kStateFailed) {
        line += " failed";
        if (!row.empty()) {
            line += " in" + row;
        }
        if (const auto it = entry.find(kErrorKey); it != entry.end()) {
            if (const auto error = errorFromValue(it->second)) {
                line += ": " + error->describe();
            }
        }
        return line;
    }
    // Reached for kStateRunning, but also for a missing or unknown state.
    return line + " did not end (the service ended during it)";
}

DTInstallJournal::DTInstallJournal(std::string folder) : folder_(std::move(folder)) {}

std::string DTInstallJournal::path() const {
    return folder_ + "/" + std::string(kFileName);
}

Expected<std::optional<plist::Dictionary>> DTInstallJournal::read() const {
    const std::string file = path();
    struct stat info {};
    // lstat does not follow a link, so a dangling link under this name counts as a journal that
    // fails to read, not as no journal.
    if (::lstat(file.c_str(), &info) != 0) {
        if (errno == ENOENT) {
            return std::optional<plist::Dictionary>();
        }
        return Error::posix(errno, file);
    }
    Error error;
    auto entry = plist::readDictionaryFile(file, &error);
    if (!entry) {
        return error;
    }
    const auto* operation = plist::find<std::string>(*entry, kOperationKey);
    if (operation == nullptr || (*operation != "install" && *operation != "uninstall")) {
        return Error::posix(EINVAL, file);
    }
    return std::optional<plist::Dictionary>(std::move(*entry));
}

std::optional<Error> DTInstallJournal::write(const plist::Dictionary& entry) const {
    Error error;
    if (!plist::writeFileAtomically(path(), plist::Value(entry), &error)) {
        return error;
    }
    return std::nullopt;
}

std::optional<Error> DTInstallJournal::clear() const {
    return DTStateFolder::removeFile(folder_, std::string(kFileName));
}

Expected<std::string> DTInstallJournal::keepAside() const {
    const std::string base =
        path() + ".unreadable-" + std::to_string(static_cast<long long>(std::time(nullptr)));
    const UniqueFd folder(::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder) {
        return Error::posix(errno, folder_);
    }
    const std::string from(kFileName);
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string to = attempt == 0 ? base : base + "." + std::to_string(attempt);
        // Cuts the folder and its slash off again: with folder "/a", substr(3) leaves the bare
        // name that renameat2 resolves against the descriptor.
        const std::string name = to.substr(folder_.size() + 1);
        // RENAME_NOREPLACE makes a taken name fail with EEXIST instead of overwriting a journal
        // kept earlier. The names tried are base, then base.1 up to base.99.
        if (::renameat2(folder.get(), from.c_str(), folder.get(), name.c_str(), RENAME_NOREPLACE) ==
            0) {
            ::fsync(folder.get());
            return to;
        }
        // Another name would not help against other errors, so they end the loop at once.
        if (errno != EEXIST) {
            return Error::posix(errno, path());
        }
    }
    return Error::posix(EEXIST, base);
}
