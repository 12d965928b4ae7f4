#include "platform/fsevents/FSEventService.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/disks/MountTable.h"
#include "platform/fsevents/FSEventStream.h"

namespace {

// Directory-level changes only: entries made, removed, renamed and files written. Every watch
// of the instance carries the same mask, since adding a watch for an inode already watched
// replaces its mask.
constexpr std::uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                     IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR |
                                     IN_EXCL_UNLINK;
// Reads per wake-up: the rest waits for the next turn of the loop.
constexpr int kReadsPerTurn = 16;

std::set<std::pair<int, std::string>> currentMounts() {
    std::set<std::pair<int, std::string>> mounts;
    if (const auto table = MountTable::current()) {
        for (const auto& entry : table->entries()) {
            mounts.emplace(entry.id, entry.target);
        }
    }
    return mounts;
}

}  // namespace

FSEventService& FSEventService::shared() {
    // Never destroyed: trees of the process-wide observers may outlive every static.
    static FSEventService* service = new FSEventService(RunLoop::main());
    return *service;
}

FSEventService::FSEventService(RunLoop& loop, std::size_t watchLimit)
    : loop_(loop), watchLimit_(watchLimit) {
    isAvailable();
}

FSEventService::~FSEventService() {
    readWait_.reset();
    workSource_.reset();
}

bool FSEventService::isAvailable() {
    if (fd_) {
        return true;
    }
    fd_.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!fd_) {
        return false;
    }
    armRead();
    mountMonitor_ = MountTableMonitor::create(loop_, [this] { onMountTableChanged(); });
    mounts_ = currentMounts();
    return true;
}

std::shared_ptr<WatchedTree> FSEventService::tree(const std::string& root,
                                                  WatchedTree::Listener* listener) {
    if (auto existing = treesByRoot_[root].lock()) {
        existing->addListener(listener);
        return existing;
    }
    auto created = std::make_shared<WatchedTree>(*this, root, listener);
    treesByRoot_[root] = created;
    return created;
}

bool FSEventService::isSettled() const {
    return std::ranges::all_of(trees_, [](const WatchedTree* tree) { return tree->isSettled(); });
}

Expected<int> FSEventService::watch(int fd, WatchedTree* tree, WatchedTree::Node* node) {
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    const int wd = ::inotify_add_watch(fd_.get(), path.c_str(), kWatchMask);
    if (wd < 0) {
        wasFull_ = wasFull_ || errno == ENOSPC;
        return Error::posix(errno);
    }
    auto [it, added] = owners_.try_emplace(wd);
    if (added && owners_.size() > watchLimit_) {
        owners_.erase(it);
        ::inotify_rm_watch(fd_.get(), wd);
        wasFull_ = true;
        return Error::posix(ENOSPC);
    }
    it->second.emplace_back(tree, node);
    return wd;
}

void FSEventService::unwatch(int wd, WatchedTree* tree, WatchedTree::Node* node) {
    const auto it = owners_.find(wd);
    if (it == owners_.end()) {
        return;
    }
    auto& list = it->second;
    const auto owner = std::ranges::find(list, Owner{tree, node});
    if (owner != list.end()) {
        list.erase(owner);
    }
    if (list.empty()) {
        owners_.erase(it);
        ::inotify_rm_watch(fd_.get(), wd);
    }
    // Room again: the trees that ran out may try once more. Waiting for an eighth of the bound
    // to come free keeps a tree at the bound from walking again for every folder removed.
    if (wasFull_ && owners_.size() <= watchLimit_ - watchLimit_ / 8) {
        wasFull_ = false;
        retryPending_ = true;
        scheduleWork();
    }
}

void FSEventService::treeCreated(WatchedTree* tree) {
    trees_.push_back(tree);
}

void FSEventService::treeDestroyed(WatchedTree* tree) {
    std::erase(trees_, tree);
    const auto it = treesByRoot_.find(tree->root());
    if (it != treesByRoot_.end() && it->second.expired()) {
        treesByRoot_.erase(it);
    }
}

void FSEventService::scheduleWork() {
    if (!workSource_) {
        workSource_ = loop_.after(std::chrono::microseconds(0), [this] { doWork(); });
    }
}

void FSEventService::doWork() {
    workSource_.reset();
    if (std::exchange(retryPending_, false)) {
        const std::vector<WatchedTree*> trees = trees_;
        for (WatchedTree* tree : trees) {
            if (std::ranges::find(trees_, tree) != trees_.end() && tree->isIncomplete()) {
                tree->retryIncomplete();
            }
        }
    }
    const auto deadline = std::chrono::steady_clock::now() + kSliceBudget;
    // Round the trees so that one large tree does not hold back the others' new folders.
    bool more = false;
    const std::vector<WatchedTree*> trees = trees_;
    for (WatchedTree* tree : trees) {
        if (std::ranges::find(trees_, tree) == trees_.end()) {
            continue;
        }
        more = tree->work(deadline) || more;
    }
    if (more) {
        scheduleWork();
    }
}

void FSEventService::armRead() {
    readWait_ = loop_.waitReadable(fd_.get(), [this] { onReadable(); });
}

void FSEventService::onReadable() {
    alignas(inotify_event) char buffer[64 * 1024];
    for (int i = 0; i < kReadsPerTurn; ++i) {
        const ssize_t n = ::read(fd_.get(), buffer, sizeof buffer);
        if (n <= 0) {
            break;
        }
        for (ssize_t offset = 0; offset < n;) {
            // Records are aligned; the name follows the fixed part, padded with zeros.
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
            dispatch(*event);
            offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    armRead();
    if (!isSettled()) {
        scheduleWork();
    }
}

void FSEventService::dispatch(const inotify_event& event) {
    if ((event.mask & IN_Q_OVERFLOW) != 0) {
        const std::vector<WatchedTree*> trees = trees_;
        for (WatchedTree* tree : trees) {
            tree->handleOverflow();
        }
        return;
    }
    const auto it = owners_.find(event.wd);
    if (it == owners_.end()) {
        return;  // a watch given up already
    }
    const std::vector<Owner> owners = it->second;
    for (const auto& [tree, node] : owners) {
        // An earlier owner's handling may have given this one up.
        const auto now = owners_.find(event.wd);
        if (now == owners_.end() ||
            std::ranges::find(now->second, Owner{tree, node}) == now->second.end()) {
            continue;
        }
        tree->handleEvent(node, event);
    }
    if ((event.mask & IN_IGNORED) != 0) {
        // The kernel dropped the watch: it is nobody's any more.
        owners_.erase(event.wd);
    }
}

void FSEventService::onMountTableChanged() {
    auto mounts = currentMounts();
    std::vector<std::pair<std::string, bool>> changes;
    for (const auto& mount : mounts_) {
        if (!mounts.contains(mount)) {
            changes.emplace_back(mount.second, false);
        }
    }
    for (const auto& mount : mounts) {
        if (!mounts_.contains(mount)) {
            changes.emplace_back(mount.second, true);
        }
    }
    mounts_ = std::move(mounts);
    const std::vector<WatchedTree*> trees = trees_;
    for (const auto& [mountPoint, mounted] : changes) {
        for (WatchedTree* tree : trees) {
            if (std::ranges::find(trees_, tree) != trees_.end()) {
                tree->handleMountChange(mountPoint, mounted);
            }
        }
    }
    if (!isSettled()) {
        scheduleWork();
    }
}
