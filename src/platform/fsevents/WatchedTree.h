// One watched root of the file-system event service: every directory at or below the root
// holds an inotify watch, new directories are picked up as they appear and removed ones are
// dropped. A root that does not exist (or is reached through a symbolic link) is watched
// from its nearest existing ancestor, so that its appearance is noticed.
//
// The tree never follows a symbolic link and never enters another mount: it walks by
// descriptors (openat2 with RESOLVE_NO_SYMLINKS | RESOLVE_NO_XDEV) and keeps no descriptor
// open between two turns of the run loop, so it never keeps a volume from being unmounted.
// Walks are done in slices (work()) so that a large tree never holds the loop for long.
//
// What it reports to its listeners, as (path, event flags of FSEventStream.h):
// - the directory whose entries changed, flags 0;
// - a new directory that already held entries when its watch took hold, must-scan;
// - a directory it could not watch (the service's watch bound, or the kernel's), must-scan;
// - the root, must-scan, when it appears, after an event-queue overflow, and after a walk
//   that took more than one slice (changes made meanwhile may have been missed);
// - a mount point on or below the root, mount or unmount, when a file system is mounted or
//   unmounted there; the root, mount or unmount, when a mount changes what the root is.
//
// Threading: the service's thread only.
#pragma once

#include <sys/inotify.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/base/UniqueFd.h"

class FSEventService;

class WatchedTree {
  public:
    class Listener {
      public:
        virtual ~Listener() = default;
        virtual void treeEvent(const std::string& path, std::uint32_t flags) = 0;
    };

    struct Node {
        int wd = -1;
        std::uint64_t id = 0;
        Node* parent = nullptr;
        std::string name;  // bytes, as the directory lists it; empty for the root
        std::map<std::string, std::unique_ptr<Node>> children;
    };

    // Watches root for listener (and the listeners added later). An empty or relative root
    // watches nothing.
    WatchedTree(FSEventService& service, std::string root, Listener* listener);
    WatchedTree(const WatchedTree&) = delete;
    WatchedTree& operator=(const WatchedTree&) = delete;
    ~WatchedTree();

    const std::string& root() const { return root_; }
    void addListener(Listener* listener);
    void removeListener(Listener* listener);

    // No walk is pending.
    bool isSettled() const { return work_.empty(); }
    // Watches held for directories (the ancestor watch of a missing root not counted).
    std::size_t nodeCount() const { return nodesById_.size(); }
    // Some directory could not be watched for lack of watches.
    bool isIncomplete() const { return incomplete_; }

    // From the service.
    void handleEvent(Node* node, const inotify_event& event);  // node null: the ancestor watch
    void handleOverflow();
    void handleMountChange(const std::string& mountPoint, bool mounted);
    void retryIncomplete();
    // Does pending walk work until deadline; true when some remains.
    bool work(std::chrono::steady_clock::time_point deadline);

  private:
    enum class Origin {
        Initial,  // part of a walk: nothing to report
        Created,  // made by mkdir: what it holds was made before the watch
        Deep,     // reconciling the subtree with the disk
        Shallow,  // reconciling one folder's entries with the disk
    };
    struct Item {
        std::uint64_t nodeId = 0;
        std::optional<std::string> childName;  // set: add this child of the node
        Origin origin = Origin::Initial;
        long offset = 0;  // where a listing cut short goes on
        bool sawEntries = false;
        std::set<std::string> seenFolders;

        static Item listing(std::uint64_t nodeId, Origin origin) {
            Item item;
            item.nodeId = nodeId;
            item.origin = origin;
            return item;
        }
        static Item adding(std::uint64_t nodeId, std::string name, Origin origin) {
            Item item = listing(nodeId, origin);
            item.childName = std::move(name);
            return item;
        }
    };

    void resolve(int attempt = 0);
    void releaseAll();
    void rootLost(std::uint32_t flags);
    void emit(const std::string& path, std::uint32_t flags);
    std::string pathOf(const Node& node) const;
    std::string relativePathOf(const Node& node) const;
    Node* findNode(const std::string& path);
    void queue(Item item, bool urgent);
    void dropNode(Node* node);
    void forgetSubtree(Node* node);
    // The root, when it is still the folder that was watched; empty otherwise.
    UniqueFd openRoot() const;
    // One item; false when the deadline cut it short (it is queued again).
    bool process(Item& item, int rootFd, std::chrono::steady_clock::time_point deadline);
    void addChild(Node& parent, int parentFd, const std::string& name, Origin origin);

    FSEventService& service_;
    std::string root_;
    std::vector<std::string> components_;
    bool valid_ = false;
    std::vector<Listener*> listeners_;

    std::unique_ptr<Node> rootNode_;
    dev_t rootDev_ = 0;
    ino_t rootIno_ = 0;
    int ancestorWd_ = -1;
    std::size_t ancestorDepth_ = 0;  // components of root that exist below the ancestor

    std::unordered_map<std::uint64_t, Node*> nodesById_;
    std::uint64_t nextId_ = 1;
    std::deque<Item> work_;
    bool cutShort_ = false;
    bool incomplete_ = false;
};
