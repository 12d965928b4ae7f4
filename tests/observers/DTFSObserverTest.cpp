// The file-system observer: its roots, run and stop, the recursive hint, the 0.1 s batches and
// rebuilding the stream without a gap, on real folders.
#include <gtest/gtest.h>

#include <algorithm>

#include "../fsenum/TempTree.h"
#include "EventLoopHelpers.h"
#include "observers/DTFSObserver.h"

namespace {

using namespace std::chrono_literals;
using testloop::runUntil;
using testloop::sh;

struct Call {
    std::string path;
    bool recursive;
    std::chrono::steady_clock::time_point at;
};

class Delegate : public DTFSObserverDelegate {
  public:
    void fsObserver(DTFSObserver&, const std::string& path, bool recursive) override {
        calls.push_back({path, recursive, std::chrono::steady_clock::now()});
    }
    // The calls, each with its path and when it came after start.
    std::string describe(std::chrono::steady_clock::time_point start) const {
        std::string text;
        for (const auto& call : calls) {
            text += call.path + (call.recursive ? " (recursive)" : "") + " at " +
                    std::to_string(
                        std::chrono::duration_cast<std::chrono::milliseconds>(call.at - start)
                            .count()) +
                    " ms\n";
        }
        return text;
    }
    bool heard(const std::string& path) const {
        return std::ranges::any_of(calls, [&](const Call& c) { return c.path == path; });
    }
    std::vector<Call> calls;
};

class DTFSObserverTest : public ::testing::Test {
  protected:
    void SetUp() override {
        RunLoop::markMainThread();
        observer_.setDelegate(&delegate_);
    }
    std::string r(std::string_view relative) const { return tree_.path(relative); }
    void touch(std::string_view relative) const { tree_.file(relative); }
    bool settle() {
        return runUntil([&] { return service_.isSettled(); });
    }

    TempTree tree_;
    FSEventService service_{RunLoop::current()};
    DTFSObserver observer_{service_};
    Delegate delegate_;
};

TEST_F(DTFSObserverTest, RecursiveWhenMustScanMountOrUnmountOneCallPerEvent) {
    const struct {
        std::uint32_t flags;
        bool recursive;
    } cases[] = {
        {kFSEventStreamEventFlagNone, false},
        {kFSEventStreamEventFlagMustScanSubDirs, true},
        {kFSEventStreamEventFlagMount, true},
        {kFSEventStreamEventFlagUnmount, true},
        {kFSEventStreamEventFlagMustScanSubDirs | kFSEventStreamEventFlagKernelDropped, true},
        {kFSEventStreamEventFlagUserDropped, false},
        {kFSEventStreamEventFlagKernelDropped, false},
        {kFSEventStreamEventFlagEventIdsWrapped, false},
        {kFSEventStreamEventFlagRootChanged, false},
        {0xFFFFFF3E, false},  // every other flag
    };
    std::vector<std::string> paths;
    std::vector<std::uint32_t> flags;
    for (const auto& c : cases) {
        paths.push_back("/same");  // repeated paths are not merged
        flags.push_back(c.flags);
    }
    observer_.processEventPaths(paths, flags);
    ASSERT_EQ(delegate_.calls.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(delegate_.calls[i].recursive, cases[i].recursive) << std::hex << cases[i].flags;
        EXPECT_EQ(delegate_.calls[i].path, "/same");
    }

    // Without a delegate the batch is dropped, not kept.
    observer_.setDelegate(nullptr);
    observer_.processEventPaths({"/lost"}, {0});
    observer_.setDelegate(&delegate_);
    EXPECT_EQ(delegate_.calls.size(), std::size(cases));
}

TEST_F(DTFSObserverTest, RootsAreExactStringsAndOnlyAChangeRebuildsTheStream) {
    tree_.dir("A");
    EXPECT_TRUE(observer_.addRootPath(r("A")));
    const FSEventStream* stream = observer_.eventStream();
    ASSERT_NE(stream, nullptr);
    EXPECT_TRUE(observer_.addRootPath(r("A")));
    EXPECT_EQ(observer_.eventStream(), stream);
    EXPECT_TRUE(observer_.removeRootPath(r("absent")));
    EXPECT_EQ(observer_.eventStream(), stream);
    EXPECT_TRUE(observer_.addRootPath(r("A") + "/"));
    EXPECT_EQ(observer_.rootPaths(), (std::set<std::string>{r("A"), r("A") + "/"}));
    EXPECT_NE(observer_.eventStream(), stream);
    // An empty root is kept as given and watches nothing.
    EXPECT_TRUE(observer_.addRootPath(""));
    EXPECT_EQ(observer_.rootPaths().size(), 3u);

    ASSERT_TRUE(observer_.run());
    for (const auto& root : std::set<std::string>(observer_.rootPaths())) {
        EXPECT_TRUE(observer_.removeRootPath(root));
    }
    EXPECT_EQ(observer_.eventStream(), nullptr);
    EXPECT_TRUE(observer_.isRun());
    EXPECT_EQ(service_.watchCount(), 0u);
}

TEST_F(DTFSObserverTest, RunsWithoutRootsAndResumesOnTheSameStreamAfterAStop) {
    tree_.dir("A");
    ASSERT_TRUE(observer_.run());
    ASSERT_TRUE(observer_.addRootPath(r("A")));
    touch("A/one");
    EXPECT_TRUE(runUntil([&] { return delegate_.heard(r("A")); }));

    const FSEventStream* stream = observer_.eventStream();
    observer_.stop();
    EXPECT_FALSE(observer_.isRun());
    delegate_.calls.clear();
    touch("A/two");
    runUntil([] { return false; },
             3 * std::chrono::duration_cast<std::chrono::milliseconds>(DTFSObserver::kLatency));
    EXPECT_TRUE(delegate_.calls.empty());
    ASSERT_TRUE(observer_.run());
    EXPECT_EQ(observer_.eventStream(), stream);
    EXPECT_TRUE(runUntil([&] { return delegate_.heard(r("A")); }));
}

// Changes within the latency come as one batch, in the order they happened, no sooner than
// 0.1 s after the first; a later change starts the next batch.
TEST_F(DTFSObserverTest, GathersEventsForATenthOfASecond) {
    tree_.dir("A");
    tree_.dir("B");
    tree_.dir("C");
    ASSERT_TRUE(observer_.addRootPath(r("A")) && observer_.addRootPath(r("B")) &&
                observer_.addRootPath(r("C")));
    ASSERT_TRUE(observer_.run());
    ASSERT_TRUE(settle());
    // A walk that a busy machine made span turns of the loop reports its root for a rescan
    // (rightly): that report, due a latency after it, is not part of this batch.
    runUntil([] { return false; },
             std::chrono::duration_cast<std::chrono::milliseconds>(DTFSObserver::kLatency + 50ms));
    delegate_.calls.clear();
    const auto first = std::chrono::steady_clock::now();
    touch("B/f");
    touch("A/f");
    touch("C/f");
    ASSERT_TRUE(runUntil([&] { return delegate_.calls.size() >= 3; }));
    ASSERT_EQ(delegate_.calls.size(), 3u) << delegate_.describe(first);
    EXPECT_EQ(delegate_.calls[0].path, r("B"));
    EXPECT_EQ(delegate_.calls[1].path, r("A"));
    EXPECT_EQ(delegate_.calls[2].path, r("C"));
    EXPECT_GE(delegate_.calls[0].at - first, DTFSObserver::kLatency);
    // One batch: delivered together, long before another latency has passed.
    EXPECT_LT(delegate_.calls[2].at - delegate_.calls[0].at, DTFSObserver::kLatency / 2);

    touch("A/g");
    ASSERT_TRUE(runUntil([&] { return delegate_.calls.size() >= 4; }));
    EXPECT_GE(delegate_.calls[3].at - delegate_.calls[2].at, DTFSObserver::kLatency);
}

// A change made right after the stream was rebuilt, before the loop runs again, is delivered:
// the new stream watched before the old one went.
TEST_F(DTFSObserverTest, ReloadingTheStreamLeavesNoGap) {
    const struct {
        const char* name;
        std::vector<std::string> before;
        std::string added;    // root added, when not empty
        std::string removed;  // root removed, when not empty
        std::string changed;  // the folder a file is made in right after
    } cases[] = {
        {"a root added, change in a kept root", {"A/deep"}, "B", "", "A/deep"},
        {"a root removed, change in a kept root", {"A/deep", "B"}, "", "B", "A/deep"},
        {"a root added, change in it", {"A"}, "B/deep", "", "B/deep"},
        {"the same directory added as a second root", {"A/x"}, "A/x/", "", "A/x"},
        // Far too many folders to walk again in one turn of the loop: kept watches only.
        {"a root added beside a large kept one", {"big"}, "B", "", "big/d599"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempTree tree;
        FSEventService service(RunLoop::current());
        DTFSObserver observer(service);
        Delegate delegate;
        observer.setDelegate(&delegate);
        sh("mkdir -p '" + tree.path("A/deep") + "' '" + tree.path("B/deep") + "' '" +
           tree.path("A/x") + "'");
        if (c.before.front() == "big") {
            sh("cd '" + tree.root() + "' && seq 600 | sed 's|^|big/d|' | xargs mkdir -p");
        }
        for (const auto& root : c.before) {
            ASSERT_TRUE(observer.addRootPath(tree.path(root)));
        }
        ASSERT_TRUE(observer.run());
        ASSERT_TRUE(runUntil([&] { return service.isSettled(); }));
        if (!c.added.empty()) {
            ASSERT_TRUE(observer.addRootPath(tree.path(c.added)));
        }
        if (!c.removed.empty()) {
            ASSERT_TRUE(observer.removeRootPath(tree.path(c.removed)));
        }
        tree.file(c.changed + "/new");
        EXPECT_TRUE(runUntil([&] { return delegate.heard(tree.path(c.changed)); }))
            << delegate.calls.size() << " calls";
    }
}

}  // namespace
