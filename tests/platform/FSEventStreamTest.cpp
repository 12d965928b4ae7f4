// The FSEvents stand-in on real folders: recursive inotify watches, the roots that are not
// there yet, mounts, the bound on watches and queue overflows.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>

#include "../fsenum/TempTree.h"
#include "../observers/EventLoopHelpers.h"
#include "platform/fsevents/FSEventService.h"
#include "platform/fsevents/FSEventStream.h"

namespace {

using namespace std::chrono_literals;
using testloop::contains;
using testloop::Event;
using testloop::runUntil;
using testloop::sh;

constexpr auto kLatency = std::chrono::microseconds(20000);

// A stream over roots on its own service, recording every event it delivers.
class Recorder {
  public:
    Recorder(FSEventService& service, const std::vector<std::string>& roots) {
        stream_ = FSEventStream::create(
            roots, kFSEventStreamEventIdSinceNow, kLatency, kFSEventStreamCreateFlagUseCFTypes,
            [this](const std::vector<std::string>& paths, const std::vector<std::uint32_t>& flags) {
                for (std::size_t i = 0; i < paths.size(); ++i) {
                    events.push_back({paths[i], flags[i]});
                }
            },
            service);
        if (stream_ && stream_->scheduleWithRunLoop(RunLoop::current())) {
            stream_->start();
        }
    }
    explicit operator bool() const { return static_cast<bool>(stream_); }
    bool waitFor(const Event& event) {
        return runUntil([&] { return contains(events, event); });
    }
    std::vector<Event> events;

  private:
    std::unique_ptr<FSEventStream> stream_;
};

std::string quoted(const std::string& path) {
    return "'" + path + "'";
}

class FSEventStreamTest : public ::testing::Test {
  protected:
    void SetUp() override { RunLoop::markMainThread(); }
    std::string r(std::string_view relative = {}) const { return tree_.path(relative); }
    bool settle(FSEventService& service) {
        return runUntil([&] { return service.isSettled(); });
    }
    TempTree tree_;
};

// Every folder below the root is watched as it comes and goes; the changed path is the folder
// whose entries changed.
TEST_F(FSEventStreamTest, WatchesEveryFolderBelowTheRootAsTheTreeChanges) {
    struct Case {
        const char* name;
        std::string before;  // shell lines run before the stream is made
        std::string change;  // run while the loop waits, then the loop runs
        std::string then;    // run once the stream has settled again, when not empty
        Event expected;
        std::size_t watchesAfter;
    };
    const std::string R = "R";
    const Case cases[] = {
        {"a file in the root", "mkdir R", "touch R/f", "", {"R", 0}, 1},
        {"a file deep down", "mkdir -p R/a/b", "touch R/a/b/f", "", {"R/a/b", 0}, 3},
        {"a folder made with something in it",
         "mkdir R",
         "mkdir R/n && touch R/n/f",
         "",
         {"R/n", kFSEventStreamEventFlagMustScanSubDirs},
         2},
        {"a tree renamed in is watched",
         "mkdir -p R X/a/b",
         "mv X R/x",
         "touch R/x/a/b/f",
         {"R/x/a/b", 0},
         4},
        {"a folder removed is dropped", "mkdir -p R/a/b", "rm -r R/a", "", {"R", 0}, 1},
        {"a folder renamed within the tree",
         "mkdir -p R/a/b R/c",
         "mv R/a R/c/d",
         "touch R/c/d/b/f",
         {"R/c/d/b", 0},
         4},
        {"a link is not followed",
         "mkdir -p R T/sub && ln -s ../T R/l",
         "touch T/sub/f && touch R/marker",
         "",
         {"R", 0},
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempTree tree;
        const auto in = [&](const std::string& line) {
            sh("cd " + quoted(tree.root()) + " && " + line);
        };
        in(c.before);
        FSEventService service(RunLoop::current());
        Recorder recorder(service, {tree.path(R)});
        ASSERT_TRUE(recorder);
        ASSERT_TRUE(settle(service));
        in(c.change);
        if (!c.then.empty()) {
            ASSERT_TRUE(runUntil([&] { return !recorder.events.empty() && service.isSettled(); }));
            in(c.then);
        }
        const Event expected{tree.path(c.expected.path), c.expected.flags};
        EXPECT_TRUE(recorder.waitFor(expected)) << ::testing::PrintToString(recorder.events);
        EXPECT_TRUE(settle(service));
        EXPECT_EQ(service.watchCount(), c.watchesAfter);
        for (const auto& event : recorder.events) {
            EXPECT_EQ(event.path.find(tree.path("T")), std::string::npos) << event;
        }
    }
}

TEST_F(FSEventStreamTest, ARootNotThereOrReachedThroughALinkIsWatchedFromItsAncestor) {
    const std::string root = r("a/b/Trash");
    sh("mkdir -p " + quoted(r("a")) + " " + quoted(r("M")) + " " + quoted(r("elsewhere")));
    FSEventService service(RunLoop::current());
    Recorder recorder(service, {root, r("M")});
    ASSERT_TRUE(recorder);
    EXPECT_EQ(service.watchCount(), 2u);  // "a", and "M"

    // A link in its place is not followed.
    sh("ln -s ../elsewhere " + quoted(r("a/b")));
    sh("touch " + quoted(r("elsewhere/f")) + " " + quoted(r("M/marker")));
    ASSERT_TRUE(recorder.waitFor({r("M"), 0}));
    for (const auto& event : recorder.events) {
        EXPECT_NE(event.path, root) << event;
    }

    // The real folder, made with content, is reported as a whole, then followed.
    sh("rm " + quoted(r("a/b")) + " && mkdir -p " + quoted(root) + " && touch " +
       quoted(root + "/early"));
    EXPECT_TRUE(recorder.waitFor({root, kFSEventStreamEventFlagMustScanSubDirs}));
    ASSERT_TRUE(settle(service));
    sh("touch " + quoted(root + "/late"));
    EXPECT_TRUE(recorder.waitFor({root, 0}));

    // Gone again: reported, and watched from its ancestor once more.
    sh("rm -r " + quoted(r("a/b")));
    EXPECT_TRUE(runUntil([&] { return service.watchCount() == 2; }));
}

TEST_F(FSEventStreamTest, ReportsMountsOnOrBelowTheRootAndNeverEntersThem) {
    if (::geteuid() != 0 || ::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        GTEST_SKIP() << "needs root and a private mount namespace";
    }
    sh("mkdir -p " + quoted(r("R/m")) + " " + quoted(r("R/other")));
    FSEventService service(RunLoop::current());
    Recorder recorder(service, {r("R")});
    ASSERT_TRUE(recorder);
    ASSERT_TRUE(settle(service));

    ASSERT_EQ(::mount("zt-test", r("R/m").c_str(), "tmpfs", 0, nullptr), 0);
    EXPECT_TRUE(recorder.waitFor({r("R/m"), kFSEventStreamEventFlagMount}));
    ASSERT_TRUE(settle(service));
    recorder.events.clear();
    sh("mkdir " + quoted(r("R/m/inside")) + " && touch " + quoted(r("R/other/marker")));
    ASSERT_TRUE(recorder.waitFor({r("R/other"), 0}));
    EXPECT_FALSE(contains(recorder.events, {r("R/m"), 0}));

    ASSERT_EQ(::umount(r("R/m").c_str()), 0);
    EXPECT_TRUE(recorder.waitFor({r("R/m"), kFSEventStreamEventFlagUnmount}));
    ASSERT_TRUE(settle(service));
    sh("touch " + quoted(r("R/m/under")));
    EXPECT_TRUE(recorder.waitFor({r("R/m"), 0}));
}

// Past the bound a folder is reported as must-scan instead of being watched; room made later
// is used.
TEST_F(FSEventStreamTest, HoldsNoMoreWatchesThanTheBound) {
    struct Case {
        std::size_t limit;
        std::string folders;  // made below the root
        std::size_t watched;
        std::size_t mustScan;
    };
    const Case cases[] = {
        {8, "a b c", 4, 0},
        {3, "a b c d", 3, 2},
        {2, "a/b/c", 2, 1},  // "a/b" cannot be watched, so nothing below it is even seen
        {1, "a", 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folders + " with a bound of " + std::to_string(c.limit));
        TempTree tree;
        sh("cd " + quoted(tree.root()) + " && mkdir R && cd R && mkdir -p " + c.folders);
        FSEventService service(RunLoop::current(), c.limit);
        Recorder recorder(service, {tree.path("R")});
        ASSERT_TRUE(recorder);
        ASSERT_TRUE(settle(service));
        EXPECT_EQ(service.watchCount(), c.watched);
        // A first walk that a loaded machine stretches over turns of the loop marks the root
        // must-scan as well: right, but not what the bound makes, so not counted here.
        const auto mustScanBelowRoot = [&] {
            return std::ranges::count_if(recorder.events, [&](const Event& event) {
                return event.flags == kFSEventStreamEventFlagMustScanSubDirs &&
                       event.path != tree.path("R");
            });
        };
        runUntil([&] { return static_cast<std::size_t>(mustScanBelowRoot()) >= c.mustScan; }, 2s);
        const auto mustScan = static_cast<std::size_t>(mustScanBelowRoot());
        EXPECT_EQ(mustScan, c.mustScan) << ::testing::PrintToString(recorder.events);
    }

    // Folders going free room: the folder that could not be watched is, and is reported.
    sh("cd " + quoted(r()) + " && mkdir -p R/a R/b");
    FSEventService service(RunLoop::current(), 2);
    Recorder recorder(service, {r("R")});
    ASSERT_TRUE(settle(service));
    ASSERT_EQ(service.watchCount(), 2u);
    ASSERT_TRUE(runUntil([&] { return !recorder.events.empty(); }));
    const std::string unwatched =
        contains(recorder.events, {r("R/a"), kFSEventStreamEventFlagMustScanSubDirs}) ? "a" : "b";
    const std::string watched = unwatched == "a" ? "b" : "a";
    recorder.events.clear();
    sh("rmdir " + quoted(r("R/" + watched)));
    EXPECT_TRUE(recorder.waitFor({r("R/" + unwatched), kFSEventStreamEventFlagMustScanSubDirs}));
    ASSERT_TRUE(settle(service));
    sh("touch " + quoted(r("R/" + unwatched + "/f")));
    EXPECT_TRUE(recorder.waitFor({r("R/" + unwatched), 0}));
}

TEST_F(FSEventStreamTest, AQueueOverflowMarksEveryRootMustScan) {
    std::ifstream limitFile("/proc/sys/fs/inotify/max_queued_events");
    long limit = 0;
    limitFile >> limit;
    if (limit <= 0 || limit > 200000) {
        GTEST_SKIP() << "the kernel's event queue holds " << limit << " events";
    }
    sh("mkdir -p " + quoted(r("A")) + " " + quoted(r("B/sub")));
    FSEventService service(RunLoop::current());
    Recorder recorder(service, {r("A"), r("B")});
    ASSERT_TRUE(settle(service));
    // The loop does not read while the queue fills past its size.
    sh("cd " + quoted(r("A")) + " && seq " + std::to_string(limit + 100) + " | xargs touch");
    EXPECT_TRUE(recorder.waitFor({r("A"), kFSEventStreamEventFlagMustScanSubDirs}));
    EXPECT_TRUE(recorder.waitFor({r("B"), kFSEventStreamEventFlagMustScanSubDirs}));
    // The trees were walked again and still hold every folder.
    ASSERT_TRUE(settle(service));
    EXPECT_EQ(service.watchCount(), 3u);
}

// Streams that name the same root share its watches: rebuilding a stream for another set of
// roots keeps watching the roots that stay, and a stopped stream misses nothing.
TEST_F(FSEventStreamTest, StreamsShareTheirRootsWatchesAndAStoppedStreamMissesNothing) {
    sh("mkdir -p " + quoted(r("A/deep/er")) + " " + quoted(r("B")));
    FSEventService service(RunLoop::current());
    auto first = std::make_unique<Recorder>(service, std::vector<std::string>{r("A")});
    ASSERT_TRUE(settle(service));
    const std::size_t watches = service.watchCount();
    // The rebuild: the new stream first, then the old one goes; a change between the two and
    // one right after are both seen.
    Recorder second(service, {r("A"), r("B")});
    EXPECT_EQ(service.watchCount(), watches + 1);
    sh("touch " + quoted(r("A/deep/er/between")));
    first.reset();
    sh("touch " + quoted(r("A/deep/after")));
    EXPECT_TRUE(second.waitFor({r("A/deep/er"), 0}));
    EXPECT_TRUE(second.waitFor({r("A/deep"), 0}));
    EXPECT_EQ(service.watchCount(), watches + 1);

    auto stopped = FSEventStream::create(
        {r("B")}, kFSEventStreamEventIdSinceNow, kLatency, kFSEventStreamCreateFlagUseCFTypes,
        [&](const std::vector<std::string>& paths, const std::vector<std::uint32_t>&) {
            for (const auto& path : paths) {
                second.events.push_back({"stopped: " + path, 0});
            }
        },
        service);
    ASSERT_TRUE(stopped && stopped->scheduleWithRunLoop(RunLoop::current()) && stopped->start());
    stopped->stop();
    second.events.clear();
    sh("touch " + quoted(r("B/f")));
    ASSERT_TRUE(second.waitFor({r("B"), 0}));
    runUntil([] { return false; },
             3 * std::chrono::duration_cast<std::chrono::milliseconds>(kLatency));
    EXPECT_FALSE(contains(second.events, {"stopped: " + r("B"), 0}));
    ASSERT_TRUE(stopped->start());
    EXPECT_TRUE(second.waitFor({"stopped: " + r("B"), 0}));
}

}  // namespace
