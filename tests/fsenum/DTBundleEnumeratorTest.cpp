/*
 * Tests DTBundleEnumerator against real folder trees that each test builds through TempTree. The
 * first tests look up the identifier of one bundle at a time; the later ones walk a tree and check
 * which folders are reported, at which depth, and how a walk ends. Walks run either through
 * walkBundles, which wraps the callback form and records each hit as text, or through an
 * enumerator stepped by hand, whose error is read once it yields nothing more. Cases that depend
 * on file owners, permissions or mounts need particular privileges, and some are skipped where
 * those are not to be had.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <sstream>

#include "TempTree.h"
#include "fsenum/DTBundleEnumerator.h"

namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAreArray;

// As a depth bound this lets the walk enter every folder of the trees built here; it is also the
// bound a new enumerator starts with.
constexpr std::int64_t kUnlimited = std::numeric_limits<std::int64_t>::max();

// The second key makes the lookup pick the identifier by key rather than take whatever entry is
// there.
plist::Dictionary info(std::string_view identifier) {
    return {{"CFBundleIdentifier", identifier}, {"CFBundleName", "x"}};
}

struct BundleWalk {
    std::vector<std::string> bundles;  // "relative@level"
    std::optional<Error> error;
};

// Returning no error from the callback keeps the walk going. The depth has to be read inside the
// callback, while the enumerator still stands on that bundle. Hits are kept in the order the walk
// gives them, so tests with several bundles compare without regard to order.
BundleWalk walkBundles(const TempTree& tree, std::string_view start, std::int64_t maxDeep) {
    BundleWalk result;
    result.error = DTBundleEnumerator::enumeratePath(
        tree.path(start), maxDeep,
        [&](const std::string& path, DTBundleEnumerator& enumerator) -> std::optional<Error> {
            result.bundles.push_back(tree.relative(path) + "@" +
                                     std::to_string(enumerator.currentObjectDeep()));
            return std::nullopt;
        });
    return result;
}

TEST(DTBundleEnumeratorTest, IdentifierFromEitherLayout) {
    TempTree tree;
    tree.dir("Packaged.app");
    tree.dir("Packaged.app/Contents");
    tree.plist("Packaged.app/Contents/Info.plist", info("com.example.packaged"));
    tree.dir("Flat.bundle");
    tree.plist("Flat.bundle/Info.plist", info("com.example.flat"), /*binary=*/true);
    // An unusable packaged list falls back to the flat one.
    tree.dir("Broken.app");
    tree.dir("Broken.app/Contents");
    // The XML breaks off inside a key, so it cannot be parsed.
    tree.file("Broken.app/Contents/Info.plist", "<?xml version=\"1.0\"?><plist><dict><key>");
    tree.plist("Broken.app/Info.plist", info("com.example.fallback"));
    tree.dir("Array.app");
    tree.dir("Array.app/Contents");
    // This list parses, but its root is an array and not a dictionary, which counts as unusable
    // too.
    tree.plist("Array.app/Contents/Info.plist", plist::Array{"CFBundleIdentifier"});
    tree.plist("Array.app/Info.plist", info("com.example.array-fallback"));
    // A packaged dictionary without the key does not fall back.
    tree.dir("NoKey.app");
    tree.dir("NoKey.app/Contents");
    tree.plist("NoKey.app/Contents/Info.plist", plist::Dictionary{{"CFBundleName", "n"}});
    tree.plist("NoKey.app/Info.plist", info("com.example.unused"));
    tree.dir("Number.app");
    // The value comes back as stored, with no check that it is a string: the table below expects
    // the number 42.
    tree.plist("Number.app/Info.plist", plist::Dictionary{{"CFBundleIdentifier", 42}});
    // Not regular files: read as nothing, and a pipe must not block the reader.
    tree.dir("Pipe.app");
    tree.dir("Pipe.app/Contents");
    tree.fifo("Pipe.app/Contents/Info.plist");
    tree.dir("Pipe.app/Info.plist");
    tree.dir("Linked.app");
    // The target is relative to Linked.app, so it leads to the Contents folder of Packaged.app; a
    // linked Contents is followed.
    tree.link("../Packaged.app/Contents", "Linked.app/Contents");
    // Holds a valid list with an identifier, but a bundle has to be a folder, so nothing is read
    // from it.
    tree.file("File.app", plist::toXml(info("com.example.file")));
    tree.dir("Empty.app");
    tree.dir("Empty.app/Contents");
    tree.file("Empty.app/Contents/Info.plist");

    const std::pair<const char*, std::optional<plist::Value>> cases[] = {
        {"Packaged.app", plist::Value("com.example.packaged")},
        {"Flat.bundle", plist::Value("com.example.flat")},
        {"Broken.app", plist::Value("com.example.fallback")},
        {"Array.app", plist::Value("com.example.array-fallback")},
        {"NoKey.app", std::nullopt},
        {"Number.app", plist::Value(42)},
        {"Pipe.app", std::nullopt},
        {"Linked.app", plist::Value("com.example.packaged")},
        {"File.app", std::nullopt},
        {"Empty.app", std::nullopt},
        {"Missing.app", std::nullopt},
    };
    for (const auto& [name, expected] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(DTBundleEnumerator::bundleIdentifierAtPath(tree.path(name)), expected);
    }
    EXPECT_EQ(DTBundleEnumerator::bundleIdentifierAtPath(""), std::nullopt);
}

// A bundle's information list speaks for its folder's owner: one of another user's, or a
// link to one of root's alone, gives no identifier; root's, readable by all, does.
TEST(DTBundleEnumeratorTest, IdentifierOnlyFromTheFoldersOwnerOrRoot) {
    // Only root may give files to other users, which the chown calls below rely on.
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to make files of other owners";
    }
    constexpr uid_t kUser = 1000;
    TempTree tree;
    const struct {
        const char* bundle;
        uid_t owner;
        mode_t mode;
        bool linked;  // a second link of it lies elsewhere
        // Whether an identifier is expected. RootOnly.app expects none although the test runs as
        // root and could open the file: mode 0600 lacks read permission for others, and that
        // decides.
        bool read;
    } cases[] = {
        {"Own.app", kUser, 0644, false, true},         {"Roots.app", 0, 0644, false, true},
        {"Others.app", kUser + 1, 0644, false, false}, {"RootOnly.app", 0, 0600, false, false},
        {"RootsLinked.app", 0, 0644, true, false},
    };
    for (const auto& c : cases) {
        const std::string contents = std::string(c.bundle) + "/Contents";
        tree.dir(c.bundle);
        tree.dir(contents);
        tree.plist(contents + "/Info.plist", info("com.example.owned"));
        const std::string file = tree.path(contents + "/Info.plist");
        ASSERT_EQ(::chown(file.c_str(), c.owner, c.owner), 0);
        ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
        // The extra name raises the file's link count to 2, the only difference from Roots.app,
        // which is read.
        if (c.linked) {
            ASSERT_EQ(::link(file.c_str(), tree.path(std::string(c.bundle) + ".link").c_str()), 0);
        }
        // The owner that counts is that of Contents, the folder holding the list; the bundle
        // folder stays root's. So in Own.app owner 1000 matches 1000, while in Others.app 1001
        // matches neither 1000 nor root.
        ASSERT_EQ(::chown(tree.path(contents).c_str(), kUser, kUser), 0);
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bundle);
        EXPECT_EQ(DTBundleEnumerator::bundleIdentifierAtPath(tree.path(c.bundle)).has_value(),
                  c.read);
    }
}

TEST(DTBundleEnumeratorTest, FindsBundlesWithoutWalkingIntoThem) {
    TempTree tree;
    tree.dir("T");
    tree.dir("T/A.app");
    tree.dir("T/A.app/Contents");
    tree.plist("T/A.app/Contents/Info.plist", info("com.example.a"));
    tree.dir("T/A.app/Contents/Helper.app");
    tree.plist("T/A.app/Contents/Helper.app/Info.plist", info("com.example.helper"));
    tree.dir("T/Flat");
    // The folder name has no extension: the identifier makes it a bundle, not the name. Inner.app
    // below it must stay unreported, like Helper.app above.
    tree.plist("T/Flat/Info.plist", info("com.example.flat"), /*binary=*/true);
    tree.dir("T/Flat/Inner.app");
    tree.plist("T/Flat/Inner.app/Info.plist", info("com.example.inner"));
    // Without the key it is a plain folder and is searched.
    tree.dir("T/Plain.app");
    tree.plist("T/Plain.app/Info.plist", plist::Dictionary{{"CFBundleName", "p"}});
    tree.dir("T/Plain.app/Found.app");
    tree.plist("T/Plain.app/Found.app/Info.plist", info("com.example.found"));
    tree.file("T/File.app", plist::toXml(info("com.example.file")));
    tree.dir("T/a");
    tree.dir("T/a/b");
    tree.dir("T/a/b/X.app");
    tree.plist("T/a/b/X.app/Info.plist", info("com.example.x"));
    tree.dir("T/a/b/c");
    tree.dir("T/a/b/c/Y.app");
    tree.plist("T/a/b/c/Y.app/Info.plist", info("com.example.y"));
    // Names are bytes, in a folder walked into and in a bundle's own name.
    tree.dir("T/\xFF");
    // A hex escape takes in all hex digits that follow, so these rely on the slash and the dot to
    // end them. Neither byte is valid UTF-8 here.
    tree.dir("T/\xFF/Caf\xE9.app");
    tree.plist("T/\xFF/Caf\xE9.app/Info.plist", info("com.example.latin1"));

    // The bound limits which folders are entered, not which bundles are reported. With 2, T/a/b at
    // depth 2 is still entered and gives X.app at depth 3, but T/a/b/c at depth 3 is not, so Y.app
    // is missed.
    const std::vector<std::string> shallow = {"T/A.app@1", "T/Flat@1", "T/Plain.app/Found.app@2",
                                              "T/a/b/X.app@3", "T/\xFF/Caf\xE9.app@2"};
    BundleWalk result = walkBundles(tree, "T", 2);
    EXPECT_EQ(result.error, std::nullopt);
    EXPECT_THAT(result.bundles, UnorderedElementsAreArray(shallow));

    std::vector<std::string> all = shallow;
    all.push_back("T/a/b/c/Y.app@4");
    result = walkBundles(tree, "T", kUnlimited);
    EXPECT_EQ(result.error, std::nullopt);
    EXPECT_THAT(result.bundles, UnorderedElementsAreArray(all));

    // With 0 only the start is entered, which leaves the bundles directly inside it; with -1 not
    // even the start is.
    EXPECT_THAT(walkBundles(tree, "T", 0).bundles,
                UnorderedElementsAreArray({"T/A.app@1", "T/Flat@1"}));
    EXPECT_TRUE(walkBundles(tree, "T", -1).bundles.empty());

    // A bundle as the start is the only result, whatever the bound.
    for (std::int64_t maxDeep : {kUnlimited, std::int64_t{0}, std::int64_t{-1}}) {
        EXPECT_THAT(walkBundles(tree, "T/A.app", maxDeep).bundles, ElementsAre("T/A.app@0"));
    }

    // The range-for loop sees the same bundles.
    auto enumerator = DTBundleEnumerator::enumeratorAtPath(tree.path("T"));
    ASSERT_NE(enumerator, nullptr);
    EXPECT_EQ(enumerator->maxDeep(), kUnlimited);
    // Set before the loop takes its first step, so that the whole walk runs under the bound that
    // gave the shallow list.
    enumerator->setMaxDeep(2);
    std::vector<std::string> seen;
    for (const std::string& bundle : *enumerator) {
        // Has to be an ASSERT, since the next line dereferences the pointer.
        ASSERT_NE(enumerator->currentObjectInfo(), nullptr);
        EXPECT_TRUE(S_ISDIR(enumerator->currentObjectInfo()->st_mode));
        seen.push_back(tree.relative(bundle) + "@" +
                       std::to_string(enumerator->currentObjectDeep()));
    }
    EXPECT_THAT(seen, UnorderedElementsAreArray(shallow));
    // The loop ends the same way on failure as on completion, so only this check tells them apart.
    EXPECT_EQ(enumerator->error(), std::nullopt);
}

TEST(DTBundleEnumeratorTest, WalkErrorsEndTheEnumeration) {
    TempTree tree;
    EXPECT_EQ(DTBundleEnumerator::enumeratorAtPath(""), nullptr);
    // An empty path gives no enumerator, and the callback form then reports no error and never
    // calls back.
    EXPECT_EQ(DTBundleEnumerator::enumeratePath("", kUnlimited,
                                                [](const std::string&, DTBundleEnumerator&) {
                                                    ADD_FAILURE() << "called without a walk";
                                                    return std::optional<Error>();
                                                }),
              std::nullopt);

    // A start that does not exist still gives an enumerator; the failure shows at the first step
    // and names the path.
    auto missing = DTBundleEnumerator::enumeratorAtPath(tree.path("missing"));
    ASSERT_NE(missing, nullptr);
    EXPECT_EQ(missing->nextObject(), std::nullopt);
    EXPECT_EQ(missing->error(), Error::posix(ENOENT, tree.path("missing")));

    tree.dir("T");
    tree.dir("T/u");
    tree.dir("T/u/B.app");
    tree.plist("T/u/B.app/Info.plist", info("com.example.b"));
    // Root passes over permission bits, so the walk below has to run unprivileged for mode 0 to
    // shut it out of T/u.
    ASSERT_EQ(chmod(tree.path("T/u").c_str(), 0), 0);
    const auto outcome = runUnprivileged([&] {
        auto enumerator = DTBundleEnumerator::enumeratorAtPath(tree.path("T"));
        std::ostringstream out;
        while (auto bundle = enumerator->nextObject()) {
            out << tree.relative(*bundle) << "\n";
        }
        if (auto error = enumerator->error()) {
            out << error->domain << " " << error->code << " " << tree.relative(error->filePath());
        }
        // Asks once more after the end: a walk that resumed after its error would add " more" and
        // fail the comparison.
        out << (enumerator->nextObject().has_value() ? " more" : "");
        return out.str();
    });
    ASSERT_TRUE(outcome.has_value());
    // 13 is EACCES. No bundle line comes before it, as B.app lies inside the folder that could not
    // be read.
    EXPECT_EQ(*outcome, "NSPOSIXErrorDomain 13 T/u");
}

TEST(DTBundleEnumeratorTest, DirectoryCycleIsAnError) {
    TempTree tree;
    tree.dir("T");
    tree.dir("T/loop");
    // The bind mount makes T/loop the same directory as T, a cycle made without any symbolic link.
    const auto outcome = runWithBindMount(tree.path("T"), tree.path("T/loop"), [&] {
        const BundleWalk result = walkBundles(tree, "T", kUnlimited);
        return std::to_string(result.bundles.size()) + " " +
               (result.error ? std::to_string(result.error->code) + " " +
                                   tree.relative(result.error->filePath())
                             : std::string("none"));
    });
    if (!outcome) {
        GTEST_SKIP() << "bind mounts are not allowed here";
    }
    // No bundles, and the error names T/loop: the cycle is caught the first time the walk meets
    // its own ancestor, not some levels further down.
    EXPECT_EQ(*outcome, "0 " + std::to_string(ELOOP) + " T/loop");
}

TEST(DTBundleEnumeratorTest, CallbackErrorStopsTheWalk) {
    TempTree tree;
    tree.dir("T");
    for (const char* name : {"T/1.app", "T/2.app", "T/3.app"}) {
        tree.dir(name);
        tree.plist(std::string(name) + "/Info.plist", info(name));
    }
    const Error stop = Error::posix(ECANCELED);
    int calls = 0;
    // Three bundles are there to be found, so a single call shows that the first error ends the
    // walk, and the same error comes back to the caller.
    EXPECT_EQ(DTBundleEnumerator::enumeratePath(tree.path("T"), kUnlimited,
                                                [&](const std::string&, DTBundleEnumerator&) {
                                                    ++calls;
                                                    return std::optional<Error>(stop);
                                                }),
              stop);
    EXPECT_EQ(calls, 1);
}

}  // namespace
