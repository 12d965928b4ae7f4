/*
 * Loads, queries and saves the per-label disabled flags. read() goes through readLaunchJob(), so
 * the overrides file passes the same ownership and size checks as a job file, and a refused file
 * leaves the object empty. setDisabled() changes memory only; write() has to follow for the change
 * to last.
 */
#include "launchd/JobOverrides.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>

#include "launchd/LaunchJobFile.h"
#include "platform/base/UniqueFd.h"
#include "platform/plist/PlistFile.h"

namespace launchd {

JobOverrides JobOverrides::read(const std::string& path, const std::vector<uid_t>& owners,
                                BoundedReads& reads, std::string* ignoredBecause) {
    JobOverrides overrides;
    if (!path.starts_with('/')) {
        return overrides;
    }
    const std::size_t slash = path.find_last_of('/');
    // Empty for a file directly under the root: "/x.plist" has its last slash at 0, hence the "/"
    // opened below.
    const std::string folderPath = path.substr(0, slash);
    const UniqueFd folder(
        ::open(folderPath.empty() ? "/" : folderPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!folder) {
        return overrides;
    }
    const std::string name = path.substr(slash + 1);
    struct stat st {};
    // Looked up separately so that a missing file returns without touching ignoredBecause; only a
    // file that exists and is refused gives a reason.
    if (::fstatat(folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return overrides;  // none kept yet
    }
    JobReading reading = readLaunchJob(folder.get(), folderPath, name, owners, reads);
    if (!reading.file) {
        if (ignoredBecause != nullptr) {
            *ignoredBecause = reading.refusal;
        }
        return overrides;
    }
    for (auto& [label, value] : reading.file->job) {
        // A value that is no boolean is dropped, so disabled() answers nullopt for its label.
        if (value.is<bool>()) {
            overrides.labels_.emplace(label, value);
        }
    }
    return overrides;
}

std::optional<bool> JobOverrides::disabled(const std::string& label) const {
    if (const auto* flag = plist::find<bool>(labels_, label)) {
        return *flag;
    }
    return std::nullopt;
}

void JobOverrides::setDisabled(const std::string& label, bool disabled) {
    labels_[label] = disabled;
}

bool JobOverrides::write(const std::string& path, Error* error) const {
    const std::string folder = path.substr(0, path.find_last_of('/'));
    std::error_code made;
    // Folders that already exist are no error here.
    std::filesystem::create_directories(folder, made);
    if (made) {
        setError(error, Error::posix(made.value(), folder));
        return false;
    }
    return plist::writeFileAtomically(path, plist::Value(labels_), error);
}

}  // namespace launchd
