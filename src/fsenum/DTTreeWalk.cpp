/*
 * Walks a tree in parallel: root() lists the start one level deep, and list() visits what it finds
 * there and gives each subfolder a walk, shared with the group when it wants work and otherwise
 * run at once on the same thread. walkSubfolder() splits such a folder the same way or walks it
 * whole. Split folders are nodes linked to their parents; done() counts their parts down and
 * climbs the links, so a post-order visit waits for contents spread over several workers. Errors
 * go to the group's stop(), which the loops test to wind down.
 */
#include "fsenum/DTTreeWalk.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "platform/base/UniqueFd.h"

namespace {

using Identity = DTPathEnumerator::FolderIdentity;
constexpr std::int64_t kUnlimited = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kBothKinds = DTPathEnumeratorFlagFiles | DTPathEnumeratorFlagDirectories;

// A split folder: listed by one worker, its subfolders walked as tasks of their own. It is
// done when its listing and every subfolder's task are; then, after its contents, it is
// visited.
struct Node {
    // Children own their parent, so a node lives until the last task below it lets go, even after
    // its own listing has returned.
    std::shared_ptr<Node> parent;
    UniqueFd fd;      // its own, in which its subfolders' walks start
    UniqueFd holder;  // the folder that holds it, for its visit after its contents
    std::string path;
    std::string name;
    std::int64_t level = 0;
    // Starts at 1 for the listing, so a task that finishes early cannot complete the node while
    // subfolders are still being found. With two subfolders it takes three done() calls.
    std::atomic<std::size_t> pending{1};  // its listing and its subfolders' tasks
    bool visitAfter = false;
};

// On failure the result is empty and errno tells why; callers must read errno before anything else
// changes it.
UniqueFd duplicate(int fd) {
    return UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
}

// One instance serves all tasks of a walk. path_, group_ and visit_ are references, so what they
// name must outlive the last task.
class Walk {
  public:
    Walk(const std::string& path, std::int64_t flags, WorkGroup& group,
         const DTTreeWalk::Visitor& visit, DTTreeWalk::Options options)
        : path_(path), flags_(flags), group_(group), visit_(visit), options_(options) {}

    void root() {
        auto walk = DTPathEnumerator::enumeratorAtPath(path_, flags_, nullptr,
                                                       DTPathEnumerator::Status::NotNeeded);
        if (!walk) {
            return;  // no walk at all, as enumeratePath has it
        }
        configure(*walk);
        // Level 0 is opened and its entries come back as level 1 without being entered; list()
        // hands out the folders among them.
        walk->setMaxDeep(0);
        auto node = std::make_shared<Node>();
        node->path = path_;
        splitFolders_.fetch_add(1, std::memory_order_relaxed);
        list(*walk, node);
    }

    void configure(DTPathEnumerator& walk) const {
        walk.setCrossesDevices(options_.crossesDevices);
        walk.setExtraOpenFlags(options_.extraOpenFlags);
    }

  private:
    bool postOrder() const { return (flags_ & DTPathEnumeratorFlagPostOrder) != 0; }

    bool visit(const DTWalkObject& object) {
        if (auto error = visit_(object)) {
            group_.stop(std::move(*error));
            return false;
        }
        return true;
    }

    // Lists the folder at node's place with walk (which goes no deeper), visiting its objects
    // and giving each subfolder a walk of its own.
    void list(DTPathEnumerator& walk, const std::shared_ptr<Node>& node) {
        while (walk.advance() != nullptr && !group_.stopped()) {
            if (!startDevice_) {
                // Read once the root's start is, before any subfolder is handed out.
                startDevice_ = walk.startDevice();
            }
            const DTWalkObject object = walk.currentObject();
            // The depth limit equals the node's level, so the walk returns just the folder itself
            // and its direct entries; this is the folder itself.
            if (object.level == node->level) {
                if (postOrder() && object.type == S_IFDIR) {
                    // Visited once everything below it is done.
                    node->holder = duplicate(object.folder);
                    node->name = object.name;
                    node->visitAfter = true;
                    if (!node->holder) {
                        group_.stop(Error::posix(errno, object.path));
                    }
                } else if (!visit(object)) {
                    break;
                }
                continue;
            }
            // A folder that closes a cycle is visited here as a leaf, since a walk of its own
            // would lead back into an ancestor.
            if (object.type != S_IFDIR || walk.isCycleDetected()) {
                if (!visit(object)) {
                    break;
                }
                continue;
            }
            // Duplicated at the first subfolder, because the tasks may start after this walk has
            // closed its own descriptor; a folder without subfolders needs none.
            if (!node->fd) {
                node->fd = duplicate(object.folder);
                if (!node->fd) {
                    group_.stop(Error::posix(errno, object.path));
                    break;
                }
            }
            // Counted before the subfolder is handed out: a task finishing first would otherwise
            // take the listing's own 1 and complete the node too early.
            node->pending.fetch_add(1, std::memory_order_relaxed);
            Subfolder subfolder{node, object.name, object.path, object.level,
                                walk.currentAncestors()};
            if (group_.wantsWork()) {
                auto shared = std::make_shared<Subfolder>(std::move(subfolder));
                group_.share([this, shared] { walkSubfolder(std::move(*shared), true); });
            } else {
                walkSubfolder(std::move(subfolder), false);
            }
        }
        // The stop must precede done(), which would otherwise visit a folder whose listing failed.
        if (auto error = walk.error()) {
            group_.stop(std::move(*error));
        }
        done(node);
    }

    struct Subfolder {
        std::shared_ptr<Node> parent;
        std::string name;
        std::string path;
        std::int64_t level;
        std::vector<Identity> ancestors;
    };

    // Walks a subfolder of a split folder: split in its turn, or whole.
    void walkSubfolder(Subfolder subfolder, bool taken) {
        if (group_.stopped()) {
            return;
        }
        // Upper levels are split by default. Deeper ones are split only by a worker that took the
        // task while the group still wants work, which also bounds the recursion between list()
        // and this method.
        bool split =
            subfolder.level < DTTreeWalk::kSplitLevels ||
            (taken && subfolder.level < DTTreeWalk::kMostSplitLevels && group_.wantsWork());
        // fetch_add returns the count before this folder: at the limit it is taken back and the
        // folder is walked whole. A folder that stays counted is released in done().
        if (split && splitFolders_.fetch_add(1, std::memory_order_relaxed) >=
                         DTTreeWalk::kMostSplitFolders) {
            splitFolders_.fetch_sub(1, std::memory_order_relaxed);
            split = false;
        }
        DTPathEnumerator::Subtree subtree;
        subtree.level = subfolder.level;
        subtree.wholeStartLength = path_.size();
        subtree.startDevice = startDevice_->first;
        subtree.startMountId = startDevice_->second;
        subtree.ancestors = std::move(subfolder.ancestors);
        subtree.openFolders = split ? 1 : DTTreeWalk::kSubtreeOpenFolders;
        // Rejected arguments may leave errno untouched; clearing it keeps an older value from
        // being reported, and EINVAL stands in for zero.
        errno = 0;
        // The parent's fd is still open here, because this subfolder counts in its pending until
        // done() is called.
        auto walk = DTPathEnumerator::enumeratorAt(
            subfolder.parent->fd.get(), subfolder.name, subfolder.path, flags_,
            DTPathEnumerator::Status::NotNeeded, std::move(subtree));
        if (!walk) {
            group_.stop(Error::posix(errno != 0 ? errno : EINVAL, subfolder.path));
            if (split) {
                splitFolders_.fetch_sub(1, std::memory_order_relaxed);
            }
            return;
        }
        configure(*walk);
        if (split) {
            walk->setMaxDeep(subfolder.level);
            auto node = std::make_shared<Node>();
            node->parent = std::move(subfolder.parent);
            node->path = std::move(subfolder.path);
            node->level = subfolder.level;
            // The parent is not told here: done() climbs to it once this node's last part is
            // finished.
            list(*walk, node);
            return;
        }
        walk->setMaxDeep(kUnlimited);
        while (walk->advance() != nullptr && !group_.stopped()) {
            if (!visit(walk->currentObject())) {
                break;
            }
        }
        if (auto error = walk->error()) {
            group_.stop(std::move(*error));
        }
        // The walk's descriptors are released before done(), which may go on to visit the parent.
        walk.reset();
        done(subfolder.parent);
    }

    // One of node's parts is done; when it was the last, node is visited (after its contents)
    // and its own parent is told, up the tree.
    void done(std::shared_ptr<Node> node) {
        // Whoever sees 1 was last and climbs. The acquire-release order makes the holder and name
        // set by the listing's thread visible to it.
        while (node && node->pending.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            if (node->visitAfter && !group_.stopped()) {
                const DTWalkObject object{node->path,
                                          relativeOf(node->path),
                                          node->holder.get(),
                                          node->name.c_str(),
                                          -1,
                                          S_IFDIR,
                                          node->level};
                visit(object);
            }
            node->fd.reset();
            node->holder.reset();
            splitFolders_.fetch_sub(1, std::memory_order_relaxed);
            node = std::move(node->parent);
        }
    }

    std::string_view relativeOf(const std::string& path) const {
        if (path.size() <= path_.size()) {
            return {};
        }
        // For the start "/a", "/a/b" gives a prefix of 3 and "b"; for "/", which already ends in a
        // slash, "/b" gives 1 and "b".
        const std::size_t prefix = path_.size() + (path_.back() == '/' ? 0 : 1);
        return std::string_view(path).substr(prefix);
    }

    const std::string& path_;
    const std::int64_t flags_;
    WorkGroup& group_;
    const DTTreeWalk::Visitor& visit_;
    const DTTreeWalk::Options options_;
    // Set during the root's listing and only read afterwards, so tasks use it without a lock.
    std::optional<std::pair<dev_t, std::uint64_t>> startDevice_;
    std::atomic<std::size_t> splitFolders_{0};
};

}  // namespace

std::optional<Error> DTTreeWalk::walk(const std::string& path, std::int64_t flags, WorkGroup& group,
                                      const Visitor& visit) {
    return walk(path, flags, group, visit, Options{});
}

std::optional<Error> DTTreeWalk::walk(const std::string& path, std::int64_t flags, WorkGroup& group,
                                      const Visitor& visit, Options options) {
    Walk walk(path, flags, group, visit, options);
    // list() finds subfolders among the returned objects, so a walk that leaves out directories
    // could not be split; such walks, and those with one worker, run here in plain order.
    if (group.workers() == 1 || (flags & kBothKinds) != kBothKinds) {
        auto enumerator = DTPathEnumerator::enumeratorAtPath(path, flags, nullptr,
                                                             DTPathEnumerator::Status::NotNeeded);
        if (!enumerator) {
            return std::nullopt;
        }
        walk.configure(*enumerator);
        while (enumerator->advance() != nullptr) {
            if (auto error = visit(enumerator->currentObject())) {
                return error;
            }
        }
        return enumerator->error();
    }
    // Tasks keep a pointer to this local Walk, so run() must not return while one can still run.
    return group.run([&walk] { walk.root(); });
}
