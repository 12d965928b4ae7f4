/*
 * Maps each folder to the number of copies running in it, and mirrors the folders, not the counts,
 * in a plist. copyStarts raises a count and hands back a token; the token's end lowers it through
 * copyEnded, so a zero marks a folder merely waiting for a sweep. The file is rewritten only when
 * copyStarts adds a folder or sweepListed drops one; other count changes stay in memory.
 */
#include "files/DTCopyFolders.h"

#include <fcntl.h>

#include <utility>

#include "files/DTTemporaries.h"
#include "platform/base/TrustedPathResolver.h"
#include "platform/base/UniqueFd.h"
#include "platform/plist/PlistFile.h"

DTCopyFolders& DTCopyFolders::shared() {
    static DTCopyFolders* const list = new DTCopyFolders();  // never released
    return *list;
}

void DTCopyFolders::open(const std::string& stateFolder) {
    std::lock_guard lock(mutex_);
    path_ = stateFolder + "/" + std::string(kFileName);
    const auto value = plist::readFile(path_);
    if (const auto* array = value ? value->array() : nullptr) {
        for (const auto& entry : *array) {
            const std::string* folder = entry.string();
            if (folder != nullptr && folder->starts_with('/') && folders_.size() < kMaxFolders) {
                // Folders from an earlier run enter with no copies, so they can make room or be
                // dropped by a sweep; one already in the map keeps its count.
                folders_.try_emplace(*folder, 0);
            }
        }
    }
}

// The moved-from token is left with a null list, so its destructor ends nothing and each copy is
// counted down once.
DTCopyFolders::InProgress::InProgress(InProgress&& other) noexcept
    : list_(std::exchange(other.list_, nullptr)), folder_(std::move(other.folder_)) {}

DTCopyFolders::InProgress& DTCopyFolders::InProgress::operator=(InProgress&& other) noexcept {
    if (this != &other) {
        // The copy this token stood for ends first; otherwise its count would never return to zero
        // and its folder could not be dropped.
        if (list_ != nullptr) {
            list_->copyEnded(folder_);
        }
        list_ = std::exchange(other.list_, nullptr);
        folder_ = std::move(other.folder_);
    }
    return *this;
}

DTCopyFolders::InProgress::~InProgress() {
    if (list_ != nullptr) {
        list_->copyEnded(folder_);
    }
}

DTCopyFolders::InProgress DTCopyFolders::copyStarts(const std::string& folder) {
    std::lock_guard lock(mutex_);
    if (path_.empty() || !folder.starts_with('/')) {
        return {};
    }
    if (const auto known = folders_.find(folder); known != folders_.end()) {
        ++known->second;
        return {this, folder};
    }
    // With 256 folders listed, the first in path order with a zero count gives way; if all are
    // busy, the caller gets an empty token.
    if (folders_.size() >= kMaxFolders) {
        for (auto it = folders_.begin(); it != folders_.end(); ++it) {
            if (it->second == 0) {
                folders_.erase(it);
                break;
            }
        }
        if (folders_.size() >= kMaxFolders) {
            return {};
        }
    }
    folders_.emplace(folder, 1);
    write();
    return {this, folder};
}

void DTCopyFolders::copyEnded(const std::string& folder) {
    std::lock_guard lock(mutex_);
    if (const auto known = folders_.find(folder); known != folders_.end() && known->second > 0) {
        --known->second;
    }
}

std::vector<std::string> DTCopyFolders::sweepListed() {
    // Names are copied out so that the mutex is free during the slow sweeping and copies can start
    // meanwhile.
    const std::vector<std::string> folders = listed();
    for (const std::string& folder : folders) {
        // A folder a user can change is reached as the resolver allows, never through a link
        // she put there; one that cannot be reached has nothing of ours to sweep.
        if (auto open = TrustedPathResolver::open(folder, O_RDONLY | O_DIRECTORY)) {
            DTTemporaries::sweep(open->get());
        }
    }
    std::lock_guard lock(mutex_);
    bool changed = false;
    for (const std::string& folder : folders) {
        // Counts are looked up afresh, since a copy may have started while the lock was released:
        // a count of 1 now keeps its folder listed.
        const auto known = folders_.find(folder);
        if (known != folders_.end() && known->second == 0) {
            folders_.erase(known);
            changed = true;
        }
    }
    if (changed && !path_.empty()) {
        write();
    }
    return folders;
}

std::vector<std::string> DTCopyFolders::listed() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> folders;
    folders.reserve(folders_.size());
    for (const auto& [folder, copies] : folders_) {
        folders.push_back(folder);
    }
    return folders;
}

std::optional<Error> DTCopyFolders::lastWriteError() const {
    std::lock_guard lock(mutex_);
    return writeError_;
}

void DTCopyFolders::write() {
    plist::Array array;
    array.reserve(folders_.size());
    for (const auto& [folder, copies] : folders_) {
        array.emplace_back(folder);
    }
    Error error;
    if (plist::writeFileAtomically(path_, plist::Value(std::move(array)), &error)) {
        writeError_.reset();
    } else {
        writeError_ = std::move(error);
    }
}
