/*
 * Checks a file tree walk against small trees built on disk: which objects come back, at which
 * level, in which order and with what error. Many tests go through walk, which runs the callback
 * form to its end and flattens each object into "path@level"; others drive nextObject by hand to
 * see the enumerator's state before, during and after the walk. Listing order belongs to the file
 * system, so expectations compare sets or accept several orders, and mainly check order between a
 * folder and its contents. Cases that need mounts or fewer rights return their result as one
 * string.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <limits>
#include <map>
#include <set>
#include <sstream>

#include "TempTree.h"
#include "fsenum/DTPathEnumerator.h"

namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAreArray;

// With the largest 64-bit value as the limit, no real level can exceed it, so depth does not stop
// a walk.
constexpr std::int64_t kUnlimited = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kFiles = DTPathEnumeratorFlagFiles;
constexpr std::int64_t kDirs = DTPathEnumeratorFlagDirectories;
constexpr std::int64_t kPost = DTPathEnumeratorFlagPostOrder;
constexpr std::int64_t kFollow = DTPathEnumeratorFlagFollowLinks;
constexpr std::int64_t kSameDevice = DTPathEnumeratorFlagSameDevice;
constexpr std::int64_t kCycleIsError = DTPathEnumeratorFlagCycleIsError;

// What a complete walk reported: each object as "relative/path@level", then its error.
struct Walk {
    std::vector<std::string> objects;
    // Empty when the walk ended normally. After a failure the objects returned before it remain in
    // the list above.
    std::optional<Error> error;
};

// Paths are made relative to the tree before they are stored, so expectations do not depend on
// where the temporary tree lies. Starting at "d" gives "d@0" for the start itself and "d/s/g@2"
// for a file two levels down.
Walk walk(const TempTree& tree, std::string_view start, std::int64_t flags,
          std::int64_t maxDeep = kUnlimited, DTPathEnumeratorFilter* filter = nullptr,
          DTPathEnumerator::Status status = DTPathEnumerator::Status::Needed) {
    Walk result;
    result.error = DTPathEnumerator::enumeratePath(
        tree.path(start), flags, maxDeep, filter,
        [&](const std::string& path, DTPathEnumerator& enumerator) -> std::optional<Error> {
            // A walk told to do without status records must answer null for each object, so
            // callers cannot mistake leftover data for a record.
            if (status == DTPathEnumerator::Status::NotNeeded) {
                EXPECT_EQ(enumerator.currentObjectInfo(), nullptr);
            }
            result.objects.push_back(tree.relative(path) + "@" +
                                     std::to_string(enumerator.currentObjectDeep()));
            // An empty error tells the walk to go on; a set one would end it.
            return std::nullopt;
        },
        status);
    return result;
}

// Cuts at the last '@', so a name that holds one itself stays whole: "a@b@3" gives "a@b".
std::string withoutLevel(const std::string& object) {
    return object.substr(0, object.rfind('@'));
}

// Every directory comes before (or, post-order, after) everything below it.
bool ancestorsInOrder(const std::vector<std::string>& objects, bool postOrder) {
    // Compares each object with each other one. The slash added to the outer path makes "d/s" an
    // ancestor of "d/s/g" but not of a sibling such as "d/st".
    for (std::size_t i = 0; i < objects.size(); ++i) {
        for (std::size_t j = 0; j < objects.size(); ++j) {
            const std::string inner = withoutLevel(objects[j]);
            // With d at index 0 and d/f at index 1, i < j is right for pre-order and breaks the
            // rule for post-order. Objects without a listed ancestor pass.
            if (inner.starts_with(withoutLevel(objects[i]) + "/") && (postOrder ? i < j : i > j)) {
                return false;
            }
        }
    }
    return true;
}

// d holds a file f, an empty directory e and a directory s that holds a file g.
class DTPathEnumeratorTest : public ::testing::Test {
  protected:
    // A folder has to exist before anything is made in it, so the order of these calls matters.
    // Seen from d, the entries f, e and s are at level 1 and g is at level 2.
    void SetUp() override {
        tree_.dir("d");
        tree_.file("d/f");
        tree_.dir("d/e");
        tree_.dir("d/s");
        tree_.file("d/s/g");
    }
    TempTree tree_;
};

// Flags that name neither files nor folders leave nothing to return, so no enumerator is made,
// whatever order, link or device flags come with them. enumeratePath treats this as a walk over
// nothing: no error and no callback.
TEST_F(DTPathEnumeratorTest, NoEnumeratorWithoutAKindToReturnOrAPath) {
    for (std::int64_t flags : {std::int64_t{0}, kPost, kFollow, kSameDevice | kCycleIsError,
                               kPost | kFollow | kSameDevice | kCycleIsError}) {
        EXPECT_EQ(DTPathEnumerator::enumeratorAtPath(tree_.path("d"), flags), nullptr) << flags;
        int calls = 0;
        EXPECT_EQ(DTPathEnumerator::enumeratePath(tree_.path("d"), flags, kUnlimited, nullptr,
                                                  [&](const std::string&, DTPathEnumerator&) {
                                                      ++calls;
                                                      return std::optional<Error>();
                                                  }),
                  std::nullopt);
        EXPECT_EQ(calls, 0);
    }
    EXPECT_EQ(DTPathEnumerator::enumeratorAtPath("", kFiles | kDirs), nullptr);
    // The explicit length keeps the NUL byte inside the string. Taken as a C string the path would
    // be cut to "d", so it is refused instead of naming another object.
    EXPECT_EQ(DTPathEnumerator::enumeratorAtPath(std::string("d\0x", 3), kFiles), nullptr);
}

struct OrderCase {
    std::int64_t flags;
    std::int64_t maxDeep;
    std::vector<std::string> expected;
};

// maxDeep limits which folders are opened, not which objects are returned: a folder at level n is
// opened when n <= maxDeep. With 0 only d is opened, so d/s comes back but d/s/g@2 does not; with
// 1 d/s is opened too and the whole tree appears; below 0 not even the start is opened and d@0 is
// all.
TEST_F(DTPathEnumeratorTest, KindsOrderAndDepth) {
    const std::vector<std::string> all = {"d@0", "d/f@1", "d/e@1", "d/s@1", "d/s/g@2"};
    // Rows that ask for files alone still descend through folders, which is how d/s/g@2 appears
    // without d/s@1.
    const OrderCase cases[] = {
        {0x33, kUnlimited, all},
        {0x37, kUnlimited, all},
        {kFiles, kUnlimited, {"d/f@1", "d/s/g@2"}},
        {kDirs, kUnlimited, {"d@0", "d/e@1", "d/s@1"}},
        {kDirs | kPost, kUnlimited, {"d@0", "d/e@1", "d/s@1"}},
        {0x33, 1, all},
        {0x33, 0, {"d@0", "d/f@1", "d/e@1", "d/s@1"}},
        // Directories that are not opened still come at their post-order visit.
        {0x37, 0, {"d@0", "d/f@1", "d/e@1", "d/s@1"}},
        {kFiles, 0, {"d/f@1"}},
        {0x33, -1, {"d@0"}},
        {0x37, -5, {"d@0"}},
        {kFiles | kFollow, kUnlimited, {"d/f@1", "d/s/g@2"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "flags " << c.flags << " maxDeep " << c.maxDeep);
        // A walk without status records sees the same objects.
        for (auto status :
             {DTPathEnumerator::Status::Needed, DTPathEnumerator::Status::NotNeeded}) {
            const Walk result = walk(tree_, "d", c.flags, c.maxDeep, nullptr, status);
            EXPECT_EQ(result.error, std::nullopt);
            EXPECT_THAT(result.objects, UnorderedElementsAreArray(c.expected));
            // Rows without folders pass this trivially, as no listed object has an ancestor in the
            // list.
            EXPECT_TRUE(ancestorsInOrder(result.objects, (c.flags & kPost) != 0));
        }
    }
}

// The start is an ancestor of everything else, so its place in post-order is fixed whatever the
// listing order.
TEST_F(DTPathEnumeratorTest, PostOrderPutsTheStartLast) {
    const Walk result = walk(tree_, "d", 0x37);
    ASSERT_FALSE(result.objects.empty());
    EXPECT_EQ(result.objects.back(), "d@0");
}

// A start that is not a folder is the only object, at level 0. When its kind is not asked for the
// walk is empty, which is no error.
TEST_F(DTPathEnumeratorTest, StartingAtAFile) {
    EXPECT_THAT(walk(tree_, "d/f", kFiles).objects, ElementsAre("d/f@0"));
    const Walk dirsOnly = walk(tree_, "d/f", kDirs);
    EXPECT_TRUE(dirsOnly.objects.empty());
    EXPECT_EQ(dirsOnly.error, std::nullopt);
}

// The loop body reads the level from the enumerator itself, so the iterator must leave it on the
// object just yielded. Outside the objects the state is fixed: level -1 and no record before the
// first read, and level -1 again after a normal end.
TEST_F(DTPathEnumeratorTest, RangeForSeesWhatTheCompleteWalkSees) {
    auto enumerator = DTPathEnumerator::enumeratorAtPath(tree_.path("d"), 0x33);
    ASSERT_NE(enumerator, nullptr);
    EXPECT_EQ(enumerator->currentObjectDeep(), -1);
    EXPECT_EQ(enumerator->currentObjectInfo(), nullptr);
    EXPECT_EQ(enumerator->maxDeep(), kUnlimited);
    std::vector<std::string> seen;
    for (const std::string& path : *enumerator) {
        seen.push_back(tree_.relative(path) + "@" +
                       std::to_string(enumerator->currentObjectDeep()));
    }
    // Order is compared as well: the tree does not change between the two walks, so both meet the
    // same listing.
    EXPECT_EQ(seen, walk(tree_, "d", 0x33).objects);
    EXPECT_EQ(enumerator->error(), std::nullopt);
    EXPECT_EQ(enumerator->currentObjectDeep(), -1);
    // Reading past the end is allowed; it yields nothing again and does not turn into an error.
    EXPECT_EQ(enumerator->nextObject(), std::nullopt);
    EXPECT_EQ(enumerator->error(), std::nullopt);
}

TEST_F(DTPathEnumeratorTest, StatusRecordsAndDescriptorsComeWithTheObjects) {
    // The target is resolved from the link's own folder, so "s" means d/s. This walk does not
    // follow links, so d/l must appear as a link with nothing below it.
    tree_.link("s", "d/l");
    std::map<std::string, mode_t> types;
    EXPECT_EQ(DTPathEnumerator::enumeratePath(
                  tree_.path("d"), 0x33, kUnlimited, nullptr,
                  [&](const std::string& path, DTPathEnumerator& enumerator) {
                      const struct stat* st = enumerator.currentObjectInfo();
                      const std::string relative = tree_.relative(path);
                      // A missing record becomes 0, which matches none of the expected kinds, so
                      // it shows up in the map comparison after the walk.
                      types[relative] = st != nullptr ? (st->st_mode & S_IFMT) : 0;
                      EXPECT_EQ(enumerator.currentObjectType(), types[relative]) << relative;
                      // The folder and name given name the very object the record describes,
                      // and a folder being entered comes with its own descriptor.
                      struct stat byName {};
                      // AT_SYMLINK_NOFOLLOW is needed for d/l: without it the call would describe
                      // d/s, and the inode comparison would fail.
                      EXPECT_EQ(
                          ::fstatat(enumerator.currentDirectoryDescriptor(),
                                    enumerator.currentObjectName(), &byName, AT_SYMLINK_NOFOLLOW),
                          0)
                          << relative;
                      EXPECT_EQ(byName.st_ino, st != nullptr ? st->st_ino : 0) << relative;
                      struct stat own {};
                      const int fd = enumerator.currentObjectDescriptor();
                      // A folder must come with a descriptor and any other kind with a negative
                      // value. This holds for each folder here because no filter or level limit
                      // keeps the walk from entering one.
                      EXPECT_EQ(fd >= 0, S_ISDIR(byName.st_mode)) << relative;
                      if (fd >= 0) {
                          EXPECT_EQ(::fstat(fd, &own), 0);
                          EXPECT_EQ(own.st_ino, byName.st_ino) << relative;
                      }
                      // This path is relative to the start, not to the tree: "d/s/g" loses its
                      // first two characters and gives "s/g", while the start itself gives an
                      // empty string.
                      EXPECT_EQ(enumerator.currentObjectRelativePath(),
                                relative == "d" ? "" : relative.substr(2));
                      return std::optional<Error>();
                  }),
              std::nullopt);
    const std::map<std::string, mode_t> expected = {{"d", S_IFDIR},     {"d/f", S_IFREG},
                                                    {"d/e", S_IFDIR},   {"d/s", S_IFDIR},
                                                    {"d/s/g", S_IFREG}, {"d/l", S_IFLNK}};
    EXPECT_EQ(types, expected);

    // Without records the listing still tells the kinds.
    std::map<std::string, mode_t> listed;
    // The kind has to come from currentObjectType alone, since the record is null in this mode.
    // Post-order makes sure it is also right for folders reported on the way up.
    DTPathEnumerator::enumeratePath(
        tree_.path("d"), 0x37, kUnlimited, nullptr,
        [&](const std::string& path, DTPathEnumerator& enumerator) {
            listed[tree_.relative(path)] = enumerator.currentObjectType();
            return std::optional<Error>();
        },
        DTPathEnumerator::Status::NotNeeded);
    EXPECT_EQ(listed, expected);
}

// The start path is kept as spelled and becomes the prefix of the paths below it. "d/s/.." is not
// shortened to "d", so its folders are d/s/../e and d/s/../s; "d/" already ends in a slash, so no
// second one is put before f.
TEST_F(DTPathEnumeratorTest, StartPathSpellings) {
    tree_.link("d", "l");
    // Trailing slashes stay in the paths but do not make a link be followed.
    EXPECT_THAT(walk(tree_, "d/", 0x33).objects,
                UnorderedElementsAreArray({"d/@0", "d/f@1", "d/e@1", "d/s@1", "d/s/g@2"}));
    // A system call given "l/" would resolve the link to d. Getting the start alone shows that the
    // walk looked at the link itself.
    EXPECT_THAT(walk(tree_, "l/", 0x33).objects, ElementsAre("l/@0"));
    EXPECT_THAT(walk(tree_, "d/s/..", kDirs).objects,
                UnorderedElementsAreArray({"d/s/..@0", "d/s/../e@1", "d/s/../s@1"}));
}

// Records every question and refuses the directories it is told to.
class RecordingFilter : public DTPathEnumeratorFilter {
  public:
    // The filter keeps a reference to the tree, so the tree must outlive it. Refused folders are
    // given relative to the tree, as in "d/s".
    RecordingFilter(const TempTree& tree, std::set<std::string> refused)
        : tree_(tree), refused_(std::move(refused)) {}
    bool pathEnumerator(DTPathEnumerator& enumerator, const std::string& needProcessDirectory,
                        std::int64_t deep, const struct stat& stat) override {
        const std::string relative = tree_.relative(needProcessDirectory);
        asked.push_back(relative + "@" + std::to_string(deep));
        // The result is and-ed over all calls, so a single mismatch leaves it false until the test
        // reads it after the walk. The same goes for isDirectory.
        sameEnumerator = sameEnumerator && enumerator.currentObjectDeep() == deep;
        isDirectory = isDirectory && S_ISDIR(stat.st_mode);
        // False keeps the walk out of this folder but does not hide the folder itself.
        return refused_.count(relative) == 0;
    }
    std::vector<std::string> asked;
    bool sameEnumerator = true;
    bool isDirectory = true;

  private:
    const TempTree& tree_;
    std::set<std::string> refused_;
};

// The filter is asked for each folder about to be opened, here d, d/e and d/s, and not for the
// file d/f. Refusing d/s takes only d/s/g@2 out of the result.
TEST_F(DTPathEnumeratorTest, FilterDecidesDescentWithinMaxDeep) {
    RecordingFilter filter(tree_, {"d/s"});
    const Walk refused = walk(tree_, "d", 0x33, kUnlimited, &filter);
    EXPECT_EQ(refused.error, std::nullopt);
    EXPECT_THAT(refused.objects, UnorderedElementsAreArray({"d@0", "d/f@1", "d/e@1", "d/s@1"}));
    EXPECT_THAT(filter.asked, UnorderedElementsAreArray({"d@0", "d/e@1", "d/s@1"}));
    EXPECT_TRUE(filter.sameEnumerator);
    EXPECT_TRUE(filter.isDirectory);

    // Beyond maxDeep the filter is not asked at all.
    RecordingFilter shallow(tree_, {});
    // With the limit 0 only d, at level 0, may be opened, so no question is put for d/e and d/s at
    // level 1.
    walk(tree_, "d", 0x33, 0, &shallow);
    EXPECT_THAT(shallow.asked, ElementsAre("d@0"));

    RecordingFilter refuseStart(tree_, {"d"});
    // A refused start is not left out: it still gets its post-order visit, with nothing before it.
    EXPECT_THAT(walk(tree_, "d", 0x37, kUnlimited, &refuseStart).objects, ElementsAre("d@0"));
}

TEST_F(DTPathEnumeratorTest, MaxDeepMayChangeBetweenReads) {
    auto enumerator = DTPathEnumerator::enumeratorAtPath(tree_.path("d"), kDirs);
    ASSERT_NE(enumerator, nullptr);
    // The enumerator was made without a limit. Lowering it before the first read still takes
    // effect, so d is returned but not opened, and the next read ends the walk normally.
    enumerator->setMaxDeep(-1);
    EXPECT_EQ(enumerator->nextObject(), tree_.path("d"));
    EXPECT_EQ(enumerator->nextObject(), std::nullopt);
    EXPECT_EQ(enumerator->error(), std::nullopt);
}

// One row for a walk over links. errorPath is relative to the tree. When errorCode is set,
// expected is not compared, because what comes before the error depends on listing order.
struct LinkCase {
    std::int64_t flags;
    std::vector<std::string> expected;
    std::string errorPath;
    int errorCode;  // 0: the walk ends normally
    // Whether isCycleDetected must be true at the end. A cycle that is skipped quietly leaves it
    // false.
    bool cycle;
};

TEST(DTPathEnumeratorLinksTest, LinksCyclesAndLoops) {
    // t holds a directory x with a file, a link to x, a dangling link, a link to t itself
    // (a cycle once links are followed) and two links that point at each other.
    TempTree tree;
    tree.dir("t");
    tree.dir("t/x");
    tree.file("t/x/in");
    tree.link("x", "t/tox");
    tree.link("missing", "t/dangling");
    // When links are not followed, a link counts as a file at its own level, whether it points at
    // a folder or at nothing.
    const std::vector<std::string> physicalFiles = {"t/x/in@2", "t/tox@1", "t/dangling@1"};
    const LinkCase physical[] = {
        {kFiles, physicalFiles, "", 0, false},
        {kDirs, {"t@0", "t/x@1"}, "", 0, false},
        {0x37, {"t@0", "t/x@1", "t/x/in@2", "t/tox@1", "t/dangling@1"}, "", 0, false},
    };
    for (const auto& c : physical) {
        SCOPED_TRACE(c.flags);
        const Walk result = walk(tree, "t", c.flags);
        EXPECT_EQ(result.error, std::nullopt);
        EXPECT_THAT(result.objects, UnorderedElementsAreArray(c.expected));
    }
    // Followed, the link to x is a directory of its own and the dangling link stays a link.
    EXPECT_THAT(walk(tree, "t", kFiles | kFollow).objects,
                UnorderedElementsAreArray({"t/x/in@2", "t/tox/in@2", "t/dangling@1"}));
    // The start may be a link too. Followed, it acts as a folder at level 0 with the file of t/x
    // below it at level 1; not followed, it is the only object.
    EXPECT_THAT(walk(tree, "t/tox", kFiles | kDirs | kFollow).objects,
                UnorderedElementsAreArray({"t/tox@0", "t/tox/in@1"}));
    EXPECT_THAT(walk(tree, "t/tox", kFiles | kDirs).objects, ElementsAre("t/tox@0"));

    // Added only now, so the walks above had no cycle to meet. Resolved from t, "." is t itself.
    tree.link(".", "t/self");
    // Among the rows that follow links, the cycle passes quietly only when files alone are asked
    // for and no further rule is set. Asking for folders, the same-device rule and the cycle rule
    // each turn it into ELOOP at t/self.
    const LinkCase cycles[] = {
        // No cycle rule: the cycle is neither returned nor entered.
        {kFiles | kFollow, {"t/x/in@2", "t/tox/in@2", "t/dangling@1"}, "", 0, false},
        {kDirs | kFollow, {}, "t/self", ELOOP, true},
        {kFiles | kFollow | kSameDevice, {}, "t/self", ELOOP, true},
        {kFiles | kFollow | kCycleIsError, {}, "t/self", ELOOP, true},
        // Not followed, the link is a plain object.
        {kFiles | kCycleIsError, {"t/x/in@2", "t/tox@1", "t/dangling@1", "t/self@1"}, "", 0, false},
    };
    for (const auto& c : cycles) {
        SCOPED_TRACE(c.flags);
        // The enumerator is driven by hand because the cycle flag and the level have to be read
        // from it after the walk has ended.
        auto enumerator = DTPathEnumerator::enumeratorAtPath(tree.path("t"), c.flags);
        ASSERT_NE(enumerator, nullptr);
        std::vector<std::string> objects;
        while (auto path = enumerator->nextObject()) {
            objects.push_back(tree.relative(*path) + "@" +
                              std::to_string(enumerator->currentObjectDeep()));
        }
        EXPECT_EQ(enumerator->isCycleDetected(), c.cycle);
        if (c.errorCode == 0) {
            EXPECT_THAT(objects, UnorderedElementsAreArray(c.expected));
            EXPECT_EQ(enumerator->error(), std::nullopt);
        } else {
            EXPECT_EQ(enumerator->error(), Error::posix(c.errorCode, tree.path(c.errorPath)));
            // After an error the level stays at that of the object that failed, 1 for t/self, and
            // does not fall back to -1 as at a normal end.
            EXPECT_EQ(enumerator->currentObjectDeep(), 1);
        }
    }

    // Links pointing at each other resolve to nothing: like dangling ones, they are links.
    TempTree loop;
    loop.dir("t");
    loop.link("b", "t/a");
    loop.link("a", "t/b");
    // Resolving t/a leads to t/b and back without reaching a folder, so no ancestor is met again.
    // Even with the cycle rule set, both links are returned and there is no error.
    for (std::int64_t flags : {kFiles, kFiles | kFollow | kCycleIsError}) {
        const Walk looped = walk(loop, "t", flags);
        EXPECT_EQ(looped.error, std::nullopt);
        EXPECT_THAT(looped.objects, UnorderedElementsAreArray({"t/a@1", "t/b@1"}));
    }
}

// The objects a walk returned before its error, then "error CODE PATH".
std::string describeWalk(const TempTree& tree, std::string_view start, std::int64_t flags,
                         std::int64_t maxDeep = kUnlimited) {
    // As one string the result can be returned by the lambdas given to runUnprivileged and
    // runWithBindMount, and objects and error are compared together. A walk that ended normally
    // has no error line.
    const Walk result = walk(tree, start, flags, maxDeep);
    std::ostringstream out;
    for (const auto& object : result.objects) {
        out << object << "\n";
    }
    if (result.error) {
        out << "error " << result.error->domain << " " << result.error->code << " "
            << tree.relative(result.error->filePath()) << "\n";
    }
    return out.str();
}

// The bind mount shows d again at d/loop with the same device and inode, so the folder is its own
// ancestor with no link involved. Asked for both kinds the walk ends with ELOOP there; asked for
// files alone it skips the cycle and returns d/f@1.
TEST(DTPathEnumeratorLinksTest, DirectoryCycleWithoutLinks) {
    // A directory mounted inside itself closes a cycle in a physical walk.
    TempTree tree;
    tree.dir("d");
    tree.file("d/f");
    tree.dir("d/loop");
    const auto outcome = runWithBindMount(tree.path("d"), tree.path("d/loop"), [&] {
        return describeWalk(tree, "d", 0x33) + "--\n" + describeWalk(tree, "d", kFiles);
    });
    // Without the mount there is no cycle to test, so the test is skipped and not failed.
    if (!outcome) {
        GTEST_SKIP() << "bind mounts are not allowed here";
    }
    // d/f comes before or after the cycle, in listing order.
    const std::string cycleError =
        "error NSPOSIXErrorDomain " + std::to_string(ELOOP) + " d/loop\n";
    EXPECT_THAT(*outcome, ::testing::AnyOf("d@0\nd/f@1\n" + cycleError + "--\nd/f@1\n",
                                           "d@0\n" + cycleError + "--\nd/f@1\n"));
}

// A bad start is not noticed when the enumerator is made but at the first read, which yields
// nothing and sets an error naming the full start path. "file/below" gives ENOTDIR because its
// parent is a file.
TEST(DTPathEnumeratorErrorsTest, MissingStartOrFileInThePath) {
    TempTree tree;
    tree.file("file");
    const std::pair<const char*, int> cases[] = {{"missing", ENOENT}, {"file/below", ENOTDIR}};
    for (const auto& [start, code] : cases) {
        for (std::int64_t flags : {kFiles, kDirs, std::int64_t{0x37}, kFiles | kFollow}) {
            SCOPED_TRACE(::testing::Message() << start << " flags " << flags);
            auto enumerator = DTPathEnumerator::enumeratorAtPath(tree.path(start), flags);
            ASSERT_NE(enumerator, nullptr);
            EXPECT_EQ(enumerator->nextObject(), std::nullopt);
            const Error expected = Error::posix(code, tree.path(start));
            EXPECT_EQ(enumerator->error(), expected);
            EXPECT_EQ(expected.domain, NSPOSIXErrorDomain);
            // The failure belongs to the start, hence level 0 and not the -1 of a walk that has
            // not begun or has ended normally.
            EXPECT_EQ(enumerator->currentObjectDeep(), 0);
            EXPECT_EQ(enumerator->currentObjectInfo(), nullptr);
            // Ended: further reads yield nothing and keep the error.
            EXPECT_EQ(enumerator->nextObject(), std::nullopt);
            EXPECT_EQ(enumerator->error(), expected);
        }
    }
}

TEST(DTPathEnumeratorErrorsTest, UnreadableDirectoryEndsTheWalk) {
    TempTree tree;
    tree.dir("d");
    tree.dir("d/u");
    tree.file("d/u/hidden");
    // Mode 0 does not stop root from listing a folder, so the walks below go through
    // runUnprivileged.
    ASSERT_EQ(chmod(tree.path("d/u").c_str(), 0), 0);
    const auto preOrder = runUnprivileged([&] { return describeWalk(tree, "d", 0x33); });
    ASSERT_TRUE(preOrder.has_value());
    // The directory itself comes first, then the failure to read it.
    EXPECT_EQ(*preOrder, "d@0\nd/u@1\nerror NSPOSIXErrorDomain 13 d/u\n");
    // Post-order visits a folder after its contents, so neither d/u nor d has been returned when
    // reading d/u fails, and the error line stands alone.
    const auto postOrder = runUnprivileged([&] { return describeWalk(tree, "d", 0x37); });
    ASSERT_TRUE(postOrder.has_value());
    EXPECT_EQ(*postOrder, "error NSPOSIXErrorDomain 13 d/u\n");
    // Not opened, it is no error.
    const auto shallow = runUnprivileged([&] { return describeWalk(tree, "d", 0x37, 0); });
    ASSERT_TRUE(shallow.has_value());
    // The limit 0 leaves d/u closed, so its mode does not matter and both folders come back, the
    // inner one first.
    EXPECT_EQ(*shallow, "d/u@1\nd@0\n");
}

// Names pass through as raw bytes: one is valid UTF-8, the others are not, and each must come back
// unchanged. A folder with such a name must also be entered and serve as the prefix of the paths
// below it.
TEST(DTPathEnumeratorErrorsTest, NamesAreBytes) {
    TempTree tree;
    tree.dir("d");
    tree.file("d/ok-\xC3\xA9");
    tree.file("d/bad-\xFF");
    tree.file("d/overlong-\xC0\xAF");
    tree.file("d/surrogate-\xED\xA0\x80");
    tree.file("d/cut-\xE2\x82");
    tree.dir("d/dir-\xFE");
    tree.file("d/dir-\xFE/inside");
    tree.dir("d/dir-\xFE/u");
    const Walk result = walk(tree, "d", 0x37);
    EXPECT_EQ(result.error, std::nullopt);
    EXPECT_THAT(result.objects,
                UnorderedElementsAreArray({"d@0", "d/ok-\xC3\xA9@1", "d/bad-\xFF@1",
                                           "d/overlong-\xC0\xAF@1", "d/surrogate-\xED\xA0\x80@1",
                                           "d/cut-\xE2\x82@1", "d/dir-\xFE@1",
                                           "d/dir-\xFE/inside@2", "d/dir-\xFE/u@2"}));

    // An error names such a path too.
    ASSERT_EQ(chmod(tree.path("d/dir-\xFE/u").c_str(), 0), 0);
    const auto failed = runUnprivileged([&] { return describeWalk(tree, "d", 0x33); });
    ASSERT_TRUE(failed.has_value());
    // Only the end is compared, because the entries returned before the failure depend on listing
    // order.
    EXPECT_THAT(*failed, ::testing::EndsWith("error NSPOSIXErrorDomain 13 d/dir-\xFE/u\n"));
}

TEST(DTPathEnumeratorErrorsTest, CallbackErrorStopsTheWalk) {
    TempTree tree;
    tree.dir("d");
    for (const char* name : {"a", "b", "c", "e", "f"}) {
        tree.file(std::string("d/") + name);
    }
    // The domain, code and user data are the caller's own, so equality with the result shows that
    // the error is handed back whole.
    const Error stop{"test.domain", 7, {{"k", "v"}}};
    int calls = 0;
    const auto result = DTPathEnumerator::enumeratePath(
        tree.path("d"), 0x33, kUnlimited, nullptr,
        [&](const std::string&, DTPathEnumerator&) -> std::optional<Error> {
            // d itself is the first call, so the third falls on the second of the five files, and
            // three files are left that must not be visited.
            return ++calls == 3 ? std::optional<Error>(stop) : std::nullopt;
        });
    EXPECT_EQ(result, stop);
    EXPECT_EQ(calls, 3);
}

TEST(DTPathEnumeratorErrorsTest, DirectoryRemovedWhileWalked) {
    // Whichever of the two directories comes first removes the other, which fts has listed
    // already: reading it then fails.
    TempTree tree;
    tree.dir("d");
    for (const char* name : {"d/one", "d/two"}) {
        tree.dir(name);
        tree.file(std::string(name) + "/x");
    }
    std::string removed;
    const auto result = DTPathEnumerator::enumeratePath(
        tree.path("d"), 0x33, kUnlimited, nullptr,
        [&](const std::string& path, DTPathEnumerator& enumerator) -> std::optional<Error> {
            // d at level 0 comes first and must be passed over. Once removed is set this condition
            // stays false, so only one of the two folders is taken away.
            if (removed.empty() && enumerator.currentObjectDeep() == 1) {
                removed = tree.path(tree.relative(path) == "d/one" ? "d/two" : "d/one");
                // rmdir accepts only an empty folder, so the file has to go first.
                unlink((removed + "/x").c_str());
                rmdir(removed.c_str());
            }
            return std::nullopt;
        });
    // Which folder vanishes is known only at run time, hence the path saved by the callback.
    EXPECT_EQ(result, Error::posix(ENOENT, removed));
}

// Descriptors this process has open.
std::size_t openDescriptors() {
    std::size_t count = 0;
    // The scan opens a descriptor of its own and counts it too. Counts taken before and during a
    // walk both include it, so it drops out of their difference.
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/self/fd")) {
        ++count;
    }
    return count;
}

// Makes levels nested folders named name below top, a file "leaf" in the deepest; returns the
// path of the folder at level stopAt (top is level 0).
std::string makeChain(const std::string& top, const std::string& name, int levels, int stopAt = 0) {
    // Each folder is made and opened relative to its parent's descriptor, so no call is given the
    // whole path, which may exceed PATH_MAX, and only one level stays open between rounds. With
    // levels 45 and stopAt 9 the result is top followed by nine times "/n", and the leaf lies at
    // level 46.
    int fd = ::open(top.c_str(), O_DIRECTORY | O_RDONLY);
    std::string at = top;
    for (int level = 1; level <= levels && fd >= 0; ++level) {
        EXPECT_EQ(::mkdirat(fd, name.c_str(), 0755), 0);
        const int next = ::openat(fd, name.c_str(), O_DIRECTORY | O_RDONLY);
        ::close(fd);
        fd = next;
        if (level <= stopAt) {
            at += "/" + name;
        }
    }
    EXPECT_GE(fd, 0);
    const int leaf = ::openat(fd, "leaf", O_CREAT | O_WRONLY, 0644);
    ::close(leaf);
    ::close(fd);
    return at;
}

TEST(DTPathEnumeratorDeepTest, TreesBeyondPathMaxAreWalkedWithFewDescriptors) {
    // 300 levels: far deeper than the folders a walk keeps open, and paths of 60,000 bytes.
    TempTree tree;
    tree.dir("d");
    const std::string name(200, 'n');
    makeChain(tree.path("d"), name, 300);
    const std::size_t before = openDescriptors();
    std::size_t most = 0;
    std::vector<std::int64_t> levels;
    std::size_t longest = 0;
    const auto result = DTPathEnumerator::enumeratePath(
        tree.path("d"), 0x37, kUnlimited, nullptr,
        [&](const std::string& path, DTPathEnumerator& enumerator) -> std::optional<Error> {
            levels.push_back(enumerator.currentObjectDeep());
            longest = std::max(longest, path.size());
            // Counted at each visit, because the number changes while the walk climbs; the highest
            // one is judged.
            most = std::max(most, openDescriptors());
            return std::nullopt;
        },
        DTPathEnumerator::Status::NotNeeded);
    EXPECT_EQ(result, std::nullopt);
    ASSERT_EQ(levels.size(), 302u);  // the start, 300 folders, the leaf
    // Post-order begins with the deepest object, the leaf at level 301, and ends with the start at
    // level 0.
    EXPECT_EQ(levels.front(), 301);
    EXPECT_EQ(levels.back(), 0);
    // Read from the back the levels must not fall, so the walk does not go down again once it has
    // begun to climb.
    EXPECT_TRUE(std::is_sorted(levels.rbegin(), levels.rend()));
    // Each folder adds a slash and its 200-byte name, 201 bytes, and "/leaf" adds 5, so the
    // longest path is 60,305 bytes longer than the start.
    EXPECT_EQ(longest, tree.path("d").size() + 300 * 201 + 5);
    // The bound rests on kOpenFolders and a small allowance, not on the 300 levels. A walk that
    // kept one descriptor for each level would exceed it.
    EXPECT_LE(most, before + DTPathEnumerator::kOpenFolders + 3);
}

TEST(DTPathEnumeratorDeepTest, FolderMovedAwayBelowAParkedOneEndsTheWalk) {
    // While the walk is deep down, a folder below a parked ancestor moves elsewhere; coming
    // back up through it must not lead the walk into its new parent.
    TempTree tree;
    tree.dir("d");
    tree.dir("elsewhere");
    tree.file("elsewhere/stranger");
    // The path returned is that of the ninth folder, which stays in place. The tenth, below it, is
    // the one that moves, taking the rest of the chain along.
    const std::string ancestor = makeChain(tree.path("d"), "n", 45, 9);  // d/n/.../n (9 levels)
    std::vector<std::string> seen;
    const auto result = DTPathEnumerator::enumeratePath(
        tree.path("d"), 0x37, kUnlimited, nullptr,
        [&](const std::string& path, DTPathEnumerator& enumerator) -> std::optional<Error> {
            // Only the leaf lies at level 46, and post-order visits it first, so the move happens
            // once and before any folder is returned.
            if (enumerator.currentObjectDeep() == 46) {
                EXPECT_EQ(::rename((ancestor + "/n").c_str(), tree.path("elsewhere/n").c_str()), 0);
            }
            seen.push_back(tree.relative(path));
            return std::nullopt;
        });
    // After the move, ".." of the tenth folder names elsewhere. The walk must notice that this is
    // not the ninth folder and end with an error that names the one it could not get back to.
    EXPECT_EQ(result, Error::posix(ENOENT, ancestor));
    for (const auto& path : seen) {
        EXPECT_THAT(path, ::testing::Not(::testing::HasSubstr("stranger")));
    }
}

TEST(DTPathEnumeratorDeepTest, AnotherMountIsReturnedButNotEntered) {
    // A bind mount shares the device of what it shows: only the mount id tells it apart.
    TempTree tree;
    tree.dir("outside");
    tree.file("outside/precious");
    tree.dir("t");
    tree.file("t/f");
    tree.dir("t/mnt");
    // outside is shown at t/mnt, so entering the mount would return t/mnt/precious@2. The first
    // walk must give t/mnt as an object without that file, while the files-only walk must return
    // it.
    const auto outcome = runWithBindMount(tree.path("outside"), tree.path("t/mnt"), [&] {
        // Either walk may list t/f and t/mnt in either order, which gives the four texts accepted
        // below.
        return describeWalk(tree, "t", 0x37) + "--\n" + describeWalk(tree, "t", kFiles);
    });
    if (!outcome) {
        GTEST_SKIP() << "bind mounts are not allowed here";
    }
    // Without the same-device rule the walk goes in.
    EXPECT_THAT(*outcome, ::testing::AnyOf("t/f@1\nt/mnt@1\nt@0\n--\nt/f@1\nt/mnt/precious@2\n",
                                           "t/mnt@1\nt/f@1\nt@0\n--\nt/f@1\nt/mnt/precious@2\n",
                                           "t/f@1\nt/mnt@1\nt@0\n--\nt/mnt/precious@2\nt/f@1\n",
                                           "t/mnt@1\nt/f@1\nt@0\n--\nt/mnt/precious@2\nt/f@1\n"));
}

}  // namespace
