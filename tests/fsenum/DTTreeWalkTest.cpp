// The walk by several workers against the one-thread walk: the same objects with the same
// levels, kinds and paths, folders before or after their contents, every rule across the
// split (links, cycles through the folders above, another mount, deep trees with few
// descriptors), and the first error stopping the rest.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "TempTree.h"
#include "fsenum/DTPathEnumerator.h"
#include "fsenum/DTTreeWalk.h"
#include "platform/loop/WorkGroup.h"

namespace {

constexpr std::int64_t kUnlimited = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kPreOrder = 0x33;
constexpr std::int64_t kPostOrder = 0x37;

// What a visit saw of one object; the same for the one-thread walk and the split one.
struct Seen {
    std::int64_t level;
    mode_t type;
    std::string relative;
    std::string name;
    // Whether the visit came with a descriptor for the object itself. Its number is not kept,
    // since it may differ between walks.
    bool own;
    // Compares all five fields, so two walks agree on a path only when level, kind, relative path,
    // name and presence of a descriptor are the same.
    friend bool operator==(const Seen&, const Seen&) = default;
};

// Every visit, by path, and the order in which they came.
struct Visits {
    // Guards the members below, because several workers call record at the same time. Tests read
    // them without the lock only after the walk has returned.
    std::mutex mutex;
    std::map<std::string, Seen> seen;
    std::map<std::string, int> order;
    std::vector<std::string> repeated;
    std::set<std::thread::id> threads;

    std::optional<Error> record(const DTWalkObject& object) {
        std::lock_guard lock(mutex);
        const Seen value{object.level, object.type, std::string(object.relativePath), object.name,
                         object.own >= 0};
        // emplace leaves an existing entry alone, so a second visit of a path is noted as repeated
        // and not swallowed by the map.
        if (!seen.emplace(object.path, value).second) {
            repeated.push_back(object.path);
        }
        // The size before the insertion is the number of the visit: 0 for the first, 1 for the
        // next. A repeated path keeps its first number.
        order.emplace(object.path, static_cast<int>(order.size()));
        threads.insert(std::this_thread::get_id());
        return std::nullopt;
    }
};

// Builds the reference result. The same kind of object goes through the same record function as in
// the split walk, so the two maps can be compared field by field.
std::map<std::string, Seen> oneThreadWalk(const std::string& path, std::int64_t flags) {
    Visits visits;
    EXPECT_EQ(DTPathEnumerator::enumeratePath(
                  path, flags, kUnlimited, nullptr,
                  [&](const std::string&, DTPathEnumerator& walk) {
                      return visits.record(walk.currentObject());
                  },
                  DTPathEnumerator::Status::NotNeeded),
              std::nullopt);
    return visits.seen;
}

// Folders over several levels, more of them than workers at some levels and fewer at others,
// files at every level, links to folders and files, empty folders.
void makeTree(const TempTree& tree) {
    tree.dir("t");
    tree.file("t/top");
    // Each b folder gives 34 objects: itself, 20 files, six c folders, six h files and a link.
    // Each a folder gives 5 * 34 + 3 = 173, and the whole tree 3 * 173 + 4 = 523.
    for (int a = 0; a < 3; ++a) {
        const std::string level1 = "t/a" + std::to_string(a);
        tree.dir(level1);
        tree.file(level1 + "/f");
        tree.link("../top", level1 + "/up");
        for (int b = 0; b < 5; ++b) {
            const std::string level2 = level1 + "/b" + std::to_string(b);
            tree.dir(level2);
            for (int f = 0; f < 20; ++f) {
                tree.file(level2 + "/g" + std::to_string(f));
            }
            std::string deeper = level2;
            for (int d = 0; d < 6; ++d) {
                deeper += "/c";
                tree.dir(deeper);
                tree.file(deeper + "/h");
            }
            // Points at the folder that holds it. The walks here do not follow links, so it is a
            // plain object and closes no cycle.
            tree.link(".", deeper + "/self");
        }
    }
    tree.dir("t/empty");
    tree.link("a0", "t/to-a0");
}

TEST(DTTreeWalkTest, VisitsWhatTheOneThreadWalkReturnsOnceWithAnyNumberOfWorkers) {
    TempTree tree;
    makeTree(tree);
    const std::string top = tree.path("t");
    for (const std::int64_t flags : {kPreOrder, kPostOrder}) {
        const auto expected = oneThreadWalk(top, flags);
        // Guards the comparisons below: two walks that both returned next to nothing would agree
        // as well.
        ASSERT_GT(expected.size(), 200u);
        // One worker, fewer than the subfolders, and more than every level holds.
        for (const std::size_t workers : {1u, 2u, 4u, 32u}) {
            SCOPED_TRACE(testing::Message() << "flags " << flags << ", workers " << workers);
            WorkGroup group(workers);
            Visits visits;
            const auto result = DTTreeWalk::walk(
                top, flags, group, [&](const DTWalkObject& o) { return visits.record(o); });
            EXPECT_EQ(result, std::nullopt);
            // The message is evaluated only when the expectation fails, so front is not called on
            // an empty list.
            EXPECT_TRUE(visits.repeated.empty()) << visits.repeated.front();
            EXPECT_EQ(visits.seen, expected);
            // An upper bound only, since a worker may find nothing left to do.
            EXPECT_LE(visits.threads.size(), workers);
            // A folder before everything below it, or after.
            for (const auto& [path, at] : visits.order) {
                const std::string parent = std::filesystem::path(path).parent_path();
                // The parent of the start lies outside the walk and has no number, so at would
                // throw for it.
                if (path == top) {
                    continue;
                }
                // The numbers were given out under one lock, so they can be compared across
                // workers: the lower one was recorded first.
                if (flags == kPreOrder) {
                    EXPECT_LT(visits.order.at(parent), at) << path;
                } else {
                    EXPECT_GT(visits.order.at(parent), at) << path;
                }
            }
        }
    }
}

std::size_t openDescriptors() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/self/fd")) {
        ++count;
    }
    return count;
}

TEST(DTTreeWalkTest, DeepTreesAreWalkedWholeWithABoundedNumberOfDescriptors) {
    // Chains far deeper than a worker keeps open, below a few split levels, and paths past
    // PATH_MAX.
    TempTree tree;
    tree.dir("d");
    const std::string name(200, 'n');
    for (int chain = 0; chain < 6; ++chain) {
        const std::string top = tree.path("d/s" + std::to_string(chain));
        std::filesystem::create_directory(top);
        int fd = ::open(top.c_str(), O_DIRECTORY | O_RDONLY);
        for (int level = 0; level < 60 && fd >= 0; ++level) {
            // Made relative to the parent's descriptor, because the full path soon grows past what
            // one call accepts: 60 names of 200 bytes, each with a slash, come to 12,060 bytes.
            ASSERT_EQ(::mkdirat(fd, name.c_str(), 0755), 0);
            const int next = ::openat(fd, name.c_str(), O_DIRECTORY | O_RDONLY);
            ::close(fd);
            fd = next;
        }
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
    constexpr std::size_t kWorkers = 4;
    // Taken before the group exists, so descriptors opened by the group itself count against the
    // limit as well.
    const std::size_t before = openDescriptors();
    std::atomic<std::size_t> most{0};
    std::atomic<std::size_t> objects{0};
    std::atomic<std::size_t> longest{0};
    WorkGroup group(kWorkers);
    const auto result = DTTreeWalk::walk(
        tree.path("d"), kPostOrder, group, [&](const DTWalkObject& object) -> std::optional<Error> {
            ++objects;
            std::size_t open = openDescriptors();
            std::size_t seen = most.load();
            // Raises the shared maximum without a lock. A failed exchange loads the current value
            // into seen, and the loop ends once that is no longer smaller than this worker's
            // count.
            while (open > seen && !most.compare_exchange_weak(seen, open)) {
            }
            seen = longest.load();
            while (object.path.size() > seen &&
                   !longest.compare_exchange_weak(seen, object.path.size())) {
            }
            return std::nullopt;
        });
    EXPECT_EQ(result, std::nullopt);
    // The start, and for each of the six chains its top folder and the 60 folders below it: 367 in
    // all.
    EXPECT_EQ(objects.load(), 1u + 6 * 61);
    EXPECT_GT(longest.load(), 12000u);
    // The scan of /proc/self/fd holds one more of its own on each worker.
    EXPECT_LE(most.load(), before + kWorkers * (DTTreeWalk::kDescriptorsPerWorker + 1));
}

TEST(DTTreeWalkTest, TheFirstErrorStopsTheWalkAndIsItsResult) {
    TempTree tree;
    makeTree(tree);
    const std::string failing = tree.path("t/a1/b2/g7");
    for (const std::size_t workers : {1u, 4u}) {
        SCOPED_TRACE(workers);
        WorkGroup group(workers);
        std::atomic<int> afterwards{0};
        // Reading this tree gives no reason for EROFS, so a result equal to this error must have
        // come from the callback.
        const Error refusal = Error::posix(EROFS, failing);
        const auto result =
            DTTreeWalk::walk(tree.path("t"), kPreOrder, group,
                             [&](const DTWalkObject& object) -> std::optional<Error> {
                                 // Asked at the beginning of each visit, so only visits that start
                                 // after the group has stopped are counted.
                                 if (group.stopped()) {
                                     ++afterwards;
                                 }
                                 if (object.path == failing) {
                                     return refusal;
                                 }
                                 return std::nullopt;
                             });
        EXPECT_EQ(result, refusal);
        // A worker that had taken its next object when the walk stopped visits it; none goes
        // on after that.
        EXPECT_LE(afterwards.load(), static_cast<int>(workers));
    }
    // An error of the walk itself (a folder that cannot be read) ends it the same way.
    if (::geteuid() == 0) {
        // This first run has the tree unchanged and must end without an error. It shows that
        // reduced rights alone are no obstacle, so the EACCES of the second run comes from the
        // mode change.
        const auto result = runUnprivileged([&] {
            // The group is made inside the lambda, so its workers belong to the process that runs
            // the lambda.
            WorkGroup group(4);
            const auto error = DTTreeWalk::walk(
                tree.path("t"), kPreOrder, group,
                [](const DTWalkObject&) -> std::optional<Error> { return std::nullopt; });
            return error ? std::to_string(error->code) + " " + error->filePath() : "none";
        });
        ::chmod(tree.path("t/a2/b3/c").c_str(), 0);
        const auto refused = runUnprivileged([&] {
            WorkGroup group(4);
            const auto error = DTTreeWalk::walk(
                tree.path("t"), kPreOrder, group,
                [](const DTWalkObject&) -> std::optional<Error> { return std::nullopt; });
            return error ? std::to_string(error->code) + " " + error->filePath() : "none";
        });
        ::chmod(tree.path("t/a2/b3/c").c_str(), 0755);
        EXPECT_EQ(result, "none");
        EXPECT_EQ(refused, std::to_string(EACCES) + " " + tree.path("t/a2/b3/c"));
    }
}

TEST(DTTreeWalkTest, AnotherMountBelowASplitFolderIsReturnedButNotEnteredUnlessAsked) {
    TempTree tree;
    makeTree(tree);
    std::filesystem::create_directories(tree.path("t/a0/mnt"));
    std::filesystem::create_directories(tree.path("t/a1/b1/mnt"));
    const auto outcome = runInChild(
        [&] {
            // A mount namespace of its own, made private from the root down, keeps these mounts
            // out of the rest of the system. Joined by &&, the steps stop at the first one
            // refused. The tmpfs has its own device while the bind mount shares that of t/a0, so
            // comparing devices alone would not tell both apart from the tree.
            return ::unshare(CLONE_NEWNS) == 0 &&
                   ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                   ::mount("tmpfs", tree.path("t/a0/mnt").c_str(), "tmpfs", 0, "size=1m") == 0 &&
                   ::mount(tree.path("t/a0").c_str(), tree.path("t/a1/b1/mnt").c_str(), nullptr,
                           MS_BIND, nullptr) == 0;
        },
        [&] {
            std::string out;
            for (const std::size_t workers : {1u, 4u}) {
                WorkGroup group(workers);
                Visits visits;
                const auto error =
                    DTTreeWalk::walk(tree.path("t"), kPreOrder, group,
                                     [&](const DTWalkObject& o) { return visits.record(o); });
                out += error ? "error " : "";
                // The map is sorted by path, so the text does not depend on which worker came
                // first. Had the bind mount been entered, t/a1/b1/mnt/f would appear here too.
                for (const auto& [path, seen] : visits.seen) {
                    if (path.find("/mnt") != std::string::npos) {
                        out += tree.relative(path) + " ";
                    }
                }
                out += "| ";
            }
            return out;
        });
    if (!outcome) {
        GTEST_SKIP() << "no mounts here";
    }
    EXPECT_EQ(*outcome, "t/a0/mnt t/a1/b1/mnt | t/a0/mnt t/a1/b1/mnt | ");
}

TEST(DTTreeWalkTest, FolderSwappedForALinkIsSeenAsTheLink) {
    // While the walk runs, a split folder keeps being swapped for a link to a folder outside;
    // the walk never visits anything outside.
    TempTree tree;
    tree.dir("outside");
    for (int i = 0; i < 50; ++i) {
        tree.file("outside/secret" + std::to_string(i));
    }
    makeTree(tree);
    // The swaps race with the walk, so a single run shows little. Repeating it makes it likelier
    // that a worker meets the short moment when the link is in place.
    for (int attempt = 0; attempt < 200; ++attempt) {
        std::atomic<bool> stop = false;
        std::thread swapper([&] {
            const std::string a = tree.path("t/a1");
            const std::string moved = tree.path("t/a1.moved");
            while (!stop) {
                // A round runs to its end before stop is read again, so unless a call fails, a1
                // has its own name back when the thread finishes.
                if (::rename(a.c_str(), moved.c_str()) == 0) {
                    ::symlink(tree.path("outside").c_str(), a.c_str());
                    ::unlink(a.c_str());
                    ::rename(moved.c_str(), a.c_str());
                }
            }
        });
        WorkGroup group(4);
        std::atomic<int> outside{0};
        // The result is not looked at, because a walk that finds a1 gone for a moment may end with
        // an error.
        DTTreeWalk::walk(tree.path("t"), kPreOrder, group,
                         [&](const DTWalkObject& object) -> std::optional<Error> {
                             // Files reached through the link would carry a path below t/a1, so
                             // only their name gives them away. makeTree uses no such name.
                             if (object.path.find("secret") != std::string::npos) {
                                 ++outside;
                             }
                             return std::nullopt;
                         });
        stop = true;
        // Joined before the assertion, which returns from the test when it fails: destroying a
        // thread that is still joinable would terminate the program.
        swapper.join();
        ASSERT_EQ(outside.load(), 0) << "try " << attempt;
    }
}

}  // namespace
