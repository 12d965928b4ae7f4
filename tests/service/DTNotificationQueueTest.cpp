// The queue of calls to clients' objects, against live, failing and silent peers on a
// private bus. Users are given to post directly, so per-user limits need no other uids.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <utility>

#include "../platform/BusThread.h"
#include "../platform/PrivateBus.h"
#include "platform/loop/RunLoop.h"
#include "service/DTNotificationQueue.h"

namespace {

using namespace std::chrono_literals;
using bus::Kind;

constexpr const char* kInterface = "com.zentu.test.Sink";
const bus::MethodSpec kNote{"note", {Kind::String}, {}};

// What a peer's objects were called with, as "path text", in arrival order.
using Record = HeardLines;

// A peer exporting one object per path; an object whose path ends in "broken" answers
// with an error.
std::unique_ptr<BusThread> peer(Record& record, std::vector<std::string> paths,
                                const std::string& address = PrivateBus::address()) {
    return std::make_unique<BusThread>(
        [&record, paths](BusConnection& connection) {
            std::vector<BusConnection::Export> exports;
            for (const auto& path : paths) {
                exports.push_back(connection.exportObject(
                    path, kInterface,
                    {{kNote, [&record, path](const IncomingCall& call) -> MethodResult {
                          record.add(path + " " + call.argument<std::string>(0));
                          if (path.ends_with("broken")) {
                              return BusError{std::string(kBusErrorFailed), "broken"};
                          }
                          return std::vector<bus::Argument>{};
                      }}}));
            }
            return exports;
        },
        address);
}

std::shared_ptr<const DTNotificationQueue::Message> note(const std::string& text) {
    return std::make_shared<const DTNotificationQueue::Message>(
        DTNotificationQueue::Message{kInterface, &kNote, {text}});
}

std::vector<std::string> numbered(const std::string& path, int from, int to) {
    std::vector<std::string> lines;
    for (int i = from; i < to; ++i) {
        lines.push_back(path + " " + std::to_string(i));
    }
    return lines;
}

class DTNotificationQueueTest : public ::testing::Test {
  protected:
    void SetUp() override {
        RunLoop::markMainThread();
        Error error;
        connection_ = BusConnection::openAddress(PrivateBus::address(), RunLoop::current(), &error);
        ASSERT_TRUE(connection_) << error.describe();
    }

    void makeQueue(DTNotificationQueue::Limits limits = {}) { makeQueue(*connection_, limits); }
    void makeQueue(BusConnection& connection, DTNotificationQueue::Limits limits = {}) {
        queue_ = std::make_unique<DTNotificationQueue>(
            connection,
            [this](const RemoteReference& target) {
                EXPECT_FALSE(posting_) << "a failure was reported from inside post";
                failed_.push_back(target);
            },
            limits);
    }

    bool post(const RemoteReference& target, uid_t user, const std::string& text) {
        posting_ = true;
        const bool queued = queue_->post(target, user, note(text));
        posting_ = false;
        return queued;
    }

    std::unique_ptr<BusConnection> connection_;
    std::unique_ptr<DTNotificationQueue> queue_;
    std::vector<RemoteReference> failed_;
    bool posting_ = false;
};

TEST_F(DTNotificationQueueTest, EachTargetGetsItsMessagesInOrderWithoutAnyWait) {
    makeQueue();
    Record record;
    auto client = peer(record, {"/a", "/b"});
    const RemoteReference a{client->uniqueName(), "/a"};
    const RemoteReference b{client->uniqueName(), "/b"};
    // More than the window at once: the rest waits in the backlog, nothing waits here.
    for (int i = 0; i < 200; ++i) {
        ASSERT_TRUE(post(a, 1000, std::to_string(i)));
        ASSERT_TRUE(post(b, 1000, std::to_string(i)));
    }
    EXPECT_EQ(queue_->inFlight(), 2 * DTNotificationQueue::kWindow);
    ASSERT_TRUE(runUntil([&] { return queue_->isIdle(); }));

    std::vector<std::string> toA, toB;
    for (const auto& line : record.lines()) {
        (line.starts_with("/a ") ? toA : toB).push_back(line);
    }
    EXPECT_EQ(toA, numbered("/a", 0, 200));
    EXPECT_EQ(toB, numbered("/b", 0, 200));
    EXPECT_TRUE(failed_.empty());
}

TEST_F(DTNotificationQueueTest, TargetsTakeTurns) {
    makeQueue({.inFlight = 1});
    Record record;
    auto client = peer(record, {"/x", "/y"});
    const RemoteReference x{client->uniqueName(), "/x"};
    const RemoteReference y{client->uniqueName(), "/y"};
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(post(x, 1000, std::to_string(i)));
    }
    ASSERT_TRUE(post(y, 2000, "0"));
    ASSERT_TRUE(runUntil([&] { return queue_->isIdle(); }));
    // y's one message does not wait behind x's whole backlog.
    const auto lines = record.lines();
    const auto position = std::find(lines.begin(), lines.end(), "/y 0") - lines.begin();
    EXPECT_LE(position, 2) << ::testing::PrintToString(lines);
}

TEST_F(DTNotificationQueueTest, AFullBacklogRefusesAndTheTargetKeepsWhatItHas) {
    makeQueue();
    SilentPeer silent;
    const RemoteReference target{silent.uniqueName(), "/o"};
    const std::size_t room = DTNotificationQueue::kWindow + DTNotificationQueue::kMaxBacklog;
    for (std::size_t i = 0; i < room; ++i) {
        ASSERT_TRUE(post(target, 1000, std::to_string(i))) << i;
    }
    EXPECT_FALSE(post(target, 1000, "one too many"));
    EXPECT_EQ(queue_->backlog(target), DTNotificationQueue::kMaxBacklog);
    EXPECT_EQ(queue_->inFlight(), DTNotificationQueue::kWindow);

    queue_->remove(target);
    EXPECT_EQ(queue_->backlog(target), 0u);
    // The bus still counts the calls made; they stop counting once the callee leaves.
    EXPECT_EQ(queue_->inFlight(), DTNotificationQueue::kWindow);
    queue_->connectionLeft(silent.uniqueName());
    EXPECT_TRUE(queue_->isIdle());
    runUntil([] { return false; }, 50ms);  // no late report
    EXPECT_TRUE(failed_.empty());
}

// A target that stalls for a while (its thread busy) falls behind; past half its backlog the
// newest state (progress) takes the place of the one still queued, so that it hears every
// note, the latest state and the end instead of failing. A note is never replaced.
TEST_F(DTNotificationQueueTest, AFarBehindTargetHearsEveryNoteAndTheLatestState) {
    makeQueue({.backlog = 8});
    Record record;
    std::promise<void> resume;
    const std::shared_future<void> resumed = resume.get_future().share();
    auto client = std::make_unique<BusThread>([&](BusConnection& connection) {
        std::vector<BusConnection::Export> exports;
        exports.push_back(connection.exportObject(
            "/o", kInterface,
            {{kNote, [&record, resumed](const IncomingCall& call) -> MethodResult {
                  resumed.wait();
                  record.add(call.argument<std::string>(0));
                  return std::vector<bus::Argument>{};
              }}}));
        return exports;
    });
    // Resumed on every way out (a failed assertion too), before the peer's thread is joined.
    struct Resume {
        std::promise<void>& promise;
        bool done = false;
        void operator()() {
            if (!std::exchange(done, true)) {
                promise.set_value();
            }
        }
        ~Resume() { (*this)(); }
    } resumeOnce{resume};
    const RemoteReference target{client->uniqueName(), "/o"};
    const auto state = [&](const std::string& text) {
        return queue_->post(target, 1000, note(text), DTNotificationQueue::Telling::LatestState);
    };

    ASSERT_TRUE(post(target, 1000, "begin"));
    for (int i = 0; i < 100; ++i) {
        ASSERT_TRUE(state("p" + std::to_string(i))) << i;
    }
    ASSERT_TRUE(post(target, 1000, "middle"));
    ASSERT_TRUE(state("q0"));
    ASSERT_TRUE(post(target, 1000, "end"));
    // In flight: begin and p0 to p6; queued: p7 to p9 as posted, then p99 in p10's place.
    EXPECT_EQ(queue_->backlog(target), 7u);
    resumeOnce();
    ASSERT_TRUE(runUntil([&] { return queue_->isIdle(); }));

    std::vector<std::string> expected = {"begin"};
    for (int i = 0; i < 10; ++i) {
        expected.push_back("p" + std::to_string(i));
    }
    for (const char* text : {"p99", "middle", "q0", "end"}) {
        expected.emplace_back(text);
    }
    EXPECT_EQ(record.lines(), expected);
    EXPECT_TRUE(failed_.empty());
}

TEST_F(DTNotificationQueueTest, AnErrorReplyFailsTheTargetAlone) {
    makeQueue();
    Record record;
    auto client = peer(record, {"/broken", "/fine"});
    const RemoteReference broken{client->uniqueName(), "/broken"};
    const RemoteReference fine{client->uniqueName(), "/fine"};
    // Beyond the window, so that something is still queued when the error comes back.
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(post(broken, 1000, std::to_string(i)));
        ASSERT_TRUE(post(fine, 1000, std::to_string(i)));
    }
    ASSERT_TRUE(runUntil([&] { return queue_->isIdle(); }));
    EXPECT_EQ(failed_, std::vector<RemoteReference>{broken});
    std::vector<std::string> toBroken, toFine;
    for (const auto& line : record.lines()) {
        (line.starts_with("/fine") ? toFine : toBroken).push_back(line);
    }
    EXPECT_EQ(toFine, numbered("/fine", 0, 20));
    // What was queued behind the failure was dropped, not sent.
    EXPECT_LE(toBroken.size(), DTNotificationQueue::kWindow);
    EXPECT_EQ(toBroken.front(), "/broken 0");

    // A target whose connection is gone fails alike, from the bus's error reply.
    std::string gone;
    {
        Record none;
        gone = peer(none, {"/o"})->uniqueName();
    }
    failed_.clear();
    ASSERT_TRUE(post({gone, "/o"}, 1000, "hello?"));
    ASSERT_TRUE(runUntil([&] { return !failed_.empty(); }));
    EXPECT_EQ(failed_, (std::vector<RemoteReference>{{gone, "/o"}}));
}

TEST_F(DTNotificationQueueTest, ASilentTargetFailsAfterTheReplyTimeout) {
    makeQueue({.replyTimeout = 100ms});
    SilentPeer silent;
    Record record;
    auto client = peer(record, {"/live"});
    const RemoteReference quiet{silent.uniqueName(), "/o"};
    const RemoteReference live{client->uniqueName(), "/live"};
    ASSERT_TRUE(post(quiet, 1000, "0"));
    ASSERT_TRUE(runUntil([&] { return !failed_.empty(); }));
    EXPECT_EQ(failed_, std::vector<RemoteReference>{quiet});
    // Later posts to it start afresh; its unanswered call still counts: once the live
    // target's reply is in (the count drops), one call is left.
    EXPECT_EQ(queue_->inFlight(), 1u);
    ASSERT_TRUE(post(live, 1000, "0"));
    EXPECT_EQ(queue_->inFlight(), 2u);
    ASSERT_TRUE(runUntil([&] { return queue_->inFlight() < 2; }));
    EXPECT_EQ(queue_->inFlight(), 1u);
    EXPECT_EQ(record.lines(), std::vector<std::string>{"/live 0"});
}

// A user's calls that are not answered hold that user's share only: other users are
// served, and the user's own targets go on once the silent connection has left.
TEST_F(DTNotificationQueueTest, SilentCallsHoldTheirUsersShareOnly) {
    makeQueue({.replyTimeout = 100ms, .window = 2, .inFlightPerUser = 2, .inFlight = 4});
    SilentPeer silentA, silentB;
    Record record;
    auto client = peer(record, {"/a", "/b", "/c"});
    const RemoteReference a{client->uniqueName(), "/a"};
    const RemoteReference b{client->uniqueName(), "/b"};
    const RemoteReference c{client->uniqueName(), "/c"};
    constexpr uid_t userA = 1001, userB = 1002, userC = 1003;

    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(post({silentA.uniqueName(), "/o"}, userA, std::to_string(i)));
    }
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(post(a, userA, std::to_string(i)));
        ASSERT_TRUE(post(b, userB, std::to_string(i)));
    }
    // Once user B's replies are in, only user A's silent calls are in flight.
    ASSERT_TRUE(runUntil([&] { return queue_->inFlight(userB) == 0; }));
    EXPECT_EQ(record.lines(), numbered("/b", 0, 3));
    EXPECT_EQ(queue_->backlog(a), 3u);  // user A's share is held by its silent target

    // Its silent target fails and is forgotten, but its calls still count: A still waits.
    ASSERT_TRUE(runUntil([&] { return !failed_.empty(); }));
    EXPECT_EQ(failed_, (std::vector<RemoteReference>{{silentA.uniqueName(), "/o"}}));
    EXPECT_EQ(queue_->backlog(a), 3u);

    // Another user's silent calls take the rest of the budget: nobody else is served.
    ASSERT_TRUE(post({silentB.uniqueName(), "/o"}, userB, "0"));
    ASSERT_TRUE(post({silentB.uniqueName(), "/o"}, userB, "1"));
    EXPECT_EQ(queue_->inFlight(), 4u);
    ASSERT_TRUE(post(c, userC, "0"));
    runUntil([] { return false; }, 50ms);
    EXPECT_EQ(queue_->backlog(c), 1u);

    // The silent connections leave: everyone waiting gets everything, in order.
    silentA.close();
    queue_->connectionLeft(silentA.uniqueName());
    silentB.close();
    queue_->connectionLeft(silentB.uniqueName());
    ASSERT_TRUE(runUntil([&] { return queue_->isIdle(); }));
    std::vector<std::string> toA, toC;
    for (const auto& line : record.lines()) {
        if (line.starts_with("/a")) {
            toA.push_back(line);
        } else if (line.starts_with("/c")) {
            toC.push_back(line);
        }
    }
    EXPECT_EQ(toA, numbered("/a", 0, 3));
    EXPECT_EQ(toC, numbered("/c", 0, 1));
}

// Silent observers of many users hold the observers' share of the connection's reply
// budget: the installing client's and root's own observers are still told, from the places
// kept for them, and everyone else is told once the silent ones have left.
TEST_F(DTNotificationQueueTest, TheInstallingClientsAndRootsObserversKeepTheirPlaces) {
    makeQueue();
    std::vector<std::unique_ptr<SilentPeer>> silent;
    const auto share =
        PendingReplyBudget::kDefaultLayout
            .shares[static_cast<std::size_t>(PendingReplyBudget::Purpose::Notification)];
    // One silent target per call, each user at its own bound.
    for (std::size_t i = 0; i < share.cap; ++i) {
        silent.push_back(std::make_unique<SilentPeer>());
        ASSERT_TRUE(post({silent.back()->uniqueName(), "/o"},
                         static_cast<uid_t>(2000 + i / DTNotificationQueue::kMaxInFlightPerUser),
                         "silent"));
    }
    EXPECT_EQ(connection_->replyBudget().held(PendingReplyBudget::Purpose::Notification),
              share.cap);
    Record record;
    auto installer = peer(record, {"/installer"});
    auto other = peer(record, {"/other"});
    auto root = peer(record, {"/root"});
    queue_->setOwnConnection(installer->uniqueName());
    ASSERT_TRUE(post({other->uniqueName(), "/other"}, 1000, "0"));
    ASSERT_TRUE(post({installer->uniqueName(), "/installer"}, 1001, "0"));
    ASSERT_TRUE(post({root->uniqueName(), "/root"}, 0, "0"));
    ASSERT_TRUE(runUntil([&] { return record.lines().size() == 2; }));
    auto heard = record.lines();
    std::sort(heard.begin(), heard.end());
    EXPECT_EQ(heard, (std::vector<std::string>{"/installer 0", "/root 0"}));
    EXPECT_EQ(queue_->backlog({other->uniqueName(), "/other"}), 1u);

    for (auto& peer : silent) {
        peer->close();
        queue_->connectionLeft(peer->uniqueName());
    }
    ASSERT_TRUE(runUntil([&] { return record.lines().size() == 3; }));
    EXPECT_EQ(record.lines().back(), "/other 0");
}

// A bus that keeps fewer pending replies than the budget allows refuses a call itself
// (LimitsExceeded from org.freedesktop.DBus): the target never saw it, so it is sent again
// once there is room, and the target is not failed for it.
TEST_F(DTNotificationQueueTest, ACallTheBusRefusesIsSentAgainAndFailsNobody) {
    TestBus limited("\n  <limit name=\"max_replies_per_connection\">2</limit>");
    Error error;
    auto connection = BusConnection::openAddress(limited.address(), RunLoop::current(), &error);
    ASSERT_TRUE(connection) << error.describe();
    makeQueue(*connection);
    SilentPeer silent(limited.address());
    Record record;
    auto live = peer(record, {"/live"}, limited.address());
    const RemoteReference quiet{silent.uniqueName(), "/o"};
    const RemoteReference target{live->uniqueName(), "/live"};
    ASSERT_TRUE(post(quiet, 1000, "0"));
    ASSERT_TRUE(post(quiet, 1000, "1"));
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(post(target, 1001, std::to_string(i)));
    }
    // Refused by the bus, over and over, while the silent calls fill its bound.
    runUntil([] { return false; }, std::chrono::milliseconds(300));
    EXPECT_TRUE(record.lines().empty());
    EXPECT_TRUE(failed_.empty());

    silent.close();
    ASSERT_TRUE(runUntil([&] { return record.lines().size() == 3; }));
    EXPECT_EQ(record.lines(), numbered("/live", 0, 3));
    // The silent target failed (its calls came back as errors once it left); the live one
    // did not.
    EXPECT_EQ(std::count(failed_.begin(), failed_.end(), target), 0);
    queue_.reset();
}

}  // namespace
