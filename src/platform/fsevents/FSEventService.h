// The process's file-system event service, the stand-in for the system's event daemon that
// FSEvents streams draw on: one inotify instance, the watched trees of every stream (shared
// between streams that name the same root, so that rebuilding a stream for a changed set of
// roots keeps the watches of the roots that stay), the mount-table monitor, and the bound on
// the watches the process holds.
//
// Root's inotify watches are counted against one per-user kernel limit shared with every
// root process, so the service holds at most watchLimit of them; a folder past the bound is
// reported as must-scan instead of being watched (see WatchedTree.h).
//
// Threading: one service per run loop, used on that loop's thread only. shared() is the
// main loop's, made on first use and never destroyed.
#pragma once

#include <sys/inotify.h>

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/base/Expected.h"
#include "platform/base/UniqueFd.h"
#include "platform/disks/MountTableMonitor.h"
#include "platform/fsevents/WatchedTree.h"
#include "platform/loop/RunLoop.h"

class FSEventService {
  public:
    static constexpr std::size_t kDefaultWatchLimit = 8192;
    // How long one turn of the loop may spend walking trees.
    static constexpr std::chrono::microseconds kSliceBudget{3000};

    // The main thread's service, on RunLoop::main().
    static FSEventService& shared();

    explicit FSEventService(RunLoop& loop, std::size_t watchLimit = kDefaultWatchLimit);
    FSEventService(const FSEventService&) = delete;
    FSEventService& operator=(const FSEventService&) = delete;
    // Every tree must have gone first.
    ~FSEventService();

    // Whether an inotify instance could be had (tried again on each call while not).
    bool isAvailable();
    RunLoop& loop() const { return loop_; }

    // The tree watching root, with listener added: the one already watching it, or a new one.
    std::shared_ptr<WatchedTree> tree(const std::string& root, WatchedTree::Listener* listener);

    // Watches held now, and the bound.
    std::size_t watchCount() const { return owners_.size(); }
    std::size_t watchLimit() const { return watchLimit_; }
    // No tree has a walk pending.
    bool isSettled() const;

    // For trees. A watch on the directory open as fd, owned by (tree, node): the watch
    // descriptor, or the error (ENOSPC past the bound).
    Expected<int> watch(int fd, WatchedTree* tree, WatchedTree::Node* node);
    void unwatch(int wd, WatchedTree* tree, WatchedTree::Node* node);
    void scheduleWork();
    void treeCreated(WatchedTree* tree);
    void treeDestroyed(WatchedTree* tree);

  private:
    using Owner = std::pair<WatchedTree*, WatchedTree::Node*>;

    void armRead();
    void onReadable();
    void dispatch(const inotify_event& event);
    void onMountTableChanged();
    void doWork();

    RunLoop& loop_;
    std::size_t watchLimit_;
    UniqueFd fd_;
    EventSource readWait_;
    EventSource workSource_;
    std::unique_ptr<MountTableMonitor> mountMonitor_;
    std::set<std::pair<int, std::string>> mounts_;  // (mount id, mount point)
    std::unordered_map<int, std::vector<Owner>> owners_;
    std::vector<WatchedTree*> trees_;
    std::map<std::string, std::weak_ptr<WatchedTree>> treesByRoot_;
    bool wasFull_ = false;
    bool retryPending_ = false;
};
