/*
 * Watches Trash folders on mounted volumes and in the active user's home, and posts a notification
 * when a bundle with an observed identifier appears in one or leaves it. File events, volume
 * notifications and setting changes all become Rescan or Check steps in pending_, which go to the
 * scanner one batch at a time. Results return through apply, which tests them against the current
 * settings, updates knownBundlesID_ and queues notifications in held_ until work has gone quiet or
 * kMaxHold has passed. Rescans only add known bundles and checks only remove them, so most changes
 * request both.
 */
#include "observers/DTTrashObserver.h"

#include <sys/stat.h>

#include <algorithm>
#include <utility>

#include "platform/loop/RunLoop.h"

namespace {

// Appends one path component; the empty path stays empty.
std::string appending(const std::string& path, std::string_view component) {
    if (path.empty()) {
        return {};
    }
    // Adds a separator only when one is missing, so the root volume "/" gives "/.Trashes" and not
    // "//.Trashes". Roots are compared as exact strings, and the second spelling would be a
    // different root.
    std::string joined = path;
    if (joined.back() != '/') {
        joined.push_back('/');
    }
    joined += component;
    return joined;
}

bool isAtOrBelow(const std::string& path, const std::string& folder) {
    if (folder.empty()) {
        return false;
    }
    if (path == folder) {
        return true;
    }
    // The separator belongs to the prefix: without it "/Volumes/AB/x" would count as below
    // "/Volumes/A".
    const std::string prefix = folder.ends_with('/') ? folder : folder + "/";
    return path.starts_with(prefix);
}

std::optional<uid_t> ownerOf(const std::string& directory) {
    struct stat st {};
    // lstat does not follow links, so a home that is itself a symbolic link yields no owner, just
    // like a missing or empty path. Without an owner no desktop Trash folders are derived for
    // volumes.
    if (directory.empty() || ::lstat(directory.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return std::nullopt;
    }
    return st.st_uid;
}

}  // namespace

DTTrashObserver& DTTrashObserver::sharedObserver() {
    // Never released: it lives for the process.
    static DTTrashObserver* shared = new DTTrashObserver(DTMountObserver::sharedObserver());
    return *shared;
}

DTTrashObserver::DTTrashObserver(DTMountObserver* mountObserver, FSEventService& service)
    : mountObserver_(mountObserver),
      fsObserver_(service),
      scanner_(RunLoop::current()),
      service_(service) {
    if (mountObserver_ != nullptr) {
        auto& center = NotificationCenter::defaultCenter();
        subscriptions_.push_back(
            center.addObserver(DTMountObserverVolumeDidMountNotification, mountObserver_,
                               [this](const Notification& n) { volumeMountedNotification(n); }));
        subscriptions_.push_back(
            center.addObserver(DTMountObserverVolumeDidRenameNotification, mountObserver_,
                               [this](const Notification& n) { volumeRenamedNotification(n); }));
        subscriptions_.push_back(
            center.addObserver(DTMountObserverVolumeDidUnmountNotification, mountObserver_,
                               [this](const Notification& n) { volumeUnmountedNotification(n); }));
        // Volumes mounted before this object existed send no mount notification to it, so their
        // folders are taken from the table, without the settling delay used for new mounts.
        for (const auto& [uid, mountPath] : mountObserver_->mountedVolumes()) {
            for (const auto& trash : trashesOnVolume(mountPath)) {
                fsObserver_.addRootPath(trash);
            }
        }
    }
    fsObserver_.setDelegate(this);
}

DTTrashObserver::~DTTrashObserver() {
    fsObserver_.setDelegate(nullptr);
}

// MARK: - Watched identifiers

void DTTrashObserver::addObservedBundleID(const std::string& bundleID) {
    observedBundlesID_.insert(bundleID);
    // The stream has to run before rescanAll, which does nothing while it is stopped. The rescan
    // finds bundles already lying in the Trash, for which no event will come.
    fsObserver_.run();
    rescanAll();
}

void DTTrashObserver::removeObservedBundleID(const std::string& bundleID) {
    observedBundlesID_.erase(bundleID);
    if (observedBundlesID_.empty()) {
        fsObserver_.stop();
    }
    // Needed although no file changed: applyCheck treats known bundles whose identifier is no
    // longer observed as gone, and so reports and forgets them. Checks, unlike rescans, are also
    // requested while the stream is stopped.
    removeMissedKnownBundles();
}

void DTTrashObserver::removeAllObservedBundlesID() {
    observedBundlesID_.clear();
    fsObserver_.stop();
    removeMissedKnownBundles();
}

// MARK: - Settings

void DTTrashObserver::setActiveUserHomeDirectory(const std::string& directory) {
    if (directory == activeUserHomeDirectory_) {
        return;
    }
    const auto newTrashes = trashesOnHome(directory);
    for (const auto& trash : trashesOnHome(activeUserHomeDirectory_)) {
        fsObserver_.removeRootPath(trash);
    }
    for (const auto& trash : newTrashes) {
        fsObserver_.addRootPath(trash);
    }
    activeUserHomeDirectory_ = directory;

    // The desktop Trash folders of the volumes are the active user's.
    std::vector<std::string> toRescan = newTrashes;
    const auto uid = ownerOf(directory);
    // Volume folders carry the user's uid in their names, so they are swapped only when the owner
    // changes. desktopTrashesOnVolume reads activeUserUid_, which fixes the order: remove under
    // the old uid, assign, then add under the new one. Assigning first would leave the old user's
    // folders watched.
    if (uid != activeUserUid_ && mountObserver_ != nullptr) {
        std::vector<std::string> mountPaths;
        for (const auto& [volume, mountPath] : mountObserver_->mountedVolumes()) {
            mountPaths.push_back(mountPath);
        }
        for (const auto& mountPath : mountPaths) {
            for (const auto& trash : desktopTrashesOnVolume(mountPath)) {
                fsObserver_.removeRootPath(trash);
            }
        }
        activeUserUid_ = uid;
        for (const auto& mountPath : mountPaths) {
            for (const auto& trash : desktopTrashesOnVolume(mountPath)) {
                fsObserver_.addRootPath(trash);
                toRescan.push_back(trash);
            }
        }
    }
    // Repeats the assignment for the case without a mount observer, where the block above is
    // skipped; volumes and homes must agree on the current user.
    activeUserUid_ = uid;
    // Rescans wait until all roots are in place, because each step records the root it falls under
    // at the time of the request.
    for (const auto& trash : toRescan) {
        rescanPath(trash);
    }
    removeMissedKnownBundles();
}

void DTTrashObserver::setIgnoreTimeMachineBackups(bool ignore) {
    if (ignore == ignoreTimeMachineBackups_) {
        return;
    }
    ignoreTimeMachineBackups_ = ignore;
    // The two calls serve opposite directions. Switching the setting off lets the rescan find
    // bundles in backups; switching it on makes the check drop those already known.
    rescanAll();
    removeMissedKnownBundles();
}

// MARK: - Trash paths

std::string DTTrashObserver::trashPathOnVolume(const std::string& path) {
    return appending(path, ".Trashes");
}

std::string DTTrashObserver::trashPathOnUserHomeDirectory(const std::string& path) {
    return appending(path, ".Trash");
}

std::vector<std::string> DTTrashObserver::desktopTrashPathsOnVolume(const std::string& path,
                                                                    uid_t uid) {
    if (path.empty()) {
        return {};
    }
    // For "/Volumes/USB" and uid 501 this gives "/Volumes/USB/.Trash-501/files" and
    // "/Volumes/USB/.Trash/501/files".
    const std::string id = std::to_string(uid);
    return {appending(appending(path, ".Trash-" + id), "files"),
            appending(appending(appending(path, ".Trash"), id), "files")};
}

std::string DTTrashObserver::desktopTrashPathOnUserHomeDirectory(const std::string& path) {
    return appending(path, ".local/share/Trash/files");
}

bool DTTrashObserver::isTimeMachineBackup(const std::string& path) {
    constexpr std::string_view kBackups = "Backups.backupdb";
    // Compares whole components, so "/Volumes/T/Backups.backupdb/a" matches and
    // "/Volumes/T/Backups.backupdb.old" does not. After the last separator find returns npos,
    // which min turns into the path's length; start then becomes size + 1 and ends the loop.
    for (std::size_t start = 0; start <= path.size();) {
        const std::size_t end = std::min(path.find('/', start), path.size());
        if (std::string_view(path).substr(start, end - start) == kBackups) {
            return true;
        }
        start = end + 1;
    }
    return false;
}

std::vector<std::string> DTTrashObserver::trashesOnVolume(const std::string& mountPath) const {
    std::vector<std::string> trashes{trashPathOnVolume(mountPath)};
    for (auto& trash : desktopTrashesOnVolume(mountPath)) {
        trashes.push_back(std::move(trash));
    }
    return trashes;
}

std::vector<std::string> DTTrashObserver::desktopTrashesOnVolume(
    const std::string& mountPath) const {
    if (!activeUserUid_) {
        return {};
    }
    return desktopTrashPathsOnVolume(mountPath, *activeUserUid_);
}

std::vector<std::string> DTTrashObserver::trashesOnHome(const std::string& home) {
    if (home.empty()) {
        return {std::string()};
    }
    return {trashPathOnUserHomeDirectory(home), desktopTrashPathOnUserHomeDirectory(home)};
}

std::string DTTrashObserver::trashRootOf(const std::string& path) const {
    std::string best;
    for (const auto& root : observedTrashes()) {
        // The longest matching root wins, so a folder nested in another watched one is credited to
        // the inner root. The result is empty when the path is under no root, and applyRescan then
        // skips its root test.
        if (root.size() > best.size() && isAtOrBelow(path, root)) {
            best = root;
        }
    }
    return best;
}

// MARK: - Rescans and checks

void DTTrashObserver::rescanPath(const std::string& path) {
    if (!fsObserver_.isRun() || (ignoreTimeMachineBackups_ && isTimeMachineBackup(path))) {
        return;
    }
    // The step takes a copy of the observed identifiers, so later changes to the set do not reach
    // a scan already requested. applyRescan filters again with the current set.
    request({DTTrashScanner::Step::Kind::Rescan, path, trashRootOf(path), observedBundlesID_});
}

void DTTrashObserver::rescanAll() {
    if (!fsObserver_.isRun()) {
        return;
    }
    for (const auto& trash : observedTrashes()) {
        rescanPath(trash);
    }
}

void DTTrashObserver::removeMissedKnownBundles() {
    request({DTTrashScanner::Step::Kind::Check, {}, {}, {}});
}

void DTTrashObserver::request(DTTrashScanner::Step step) {
    // A request still waiting is done later than this one would be: it sees what this one
    // would have seen.
    if (step.kind == DTTrashScanner::Step::Kind::Check) {
        // Only a check at the very end of the queue makes a new one redundant. With Check, Rescan
        // waiting, another check is still added, so that it runs after that rescan.
        if (!pending_.empty() && pending_.back().kind == DTTrashScanner::Step::Kind::Check) {
            return;
        }
    } else if (std::ranges::find(pending_, step) != pending_.end()) {
        return;
    }
    pending_.push_back(std::move(step));
    // While a batch is in flight nothing is scheduled, since its completion calls dispatchPending
    // itself.
    if (!inFlight_ && !dispatch_) {
        // Dispatched on the next turn of the loop, so the requests of one handler go together.
        dispatch_ =
            RunLoop::current().after(std::chrono::microseconds(0), [this] { dispatchPending(); });
    }
}

void DTTrashObserver::dispatchPending() {
    dispatch_.reset();
    if (inFlight_ || pending_.empty()) {
        return;
    }
    std::vector<DTTrashScanner::Step> steps(pending_.begin(), pending_.end());
    pending_.clear();
    // These are the paths the check will be asked about. The table can change before the result
    // arrives, which is why applyCheck distinguishes a path that was not asked about from one
    // found empty.
    std::vector<std::string> known;
    known.reserve(knownBundlesID_.size());
    for (const auto& [path, bundleID] : knownBundlesID_) {
        known.push_back(path);
    }
    inFlight_ = true;
    scanner_.submit(steps, std::move(known),
                    [this, steps](std::vector<DTTrashScanner::Result> results) {
                        // Cleared first, or the dispatchPending below would return at once and the
                        // queue would stall. Requests made by handlers during apply are picked up
                        // by that call, and releaseHeld comes last so that it sees whether a new
                        // batch has begun.
                        inFlight_ = false;
                        apply(steps, std::move(results));
                        dispatchPending();
                        releaseHeld();
                    });
}

void DTTrashObserver::apply(const std::vector<DTTrashScanner::Step>& steps,
                            std::vector<DTTrashScanner::Result> results) {
    // Results match steps by position, and applying them in order keeps a check after the rescans
    // requested before it.
    for (std::size_t i = 0; i < steps.size() && i < results.size(); ++i) {
        if (steps[i].kind == DTTrashScanner::Step::Kind::Rescan) {
            applyRescan(steps[i], results[i]);
        } else {
            applyCheck(results[i]);
        }
    }
}

void DTTrashObserver::applyRescan(const DTTrashScanner::Step& step,
                                  const DTTrashScanner::Result& result) {
    // Everything is tested again because the stream, the settings and the roots may have changed
    // while the scanner worked.
    if (!fsObserver_.isRun() || (ignoreTimeMachineBackups_ && isTimeMachineBackup(step.path))) {
        return;
    }
    if (!step.trashRoot.empty() && !observedTrashes().contains(step.trashRoot)) {
        return;  // its volume went, or its home, while it was scanned
    }
    for (const auto& bundle : result.bundles) {
        // A path already in the table is skipped, so repeated rescans announce a bundle once. The
        // observed set is read anew for each bundle because a handler run by an earlier
        // announcement may have changed it. At kMaxKnownBundles new bundles are passed over
        // without notice.
        if (!observedBundlesID_.contains(bundle.identifier) ||
            knownBundlesID_.contains(bundle.path) ||
            (ignoreTimeMachineBackups_ && isTimeMachineBackup(bundle.path)) ||
            knownBundlesID_.size() >= kMaxKnownBundles) {
            continue;
        }
        knownBundlesID_.emplace(bundle.path, bundle.identifier);
        bundleAtPathAppeared(bundle.path, bundle.identifier);
    }
}

void DTTrashObserver::applyCheck(const DTTrashScanner::Result& result) {
    // Collected first, since the calls below may run handlers and the erase would disturb the
    // iteration over the table.
    std::vector<std::pair<std::string, std::string>> left;
    for (const auto& [path, bundleID] : knownBundlesID_) {
        // A backup path is dropped on the setting alone, whatever the scan found.
        bool gone = ignoreTimeMachineBackups_ && isTimeMachineBackup(path);
        if (!gone) {
            const auto now = result.identifiers.find(path);
            // A path the check was not asked about appeared after it began: it stays.
            gone = now != result.identifiers.end() &&
                   (!now->second || !observedBundlesID_.contains(*now->second));
        }
        if (gone) {
            left.emplace_back(path, bundleID);
        }
    }
    for (const auto& [path, bundleID] : left) {
        bundleAtPathDisappeared(path, bundleID);
    }
    // Erased after the announcements, so the table still lists these bundles while
    // bundleAtPathDisappeared runs.
    for (const auto& [path, bundleID] : left) {
        knownBundlesID_.erase(path);
    }
}

void DTTrashObserver::bundleAtPathAppeared(const std::string& path, const std::string& bundleID) {
    // The clock starts with the first notification held, not the latest, so a steady flow of new
    // ones cannot push delivery back without end.
    if (held_.empty()) {
        heldSince_ = std::chrono::steady_clock::now();
    }
    held_.push_back({DTTrashObserverBundleWithIDAppearedNotification,
                     {{std::string(DTTrashObserverBundleIDKey), bundleID},
                      {std::string(DTTrashObserverBundlePathKey), path}}});
    releaseHeld();
}

void DTTrashObserver::bundleAtPathDisappeared(const std::string& path,
                                              const std::string& bundleID) {
    if (held_.empty()) {
        heldSince_ = std::chrono::steady_clock::now();
    }
    held_.push_back({DTTrashObserverBundleWithIDDisappearedNotification,
                     {{std::string(DTTrashObserverBundleIDKey), bundleID},
                      {std::string(DTTrashObserverBundlePathKey), path}}});
    releaseHeld();
}

void DTTrashObserver::releaseHeld() {
    holdCheck_.reset();
    if (held_.empty()) {
        return;
    }
    // Quiet means nothing queued, scheduled or being scanned, and a settled event service. Until
    // then notifications wait, but once kMaxHold has passed since the first one they go out
    // regardless.
    const bool quiet = pending_.empty() && !inFlight_ && !dispatch_ && service_.isSettled();
    if (!quiet && std::chrono::steady_clock::now() - heldSince_ < kMaxHold) {
        // Looked at again after the next completion, or soon, for walks of the watched trees.
        holdCheck_ =
            RunLoop::current().after(std::chrono::milliseconds(10), [this] { releaseHeld(); });
        return;
    }
    // Posting may lead to more being held (an observer's handler): those wait for their turn.
    std::vector<Held> ready = std::move(held_);
    // A moved-from vector has an unspecified content, so it is emptied explicitly. Posting from
    // the local copy lets handlers append to held_ without disturbing the loop.
    held_.clear();
    for (const auto& note : ready) {
        NotificationCenter::defaultCenter().post(note.name, this, note.userInfo);
    }
}

// MARK: - Events

void DTTrashObserver::fsObserver(DTFSObserver&, const std::string& pathChanged, bool) {
    // The rescan finds what arrived and the check finds what left. The event's recursive flag is
    // not used.
    rescanPath(pathChanged);
    removeMissedKnownBundles();
}

void DTTrashObserver::volumeMountedNotification(const Notification& notification) {
    const auto* path =
        plist::find<std::string>(notification.userInfo, DTMountObserverVolumePathKey);
    if (path == nullptr) {
        return;
    }
    // Adding the roots and scanning are put off by kVolumeSettle. The timer is stored under the
    // mount path so that a rename or unmount in the meantime can remove it.
    settling_[*path] = RunLoop::current().after(
        kVolumeSettle, [this, mountPath = *path] { volumeSettled(mountPath); });
}

// mountPath is a copy: the timer whose handler calls this goes here.
void DTTrashObserver::volumeSettled(std::string mountPath) {
    settling_.erase(mountPath);
    const auto trashes = trashesOnVolume(mountPath);
    // Watching begins before the scans are requested: a change made after a folder was scanned
    // then still arrives as an event, and each step can record its root.
    for (const auto& trash : trashes) {
        fsObserver_.addRootPath(trash);
    }
    for (const auto& trash : trashes) {
        rescanPath(trash);
    }
}

void DTTrashObserver::volumeRenamedNotification(const Notification& notification) {
    const auto* path =
        plist::find<std::string>(notification.userInfo, DTMountObserverVolumePathKey);
    const auto* oldPath =
        plist::find<std::string>(notification.userInfo, DTMountObserverVolumeOldPathKey);
    if (path == nullptr || oldPath == nullptr) {
        return;
    }
    settling_.erase(*oldPath);  // looked at now, under its new path
    const auto trashes = trashesOnVolume(*path);
    for (const auto& trash : trashes) {
        fsObserver_.addRootPath(trash);
    }
    for (const auto& trash : trashesOnVolume(*oldPath)) {
        // New roots go in before old ones come out, and a folder on both lists must not be removed
        // again here.
        if (std::ranges::find(trashes, trash) == trashes.end()) {
            fsObserver_.removeRootPath(trash);
        }
    }
    for (const auto& trash : trashes) {
        rescanPath(trash);
    }
    // Bundles known under the old path are still in the table; this check is what can retire them.
    removeMissedKnownBundles();
}

void DTTrashObserver::volumeUnmountedNotification(const Notification& notification) {
    const auto* path =
        plist::find<std::string>(notification.userInfo, DTMountObserverVolumePathKey);
    if (path == nullptr) {
        return;
    }
    settling_.erase(*path);
    scanner_.abandon(*path);
    // Only waiting rescans on this volume are dropped; checks stay, as they cover the whole table.
    // A rescan already in flight is discarded in applyRescan, because its root is removed just
    // below.
    std::erase_if(pending_, [&](const DTTrashScanner::Step& step) {
        return step.kind == DTTrashScanner::Step::Kind::Rescan && isAtOrBelow(step.path, *path);
    });
    // The list is derived again from the current uid, so it names the folders that were added only
    // because setActiveUserHomeDirectory swaps the roots of mounted volumes whenever the uid
    // changes.
    for (const auto& trash : trashesOnVolume(*path)) {
        fsObserver_.removeRootPath(trash);
    }
    removeMissedKnownBundles();
}
