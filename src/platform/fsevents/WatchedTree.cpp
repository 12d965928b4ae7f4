/*
 * Keeps a tree of Nodes, each holding one inotify watch, in step with the directories below a
 * root. resolve opens the root and queues its first listing; work takes Items from the front of
 * work_, and process either lists a folder or adds a single child, queuing more Items for the
 * folders it finds. Events, overflows and mount changes feed the same queue. Items name their node
 * by id, not by pointer, so a node dropped between two slices just makes its Items lapse when
 * process looks the id up in nodesById_.
 */
#include "platform/fsevents/WatchedTree.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/base/TrustedPathResolver.h"
#include "platform/base/UniqueFd.h"
#include "platform/fsevents/FSEventService.h"
#include "platform/fsevents/FSEventStream.h"

namespace {

// Entries listed between two looks at the clock.
constexpr int kEntriesPerClockCheck = 64;
// Looks for a root being made while it is looked for, folder by folder.
constexpr int kResolveAttempts = 16;

// Opens relative (a path below dirFd without "..") without following a symbolic link and
// without entering another mount on the way; EXDEV when it would. Empty with errno set on
// failure.
UniqueFd openBeneath(int dirFd, const std::string& relative, int flags) {
    // Zeroed, since openat2 refuses a non-zero mode when nothing is to be created.
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags | O_NOFOLLOW | O_CLOEXEC);
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_XDEV | RESOLVE_BENEATH;
    const long fd = ::syscall(SYS_openat2, dirFd, relative.c_str(), &how, sizeof how);
    // Only ENOSYS leads on to the walk below; any other failure goes back with its errno, which
    // process uses to tell a vanished or mounted-over folder from other errors.
    if (fd >= 0 || errno != ENOSYS) {
        return UniqueFd(static_cast<int>(fd));
    }
    // Kernels before 5.6: one component at a time, each on the device of the folder above.
    struct stat above {};
    if (::fstat(dirFd, &above) != 0) {
        return UniqueFd();
    }
    UniqueFd current(::fcntl(dirFd, F_DUPFD_CLOEXEC, 0));
    std::size_t start = 0;
    while (current && start <= relative.size()) {
        // For "a/b" the first turn takes "a" (0 to 1) and the second "b" (2 to 3), where end
        // equals the size and marks the last part; start then becomes 4 and the loop ends.
        const std::size_t end = std::min(relative.find('/', start), relative.size());
        const std::string part = relative.substr(start, end - start);
        start = end + 1;
        if (part.empty() || part == ".") {
            continue;
        }
        const bool last = end == relative.size();
        UniqueFd next(::openat(current.get(), part.c_str(),
                               (last ? flags : O_PATH | O_DIRECTORY) | O_NOFOLLOW | O_CLOEXEC));
        struct stat st {};
        if (!next || ::fstat(next.get(), &st) != 0) {
            return UniqueFd();
        }
        // Comparing with the starting folder's device is enough at each step, because the walk
        // goes on only while the devices are equal.
        if (st.st_dev != above.st_dev) {
            errno = EXDEV;
            return UniqueFd();
        }
        current = std::move(next);
    }
    return current;
}

// Strictly below: "/a/b" is below "/a", but "/a" itself and "/ab" are not. "/" needs its own case
// because it already ends in the separator that is looked for after the folder's name.
bool isBelow(const std::string& path, const std::string& folder) {
    if (folder == "/") {
        return path.size() > 1 && path.front() == '/';
    }
    return path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/';
}

}  // namespace

WatchedTree::WatchedTree(FSEventService& service, std::string root, Listener* listener)
    : service_(service), root_(std::move(root)) {
    service_.treeCreated(this);
    if (listener != nullptr) {
        listeners_.push_back(listener);
    }
    // A NUL is refused because the system calls take C strings and would see the path cut off
    // there.
    valid_ = !root_.empty() && root_.front() == '/' && root_.find('\0') == std::string::npos;
    if (!valid_) {
        return;
    }
    // Empty parts are skipped, so "/a//b/" gives "a" and "b". "/" gives no components, which makes
    // resolve treat the opened folder as the root at once.
    for (std::size_t start = 1; start <= root_.size();) {
        const std::size_t end = std::min(root_.find('/', start), root_.size());
        if (end > start) {
            components_.push_back(root_.substr(start, end - start));
        }
        start = end + 1;
    }
    resolve();
    // Small trees are watched whole before the stream that asked for them is returned.
    work(std::chrono::steady_clock::now() + FSEventService::kSliceBudget);
    if (!isSettled()) {
        service_.scheduleWork();
    }
}

WatchedTree::~WatchedTree() {
    // Out of the service's list first: giving up watches must not make it call back here.
    service_.treeDestroyed(this);
    releaseAll();
}

void WatchedTree::addListener(Listener* listener) {
    listeners_.push_back(listener);
}

void WatchedTree::removeListener(Listener* listener) {
    std::erase(listeners_, listener);
}

void WatchedTree::emit(const std::string& path, std::uint32_t flags) {
    // Iterates over a copy, so a listener list changed from within treeEvent does not invalidate
    // the loop.
    const std::vector<Listener*> listeners = listeners_;
    for (Listener* listener : listeners) {
        listener->treeEvent(path, flags);
    }
}

// MARK: - The root

void WatchedTree::releaseAll() {
    if (rootNode_) {
        forgetSubtree(rootNode_.get());
        rootNode_.reset();
    }
    if (ancestorWd_ >= 0) {
        service_.unwatch(ancestorWd_, this, nullptr);
        ancestorWd_ = -1;
    }
    // The queued Items belong to the forgotten nodes. nextId_ is not reset, so a node made later
    // cannot be mistaken for one of those.
    work_.clear();
    cutShort_ = false;
}

// Starts afresh: watches and queued work are given up first. Afterwards either rootNode_ is set
// with one listing queued, or ancestorWd_ waits for the next missing folder, or neither is set
// because opening or watching failed. Nodes held from before the call are gone.
void WatchedTree::resolve(int attempt) {
    releaseAll();
    if (!valid_) {
        return;
    }
    // A link in a folder only root can change (/home -> /var/home) leads to the root; any
    // other link does not, and the deepest folder before it is watched instead.
    UniqueFd current = TrustedPathResolver::open(root_, O_PATH | O_DIRECTORY).value_or(UniqueFd());
    std::size_t depth = current ? components_.size() : 0;
    if (!current) {
        current = UniqueFd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    }
    // Skipped when the resolver reached the root. Otherwise depth counts the components passed:
    // for /a/b/c with only /a there, it stops at 1 and components_[1], "b", is the name to wait
    // for.
    while (current && depth < components_.size()) {
        UniqueFd next(::openat(current.get(), components_[depth].c_str(),
                               O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next) {
            break;
        }
        current = std::move(next);
        ++depth;
    }
    if (!current) {
        return;
    }
    if (depth < components_.size()) {
        // Missing, or reached through a link: watch the deepest folder there is for it.
        const auto wd = service_.watch(current.get(), this, nullptr);
        if (!wd) {
            incomplete_ = true;
            return;
        }
        ancestorWd_ = *wd;
        ancestorDepth_ = depth;
        // Made between the look and the watch: the watch will not tell, so look again.
        if (attempt < kResolveAttempts &&
            UniqueFd(::openat(current.get(), components_[depth].c_str(),
                              O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC))) {
            resolve(attempt + 1);
        }
        return;
    }
    struct stat st {};
    if (::fstat(current.get(), &st) != 0) {
        return;
    }
    auto node = std::make_unique<Node>();
    node->id = nextId_++;
    const auto wd = service_.watch(current.get(), this, node.get());
    if (!wd) {
        // Only ENOSPC marks the tree as incomplete here, and an earlier mark is kept. Whatever the
        // error, no root node remains and the listeners are told to scan for themselves.
        incomplete_ = incomplete_ || wd.error().code == ENOSPC;
        emit(root_, kFSEventStreamEventFlagMustScanSubDirs);
        return;
    }
    node->wd = *wd;
    rootNode_ = std::move(node);
    nodesById_[rootNode_->id] = rootNode_.get();
    // Device and inode identify the watched folder from one slice to the next, as no descriptor
    // stays open; openRoot opens the path again and compares both.
    rootDev_ = st.st_dev;
    rootIno_ = st.st_ino;
    queue(Item::listing(rootNode_->id, Origin::Initial), false);
}

UniqueFd WatchedTree::openRoot() const {
    UniqueFd current = TrustedPathResolver::open(root_, O_PATH | O_DIRECTORY).value_or(UniqueFd());
    struct stat st {};
    if (!current || ::fstat(current.get(), &st) != 0 || st.st_dev != rootDev_ ||
        st.st_ino != rootIno_) {
        return UniqueFd();
    }
    return current;
}

// Reports the loss, then lets resolve rebuild from nothing. This frees the nodes, so a caller must
// not use a Node pointer afterwards; handleEvent returns right away for that reason.
void WatchedTree::rootLost(std::uint32_t flags) {
    emit(root_, flags);
    resolve();
    if (rootNode_) {
        // Something else stands there now: all of it is new.
        emit(root_, kFSEventStreamEventFlagMustScanSubDirs);
    }
    if (!isSettled()) {
        service_.scheduleWork();
    }
}

// MARK: - Nodes

std::string WatchedTree::relativePathOf(const Node& node) const {
    // Names are gathered from the node upwards and joined in reverse: for b inside a, the list is
    // b, a and the result "a/b". The root gives "." so that the result can still be opened
    // relative to the root's descriptor.
    std::vector<const std::string*> names;
    for (const Node* n = &node; n != nullptr && n->parent != nullptr; n = n->parent) {
        names.push_back(&n->name);
    }
    if (names.empty()) {
        return ".";
    }
    std::string path;
    for (auto it = names.rbegin(); it != names.rend(); ++it) {
        if (!path.empty()) {
            path.push_back('/');
        }
        path += **it;
    }
    return path;
}

std::string WatchedTree::pathOf(const Node& node) const {
    if (node.parent == nullptr) {
        return root_;
    }
    std::string path = root_;
    // A root of "/" already ends in a slash; adding another would give "//a", which would not
    // match the paths findNode is asked for.
    if (path.back() != '/') {
        path.push_back('/');
    }
    return path + relativePathOf(node);
}

WatchedTree::Node* WatchedTree::findNode(const std::string& path) {
    if (!rootNode_) {
        return nullptr;
    }
    if (path == root_) {
        return rootNode_.get();
    }
    if (!isBelow(path, root_)) {
        return nullptr;
    }
    Node* node = rootNode_.get();
    // Start is the first byte after the separator: for root /r and path /r/a/b it is 3, and the
    // loop looks up "a", then "b". A name without a node ends the search with null.
    std::size_t start = root_.back() == '/' ? root_.size() : root_.size() + 1;
    while (node != nullptr && start < path.size()) {
        const std::size_t end = std::min(path.find('/', start), path.size());
        const auto it = node->children.find(path.substr(start, end - start));
        node = it != node->children.end() ? it->second.get() : nullptr;
        start = end + 1;
    }
    return node;
}

// Gives up the watches from the leaves upwards and removes the ids, but does not free the node
// passed in: its owner, the parent's map or rootNode_, has to do that next.
void WatchedTree::forgetSubtree(Node* node) {
    for (auto& [name, child] : node->children) {
        forgetSubtree(child.get());
    }
    node->children.clear();
    service_.unwatch(node->wd, this, node);
    nodesById_.erase(node->id);
}

void WatchedTree::dropNode(Node* node) {
    if (node == rootNode_.get()) {
        rootLost(kFSEventStreamEventFlagNone);
        return;
    }
    Node* parent = node->parent;
    // Copied because erasing the map entry destroys the node, and its name with it.
    const std::string name = node->name;
    forgetSubtree(node);
    parent->children.erase(name);
}

void WatchedTree::queue(Item item, bool urgent) {
    // Urgent items go ahead of a long walk already queued, so a folder that has just appeared is
    // watched sooner and less happens in it unseen.
    if (urgent) {
        work_.push_front(std::move(item));
    } else {
        work_.push_back(std::move(item));
    }
}

// MARK: - Events

void WatchedTree::handleEvent(Node* node, const inotify_event& event) {
    const std::uint32_t mask = event.mask;
    // The kernel may pad the name with NULs, and len counts the padding, so the string is cut at
    // the first one.
    const std::string name =
        event.len > 0 ? std::string(event.name, ::strnlen(event.name, event.len)) : std::string();
    if (node == nullptr) {
        // The ancestor of a missing root: the next folder on the way may be there now.
        const bool onTheWay =
            ancestorDepth_ < components_.size() && name == components_[ancestorDepth_];
        // Other entries of the ancestor are of no interest. If the ancestor itself went away or
        // moved, resolve settles on whichever folder is now the deepest.
        if (onTheWay || (mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT)) != 0) {
            resolve();
            if (rootNode_) {
                emit(root_, kFSEventStreamEventFlagMustScanSubDirs);
            }
            if (!isSettled()) {
                service_.scheduleWork();
            }
        }
        return;
    }
    // Tested before IN_IGNORED, which the kernel also sends after an unmount. The tree does not
    // cross mounts, so an unmount seen by any node concerns the root's own file system.
    if ((mask & IN_UNMOUNT) != 0) {
        rootLost(kFSEventStreamEventFlagUnmount);
        return;
    }
    if ((mask & IN_IGNORED) != 0) {
        // The kernel has removed this watch and the node can report nothing more. For the root,
        // dropNode goes through rootLost instead.
        dropNode(node);
        return;
    }
    if ((mask & IN_MOVE_SELF) != 0) {
        if (node == rootNode_.get()) {
            rootLost(kFSEventStreamEventFlagNone);
        }
        return;  // elsewhere in the tree, the folder above reports the rename
    }
    if (name.empty()) {
        return;
    }
    if ((mask & IN_ISDIR) != 0) {
        if ((mask & (IN_DELETE | IN_MOVED_FROM)) != 0) {
            const auto child = node->children.find(name);
            if (child != node->children.end()) {
                dropNode(child->second.get());
            }
        } else if ((mask & (IN_CREATE | IN_MOVED_TO)) != 0) {
            const auto child = node->children.find(name);
            // The name now stands for another folder, while the old node's watch follows the
            // earlier inode. Left in place, the old node would also make addChild skip the new
            // folder.
            if (child != node->children.end()) {
                dropNode(child->second.get());
            }
            // What a renamed folder brings came with the rename this event reports; what a
            // new folder holds was made there before its watch.
            queue(Item::adding(node->id, name,
                               (mask & IN_CREATE) != 0 ? Origin::Created : Origin::Initial),
                  true);
        }
    }
    // Changes to plain files arrive here too: a file made in /r/a is reported as "/r/a" with no
    // flags. node is still valid, since the branches above drop only children of it.
    emit(pathOf(*node), kFSEventStreamEventFlagNone);
}

void WatchedTree::handleOverflow() {
    emit(root_, kFSEventStreamEventFlagMustScanSubDirs);
    // The lost events may concern any folder, so a Deep listing compares the known tree with the
    // disk, adding what is missing and dropping what has gone.
    if (rootNode_) {
        queue(Item::listing(rootNode_->id, Origin::Deep), false);
    } else {
        resolve();
    }
}

void WatchedTree::retryIncomplete() {
    // Cleared first, so that a watch refused during the retry can set it again.
    incomplete_ = false;
    if (rootNode_) {
        queue(Item::listing(rootNode_->id, Origin::Deep), false);
    } else {
        resolve();
    }
    service_.scheduleWork();
}

void WatchedTree::handleMountChange(const std::string& mountPoint, bool mounted) {
    if (!valid_) {
        return;
    }
    const std::uint32_t flag =
        mounted ? kFSEventStreamEventFlagMount : kFSEventStreamEventFlagUnmount;
    if (mountPoint == root_ || isBelow(root_, mountPoint)) {
        // What the root is may have changed.
        if (!rootNode_) {
            resolve();
            if (rootNode_) {
                emit(root_, flag);
            }
            return;
        }
        // A mount above the root matters only if the path now leads elsewhere: for root /m/r and a
        // mount at /m, openRoot fails unless device and inode still match. A mount change at the
        // root itself always counts as a loss.
        const UniqueFd fd = openRoot();
        if (!fd || mountPoint == root_) {
            rootLost(flag);
        }
        return;
    }
    if (!isBelow(mountPoint, root_)) {
        return;
    }
    emit(mountPoint, flag);
    // The folder holding the mount point: its entry is now the other file system's root, or
    // again the folder below it.
    const std::string parent = mountPoint.substr(0, mountPoint.rfind('/'));
    if (Node* node = findNode(parent.empty() ? "/" : parent)) {
        // Shallow looks at this folder's entries only. A child now covered by a mount fails to
        // open and is dropped; a folder uncovered by an unmount has no node and is added again.
        queue(Item::listing(node->id, Origin::Shallow), false);
    }
}

// MARK: - Walking

bool WatchedTree::work(std::chrono::steady_clock::time_point deadline) {
    if (work_.empty()) {
        return false;
    }
    // Checked once per slice: the root may have been replaced since the last turn, and the
    // relative paths of the nodes would then be opened in the wrong folder.
    const UniqueFd rootFd = openRoot();
    if (!rootFd) {
        // resolve clears work_ on the way, so what the result counts is work for the new root
        // only.
        rootLost(kFSEventStreamEventFlagNone);
        return !work_.empty();
    }
    while (!work_.empty()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            cutShort_ = true;
            return true;
        }
        Item item = std::move(work_.front());
        work_.pop_front();
        if (!process(item, rootFd.get(), deadline)) {
            // Goes back to the front with its progress, so the interrupted listing is continued
            // before anything else.
            work_.push_front(std::move(item));
            cutShort_ = true;
            return true;
        }
    }
    if (cutShort_) {
        // The walk spanned turns of the loop: what changed meanwhile in folders it had not
        // reached yet was not seen.
        cutShort_ = false;
        emit(root_, kFSEventStreamEventFlagMustScanSubDirs);
    }
    return false;
}

bool WatchedTree::process(Item& item, int rootFd, std::chrono::steady_clock::time_point deadline) {
    const auto found = nodesById_.find(item.nodeId);
    if (found == nodesById_.end()) {
        return true;  // gone meanwhile
    }
    Node& node = *found->second;
    UniqueFd fd(openBeneath(rootFd, relativePathOf(node), O_RDONLY | O_DIRECTORY | O_NONBLOCK));
    if (!fd) {
        // Removed while we looked, or a mount point now: either way it is no longer ours.
        if (errno == ENOENT || errno == ENOTDIR || errno == EXDEV || errno == ELOOP) {
            // The root is left alone here: dropNode would lead to resolve, replacing the whole
            // tree while work still walks with the old rootFd.
            if (&node != rootNode_.get()) {
                dropNode(&node);
            }
        }
        return true;
    }
    if (item.childName) {
        addChild(node, fd.get(), *item.childName, item.origin);
        return true;
    }
    Expected<UniqueDir> stream = openDirectoryStream(std::move(fd));
    if (!stream) {
        return true;
    }
    DIR* const dir = stream->get();
    if (item.offset != 0) {
        ::seekdir(dir, item.offset);
    }
    bool complete = true;
    int count = 0;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        item.sawEntries = true;
        // Some file systems do not fill in the type. DT_UNKNOWN is therefore tried as well, and
        // opening with O_DIRECTORY in addChild weeds out what is not a folder.
        if (entry->d_type == DT_DIR || entry->d_type == DT_UNKNOWN) {
            const bool reconciling = item.origin == Origin::Deep || item.origin == Origin::Shallow;
            const auto child = node.children.find(name);
            if (child == node.children.end()) {
                if (reconciling) {
                    // Noted before the child is added, or the sweep at the end would take the new
                    // node for a stale one.
                    item.seenFolders.insert(name);
                }
                addChild(node, ::dirfd(dir), name, item.origin);
            } else if (item.origin == Origin::Deep) {
                item.seenFolders.insert(name);
                // Known children are queued in turn, which is how a Deep listing spreads down the
                // whole tree.
                queue(Item::listing(child->second->id, Origin::Deep), false);
            } else if (item.origin == Origin::Shallow) {
                // Still a folder of ours, or the mount point of another file system now?
                if (UniqueFd(openBeneath(::dirfd(dir), name, O_PATH | O_DIRECTORY))) {
                    item.seenFolders.insert(name);
                }
            }
        }
        if (++count % kEntriesPerClockCheck == 0 && std::chrono::steady_clock::now() >= deadline) {
            item.offset = ::telldir(dir);
            complete = false;
            break;
        }
    }
    stream->reset();
    // The sweep below must wait for the end of the listing: seenFolders is still partial, and
    // folders not yet read would be dropped as gone.
    if (!complete) {
        return false;
    }
    // Entries made before the watch raised no event. With mkdir -p a/b, b may exist before a is
    // watched; listing a then finds b, and a is reported as must-scan. An empty new folder reports
    // nothing more.
    if (item.origin == Origin::Created && item.sawEntries) {
        emit(pathOf(node), kFSEventStreamEventFlagMustScanSubDirs);
    }
    if (item.origin == Origin::Deep || item.origin == Origin::Shallow) {
        // Collected first, because dropNode erases from node.children and would invalidate the
        // loop over it.
        std::vector<Node*> stale;
        for (auto& [name, child] : node.children) {
            if (!item.seenFolders.contains(name)) {
                stale.push_back(child.get());
            }
        }
        for (Node* child : stale) {
            dropNode(child);
        }
    }
    return true;
}

void WatchedTree::addChild(Node& parent, int parentFd, const std::string& name, Origin origin) {
    // A new folder can turn up twice, through its event and through a listing of its parent; the
    // second time changes nothing.
    if (parent.children.contains(name)) {
        return;
    }
    UniqueFd fd(openBeneath(parentFd, name, O_RDONLY | O_DIRECTORY | O_NONBLOCK));
    if (!fd) {
        return;  // not a folder, a link, gone, or another mount
    }
    auto child = std::make_unique<Node>();
    child->id = nextId_++;
    child->parent = &parent;
    child->name = name;
    // The watch is set before the folder's listing is queued, so an entry made in between is
    // caught by an event, by the listing or by both.
    const auto wd = service_.watch(fd.get(), this, child.get());
    if (!wd) {
        incomplete_ = incomplete_ || wd.error().code == ENOSPC;
        // The child was not attached to the parent and is freed on return, so nothing below it
        // will be watched; must-scan hands the whole subtree to the listeners. pathOf works
        // already because parent and name are set.
        emit(pathOf(*child), kFSEventStreamEventFlagMustScanSubDirs);
        return;
    }
    child->wd = *wd;
    Node* added = child.get();
    nodesById_[added->id] = added;
    parent.children.emplace(name, std::move(child));
    if (origin == Origin::Deep || origin == Origin::Shallow) {
        // Missed before: whatever it holds is news.
        emit(pathOf(*added), kFSEventStreamEventFlagMustScanSubDirs);
        // Initial, because the must-scan just sent covers everything below, and the folders found
        // there need no reports of their own.
        queue(Item::listing(added->id, Origin::Initial), origin == Origin::Shallow);
    } else {
        // The origin is passed down, so each level of a newly made chain of folders is checked for
        // entries older than its watch, while an Initial walk stays silent at each level.
        queue(Item::listing(added->id, origin), origin == Origin::Created);
    }
}
