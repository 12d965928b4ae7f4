// The flow's deletes and mode changes of whole trees on several workers: the same results and
// the same reports (count, values and order) as on one, links inside the tree followed and
// those out of it left alone across the split, and a failure that stops every worker.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "TempDir.h"
#include "files/DTOperationFlow.h"
#include "files/FlowRun.h"
#include "platform/loop/RunLoop.h"

namespace {

namespace fs = std::filesystem;
using flowtest::info;
using flowtest::modeOf;
using flowtest::Outcome;
using flowtest::runToEnd;

// 1,193 objects: 4 folders of 6 subfolders of 48 files each, with links inside and out, and 4
// files at the top.
constexpr int kObjects = 1 + 4 * (1 + 6 * (1 + 48) + 2) + 4;
// Builds below top the tree that kObjects counts: the leading 1 is top itself, and the 2 per
// folder are its links. Any change here has to be made there too. Nothing requires outside to
// exist, since a link can be made to a missing target.
void makeTree(const std::string& top, const std::string& outside) {
    for (int a = 0; a < 4; ++a) {
        const std::string level1 = top + "/a" + std::to_string(a);
        for (int b = 0; b < 6; ++b) {
            const std::string level2 = level1 + "/b" + std::to_string(b);
            for (int f = 0; f < 48; ++f) {
                writeText(level2 + "/f" + std::to_string(f), "x");
            }
        }
        // One link to a file of another split folder, one out of the tree.
        fs::create_symlink("../a" + std::to_string((a + 1) % 4) + "/b0/f0", level1 + "/sibling");
        fs::create_symlink(outside, level1 + "/out");
    }
    for (int i = 0; i < 4; ++i) {
        writeText(top + "/top" + std::to_string(i), "t");
    }
    // The walk does not enter linked folders and does not visit top itself. lchown changes a link
    // rather than its target; chmod would follow it, so links are skipped, or out would change the
    // file outside the tree.
    for (const auto& entry : fs::recursive_directory_iterator(top)) {
        ::lchown(entry.path().c_str(), ::geteuid(), ::getegid());
        if (!fs::is_symlink(entry.symlink_status())) {
            ::chmod(entry.path().c_str(), entry.is_directory() ? 0700 : 0600);
        }
    }
}

TEST(DTOperationFlowWorkersTest, TreesChangeAndGoAsOnOneThreadWithTheSameReports) {
    // Each round builds its own tree, because the delete at its end uses it up. 64 workers are far
    // more than the four folders to split between them.
    for (const std::size_t workers : {1u, 3u, 64u}) {
        SCOPED_TRACE(workers);
        TempDir temp;
        const std::string top = temp / "tree";
        const std::string outside = temp / "outside";
        writeText(outside, "o");
        ::chmod(outside.c_str(), 0600);
        makeTree(top, outside);
        // Top counts as an object and a link counts as one, whatever it points to: 1 + 4 * 297 + 4
        // = 1193.
        ASSERT_EQ(DTOperationFlow::countObjectsAtPath(top), static_cast<std::uint64_t>(kObjects));
        auto chmodOnly = DTOperationFlow::create();
        ASSERT_TRUE(chmodOnly->setWorkers(workers));
        // Both modes differ from the 0700 and 0600 set by makeTree, so an object that a worker
        // missed shows up below.
        chmodOnly->addCHMODObjectOperation(top, ::geteuid(), ::getegid(), 0640, 0750, true,
                                           info("chmod"), false);
        const Outcome changed = runToEnd(*chmodOnly);
        ASSERT_FALSE(changed.error) << changed.error->describe();
        for (const auto& entry : fs::recursive_directory_iterator(top)) {
            if (!fs::is_symlink(entry.symlink_status())) {
                EXPECT_EQ(modeOf(entry.path()), entry.is_directory() ? 0750u : 0640u)
                    << entry.path();
            }
        }
        // The iterator starts with the entries inside top, so top needs a check of its own.
        EXPECT_EQ(modeOf(top), 0750u);
        EXPECT_EQ(modeOf(outside), 0600u) << "a link out of the tree is not followed";
        // Every 250th object, in order, each the share of the count it stands for.
        ASSERT_EQ(changed.reports.size(), static_cast<std::size_t>(kObjects / 250));
        // 1193 / 250 gives 4 reports, from 250 / 1193 (about 20.96 percent) to 1000 / 1193 (about
        // 83.82). The last 193 objects bring none, so no report of 100 is expected.
        for (std::size_t i = 0; i < changed.reports.size(); ++i) {
            EXPECT_DOUBLE_EQ(changed.reports[i].overall, (i + 1) * 250.0 / kObjects * 100);
            EXPECT_EQ(changed.reports[i].userInfo, info("chmod"));
            // rfind with position 0 can match only at the start, so this tests that the path
            // begins with top.
            EXPECT_EQ(changed.reports[i].path->rfind(top, 0), 0u);
        }

        auto deleting = DTOperationFlow::create();
        ASSERT_TRUE(deleting->setWorkers(workers));
        deleting->addDeleteObjectOperation(top, info("delete"), false);
        const Outcome deleted = runToEnd(*deleting);
        ASSERT_FALSE(deleted.error) << deleted.error->describe();
        EXPECT_FALSE(fs::exists(fs::symlink_status(top)));
        EXPECT_EQ(readText(outside), "o");
        ASSERT_EQ(deleted.reports.size(), static_cast<std::size_t>(kObjects / 250));
        for (std::size_t i = 0; i < deleted.reports.size(); ++i) {
            EXPECT_DOUBLE_EQ(deleted.reports[i].overall, (i + 1) * 250.0 / kObjects * 100);
        }
    }
}

// Kind, mode and content (or link target) of everything below root, by relative path.
std::map<std::string, std::string> describe(const std::string& root) {
    // Keyed by path, so two trees compare equal whatever order their folders are listed in.
    std::map<std::string, std::string> tree;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        struct stat st {};
        ::lstat(entry.path().c_str(), &st);
        // st_mode carries the file type as well as the permissions. Times are compared in whole
        // seconds, and for folders too, so a copy has to carry over a folder's time even though
        // filling it changes that.
        std::string d = std::to_string(st.st_mode) + " m" + std::to_string(st.st_mtim.tv_sec);
        if (S_ISREG(st.st_mode)) {
            d += " " + readText(entry.path());
        } else if (S_ISLNK(st.st_mode)) {
            d += " -> " + fs::read_symlink(entry.path()).string();
        }
        // The key keeps its leading slash, as in "/a0/b0/f0". Roots must be passed alike, without
        // a trailing slash, for their keys to match.
        tree[entry.path().string().substr(root.size())] = d;
    }
    return tree;
}

TEST(DTOperationFlowWorkersTest, CopiesOnWorkersGiveTheSameTreeAndReport) {
    TempDir temp;
    const std::string top = temp / "tree";
    // The outside file is never written here, so every out link dangles and has to be copied as a
    // link.
    makeTree(top, temp / "outside");
    fs::create_directory(temp / "into");
    for (const std::size_t workers : {1u, 5u}) {
        SCOPED_TRACE(workers);
        // A name for each worker count, copy1 and copy5, keeps the second copy off the first.
        const std::string copy = temp / ("into/copy" + std::to_string(workers));
        auto flow = DTOperationFlow::create();
        ASSERT_TRUE(flow->setWorkers(workers));
        DTCopyEngine::Options options;
        options.trustedSource = true;
        flow->addCopyObjectOperation(top, copy, info("copy"), false, options);
        const Outcome outcome = runToEnd(*flow);
        ASSERT_FALSE(outcome.error) << outcome.error->describe();
        EXPECT_EQ(describe(copy), describe(top));
        for (const auto& report : outcome.reports) {
            EXPECT_EQ(report.userInfo, info("copy"));
            EXPECT_LE(report.overall, 100.0);
        }
    }
}

TEST(DTOperationFlowWorkersTest, AFailureStopsEveryWorkerAndIsTheRunsError) {
    TempDir temp;
    const std::string top = temp / "tree";
    // The out links dangle here too, but they lead out of the tree and must not fail the run. That
    // leaves one object that can, so the expected error is the same whichever worker meets it.
    makeTree(top, temp / "outside");
    // A link inside that leads nowhere fails the mode change, naming it.
    fs::create_symlink("missing", top + "/a2/b3/dangling");
    auto flow = DTOperationFlow::create();
    ASSERT_TRUE(flow->setWorkers(4));
    flow->addCHMODObjectOperation(top, ::geteuid(), ::getegid(), 0644, 0755, true, info("chmod"),
                                  false);
    const Outcome outcome = runToEnd(*flow);
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(*outcome.error, Error::posix(ENOENT, top + "/a2/b3/dangling"));
    EXPECT_EQ(outcome.userInfo, info("chmod"));
}

TEST(DTOperationFlowWorkersTest, WorkersAreSetOnlyWhileIdle) {
    auto flow = DTOperationFlow::create();
    EXPECT_EQ(flow->workers(), 0u);
    EXPECT_TRUE(flow->setWorkers(2));
    EXPECT_EQ(flow->workers(), 2u);
    // Atomic because this thread sets it while the operation spins on it. Being captured by
    // reference, it has to outlive the run, which the loop below waits for.
    std::atomic<bool> release{false};
    flow->addOperation(
        [&](const DTOperationProgressCallback&, const std::optional<plist::Dictionary>&) {
            while (!release) {
                std::this_thread::yield();
            }
            return std::optional<Error>();
        },
        std::nullopt, false);
    bool finished = false;
    ASSERT_TRUE(flow->runWithProgressCallback(
        [](double, const std::optional<std::string>&, const std::optional<plist::Dictionary>&) {},
        [&](const std::optional<plist::Dictionary>&, const std::optional<Error>&) {
            finished = true;
            RunLoop::main().stop();
        }));
    // The operation cannot have ended, as release is still false, so the refusal does not depend
    // on timing. The count set earlier must survive it.
    EXPECT_FALSE(flow->setWorkers(5));
    EXPECT_EQ(flow->workers(), 2u);
    // This has to come before run(), which returns only when the completion callback stops the
    // loop, and that waits for the operation to end.
    release = true;
    RunLoop::main().run();
    EXPECT_TRUE(finished);
    // Once the run has completed the flow is idle again and takes the count it refused before.
    EXPECT_TRUE(flow->setWorkers(5));
}

}  // namespace
