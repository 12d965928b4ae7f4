// The service object's observer registry and lookups, in process: the test thread plays
// the daemon's main thread, client connections run on threads of their own.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <thread>

#include "../platform/BusThread.h"
#include "../platform/PrivateBus.h"
#include "install/DTDeployConstants.h"
#include "install/DTDeployProcess.h"
#include "platform/bus/DeployToolBusInterface.h"
#include "platform/loop/NotificationCenter.h"
#include "platform/loop/RunLoop.h"
#include "service/DeployToolImpl.h"
#include "service/XNTPOSIXSignalHandler.h"

namespace {

using namespace std::chrono_literals;

// What the observers of one client heard, as "path name [bundle path]"; a call that failed
// as "path name failed".
using Heard = HeardLines;

// The service intercepts SIGTERM and SIGINT in the shared handler; other tests of this
// binary expect it clean.
void releaseSignals() {
    // sharedHandler() can return null, in which case there is nothing to release.
    if (XNTPOSIXSignalHandler* handler = XNTPOSIXSignalHandler::sharedHandler()) {
        handler->removeAllInterceptedSignals();
    }
}

// A client exporting one observer per entry of failing (true: its handler fails).
std::unique_ptr<BusThread> client(Heard& heard, std::vector<bool> failing) {
    // The setup lambda and the handlers keep a reference to heard and use it on the client's own
    // thread, so the tests declare the record before the client and it is destroyed after it. The
    // failing list is copied instead, since the argument ends with this call.
    return std::make_unique<BusThread>([&heard, failing](BusConnection& connection) {
        std::vector<BusConnection::Export> exports;
        for (std::size_t i = 0; i < failing.size(); ++i) {
            // Paths count up from 0 in step with failing, which is what lets observer() name the
            // same object from an index alone.
            const std::string path = "/observer/" + std::to_string(i);
            using deploytool::IDeployToolObserver;
            exports.push_back(connection.serve<IDeployToolObserver>(
                path, bus::Handlers{[&heard, path, fails = failing[i]](
                                        IDeployToolObserver::deployTool, const IncomingCall&,
                                        const std::string& name, const plist::Dictionary& info)
                                        -> IDeployToolObserver::deployTool::Reply {
                    std::string line = path + " " + name;
                    // The line is recorded before the error is returned, so a test can tell a call
                    // that arrived and failed from one that never came.
                    if (fails) {
                        heard.add(line + " failed");
                        return BusError{std::string(kBusErrorFailed), "observer broke"};
                    }
                    // A key beside the bundle path shows up as " +extra keys". postTrash posts two
                    // keys, so an expected line that ends at the path also checks that the service
                    // passed on the path alone.
                    if (const auto* p =
                            plist::find<std::string>(info, XNTApplicationBundlePathKey)) {
                        line += " " + *p + (info.size() == 1 ? "" : " +extra keys");
                    }
                    heard.add(line);
                    return {};
                }}));
        }
        return exports;
    });
}

// Builds a name and registers nothing. An index at or past the size of the client's failing list
// would name an object that the client does not export.
RemoteReference observer(const BusThread& thread, int index) {
    return {thread.uniqueName(), "/observer/" + std::to_string(index)};
}

// Posts in the shared trash observer's name, since the service tells senders apart. The bundle ID
// entry is there to be left out: observers are expected to receive the path and no other key.
void postTrash(std::string_view name, const std::string& path) {
    NotificationCenter::defaultCenter().post(
        name, &DTTrashObserver::sharedObserver(),
        {{std::string(DTTrashObserverBundlePathKey), plist::Value(path)},
         {"DTTrashObserverBundleIDKey", plist::Value("com.zentu.Zentu4Mac")}});
}

// Gives each test a fresh service on the private bus, attached to the test thread's loop. Calls to
// observers are answered as that loop turns, so the tests wait with runUntil rather than sleep.
// TearDown runs while service_ still exists, and takes the signals back from the shared handler
// before the next test.
class DeployToolImplTest : public ::testing::Test {
  protected:
    void SetUp() override {
        RunLoop::markMainThread();
        Error error;
        connection_ = BusConnection::openAddress(PrivateBus::address(), RunLoop::current(), &error);
        ASSERT_TRUE(connection_) << error.describe();
        // kexts_ stays empty. The one kext question asked through this fixture is refused for its
        // length, and the kext test below builds its own service with an enumeration.
        service_ = std::make_unique<DeployToolImpl>(*connection_, &process_, kexts_);
    }
    void TearDown() override { releaseSignals(); }

    // Members are destroyed in reverse order: the service goes first, then the connection and the
    // process it was given. Moving service_ up would leave it holding pointers to destroyed
    // objects.
    DeployToolImpl::KextEnumeration kexts_;
    DTDeployProcess process_;
    std::unique_ptr<BusConnection> connection_;
    std::unique_ptr<DeployToolImpl> service_;
};

// Lines heard until there are count of them (or a guard against hanging runs out).
std::vector<std::string> hear(Heard& heard, std::size_t count) {
    // take() empties the record, so lines gathered over several turns of the loop are collected
    // here, and a later hear() starts with what came after. The result can exceed count when lines
    // arrive together, and falls short when the guard runs out; a comparison with the exact list
    // catches both.
    std::vector<std::string> lines;
    runUntil([&] {
        for (auto& line : heard.take()) {
            lines.push_back(std::move(line));
        }
        return lines.size() >= count;
    });
    return lines;
}

TEST_F(DeployToolImplTest, AFailedCallDropsItsConnectionAndTheOthersHearOn) {
    Heard x, y;
    auto clientX = client(x, {true, false});
    auto clientY = client(y, {false});
    // addObserver returns the refusal, so nullopt means that the observer was accepted.
    EXPECT_EQ(service_->addObserver(observer(*clientX, 0)), std::nullopt);
    service_->addObserver(observer(*clientX, 1));
    service_->addObserver(observer(*clientY, 0));
    // The same reference a second time adds nothing: four calls leave three observers, and y hears
    // the notification below once.
    service_->addObserver(observer(*clientY, 0));
    EXPECT_EQ(service_->observers().size(), 3u);

    NotificationCenter::defaultCenter().post(DTDeployProcessWillRunNotification, &process_,
                                             {{std::string(DTDeployProcessTypeKey), 0}});
    // Posting waits for nobody: the calls are answered later, on the loop (the client's
    // thread may already have heard its call by now; whether it has is a race).
    EXPECT_EQ(service_->observers().size(), 3u);
    EXPECT_EQ(hear(y, 1),
              std::vector<std::string>{"/observer/0 DTDeployProcessWillRunNotification"});
    // One error reply from /observer/0 removes both observers of client X, the working one
    // included, so three become one.
    ASSERT_TRUE(runUntil([&] { return service_->observers().size() == 1; }));
    EXPECT_EQ(service_->observers(), std::vector<RemoteReference>{observer(*clientY, 0)});
    // Both of the failing client's observers were told before the failure came back.
    auto toX = hear(x, 2);
    // The two objects are separate targets, so the test sorts the lines and does not rely on which
    // of them was told first.
    std::ranges::sort(toX);
    EXPECT_EQ(toX,
              (std::vector<std::string>{"/observer/0 DTDeployProcessWillRunNotification failed",
                                        "/observer/1 DTDeployProcessWillRunNotification"}));

    // Another sender's notification of the same name is not the deploy process's.
    DTDeployProcess other;
    // Posted ahead of the genuine one on purpose: if the service ignored the sender, y's next line
    // would be the progress notification and not the finish.
    NotificationCenter::defaultCenter().post(DTDeployProcessProgressChangedNotification, &other);
    NotificationCenter::defaultCenter().post(DTDeployProcessDidFinishNotification, &process_);
    EXPECT_EQ(hear(y, 1),
              std::vector<std::string>{"/observer/0 DTDeployProcessDidFinishNotification"});
    // The record is checked once no call is queued or in flight. Checked earlier, an empty record
    // could mean that a call to the dropped client was still on its way.
    ASSERT_TRUE(runUntil([&] { return service_->notificationQueue().isIdle(); }));
    EXPECT_TRUE(x.take().empty());

    service_->removeObserver(observer(*clientY, 0));
    EXPECT_TRUE(service_->observers().empty());
}

TEST_F(DeployToolImplTest, TrashStateIsReplayedToNewObserversBeforeWhatFollows) {
    postTrash(DTTrashObserverBundleWithIDAppearedNotification, "/Users/a/.Trash/Zentu.app");
    postTrash(DTTrashObserverBundleWithIDAppearedNotification, "/Volumes/B/.Trashes/0/Zentu.app");
    // Repeats the first path. The service keeps a set of paths, so three posts leave two entries
    // and a new observer is told of two.
    postTrash(DTTrashObserverBundleWithIDAppearedNotification, "/Users/a/.Trash/Zentu.app");
    EXPECT_EQ(service_->appPathsInTrash().size(), 2u);

    Heard heard;
    auto one = client(heard, {false});
    service_->addObserver(observer(*one, 0));
    service_->addObserver(observer(*one, 0));  // nothing replayed the second time
    // Posted while the replay may still be queued. It has to come third, or the observer would
    // hear of a disappearance before the appearance it ends.
    postTrash(DTTrashObserverBundleWithIDDisappearedNotification, "/Users/a/.Trash/Zentu.app");
    EXPECT_EQ(hear(heard, 3),
              (std::vector<std::string>{
                  "/observer/0 DTApplicationAppearedInTrashNotification /Users/a/.Trash/Zentu.app",
                  "/observer/0 DTApplicationAppearedInTrashNotification "
                  "/Volumes/B/.Trashes/0/Zentu.app",
                  "/observer/0 DTApplicationDisappearedFromTrashNotification "
                  "/Users/a/.Trash/Zentu.app"}));
    // Waits out the queue so that a second replay, caused by the repeated registration, would be
    // in the record by now.
    ASSERT_TRUE(runUntil([&] { return service_->notificationQueue().isIdle(); }));
    EXPECT_TRUE(heard.take().empty());
    EXPECT_EQ(service_->appPathsInTrash(),
              std::set<std::string>{"/Volumes/B/.Trashes/0/Zentu.app"});
}

// The replay is sent before addObserver's reply: a caller that serves its objects while it
// waits (as the client library does) has heard it when its call returns, and a caller that
// does not is not held up by it.
TEST_F(DeployToolImplTest, TheReplayGoesOutBeforeTheRegistrationsReply) {
    postTrash(DTTrashObserverBundleWithIDAppearedNotification, "/Users/a/.Trash/Zentu.app");
    postTrash(DTTrashObserverBundleWithIDAppearedNotification, "/Volumes/B/.Trashes/0/Zentu.app");
    const auto rootObject = service_->publish();
    ASSERT_TRUE(rootObject);
    const RemoteReference service{connection_->uniqueName(), std::string(kDeployToolObjectPath)};

    // Written by the caller's thread and read after join(), so it needs no atomic. done is one
    // because the test thread polls it while the caller is running.
    std::size_t heardBeforeReturn = 0;
    std::atomic<bool> done = false;
    // The call blocks until its reply arrives, and the service replies from the test thread's
    // loop. Made on the test thread, it would wait for a loop that it was itself holding up; here
    // runUntil turns that loop meanwhile.
    std::thread caller([&] {
        auto connection = BusConnection::openAddress(PrivateBus::address(), RunLoop::current());
        // Lets the handler below run inside the blocking call, on this same thread, which is why
        // the heard counter needs no lock.
        connection->setServesWhileWaiting(true);
        std::size_t heard = 0;
        using deploytool::IDeployToolObserver;
        auto observerObject = connection->serve<IDeployToolObserver>(
            "/observer",
            bus::Handlers{[&](IDeployToolObserver::deployTool, const IncomingCall&,
                              const std::string&,
                              const plist::Dictionary&) -> IDeployToolObserver::deployTool::Reply {
                ++heard;
                return {};
            }});
        EXPECT_TRUE(connection->call<deploytool::IDeployTool::addObserver>(
            service, bus::ObjectPath{"/observer"}));
        // Copied as soon as the call returns: a replay sent after the reply would not be counted,
        // and the test would see fewer than 2.
        heardBeforeReturn = heard;
        done = true;
    });
    ASSERT_TRUE(runUntil([&] { return done.load(); }));
    caller.join();
    EXPECT_EQ(heardBeforeReturn, 2u);
}

TEST_F(DeployToolImplTest, ObserversAreBoundedPerConnectionPerUserAndInAll) {
    Heard heard;
    // Four objects each: the loop below tries indexes 0 to 2, and index 3 stays unused for the
    // check that a full service refuses a newcomer.
    auto a = client(heard, std::vector<bool>(4, false));
    auto b = client(heard, std::vector<bool>(4, false));
    auto c = client(heard, std::vector<bool>(4, false));
    // Three clients try three observers each, nine in all. With 2 per connection, each client gets
    // 2, so 6. The clients all run as this process's user, so 5 per user accepts 5. With 3 in all,
    // the first client takes every place.
    const struct {
        const char* name;
        DeployToolImpl::Limits limits;
        std::size_t accepted;
        const char* refusal;
    } cases[] = {
        {"per connection", {.observersPerConnection = 2}, 6, "for this connection"},
        {"per user", {.observersPerUser = 5}, 5, "for this user"},
        {"in all", {.observers = 3}, 3, "for anyone"},
    };
    for (const auto& c2 : cases) {
        SCOPED_TRACE(c2.name);
        // A new service for each case starts from no observers; service_ from the fixture has none
        // of these registrations.
        DeployToolImpl service(*connection_, &process_, {}, c2.limits);
        std::size_t accepted = 0;
        for (const auto* peer : {a.get(), b.get(), c.get()}) {
            for (int i = 0; i < 3; ++i) {
                const auto refused = service.addObserver(observer(*peer, i));
                if (!refused) {
                    ++accepted;
                    continue;
                }
                EXPECT_EQ(refused->name, kBusErrorLimitsExceeded);
                EXPECT_NE(refused->message.find(c2.refusal), std::string::npos) << refused->message;
            }
        }
        EXPECT_EQ(accepted, c2.accepted);
        EXPECT_EQ(service.observers().size(), c2.accepted);
        // A refused observer is not kept, and a place that frees up can be taken again.
        const auto last = service.observers().back();
        // The loop never tried index 3, so this is a new registration refused for want of room and
        // not a repeat. Client c is at its own bound in the first case, and the shared bounds are
        // used up in the other two.
        EXPECT_TRUE(service.addObserver(observer(*c, 3)).has_value());
        service.removeObserver(last);
        EXPECT_EQ(service.addObserver(last), std::nullopt);
    }
    releaseSignals();
}

TEST_F(DeployToolImplTest, BusArgumentsBeyondTheirBoundsAreRefused) {
    const auto rootObject = service_->publish();
    const RemoteReference service{connection_->uniqueName(), std::string(kDeployToolObjectPath)};
    std::vector<std::pair<std::string, std::string>> refusals;
    std::atomic<bool> done = false;
    std::thread caller([&] {
        auto connection = BusConnection::openAddress(PrivateBus::address(), RunLoop::current());
        using deploytool::IDeployTool;
        // The method is passed as an empty value so that its type M can be deduced; the type then
        // selects the call and supplies the name recorded. The list is filled on this thread and
        // read after join().
        const auto attempt = [&]<class M>(M, const auto&... arguments) {
            const auto result = connection->call<M>(service, arguments...);
            refusals.emplace_back(M::name,
                                  result.has_value() ? "accepted" : bus::errorName(result.error()));
        };
        // With the slash this path has 256 characters and is refused; the next has 255 and is
        // accepted, although the caller exports no object there. The pair pins the bound from both
        // sides.
        attempt(IDeployTool::addObserver{}, bus::ObjectPath{"/" + std::string(255, 'o')});
        attempt(IDeployTool::addObserver{}, bus::ObjectPath{"/" + std::string(254, 'o')});
        attempt(IDeployTool::isKextAllowed{}, std::string(256, 'k'));
        // One byte over 4096. A short form that is not accepted makes install return false, as
        // RefusedFormsChangeNothing shows, so an invalid-arguments error here comes from the size.
        attempt(IDeployTool::install{}, plist::Data{std::vector<std::uint8_t>(4097, 0)}, false,
                std::string("/Applications/Zentu.app"), std::int32_t{1});
        // The slash brings the length to exactly PATH_MAX, which leaves no room for the
        // terminating null that PATH_MAX includes.
        attempt(IDeployTool::removePath{}, "/" + std::string(PATH_MAX - 1, 'p'));
        done = true;
    });
    ASSERT_TRUE(runUntil([&] { return done.load(); }));
    caller.join();
    const std::string invalid(kBusErrorInvalidArgs);
    EXPECT_EQ(refusals,
              (std::vector<std::pair<std::string, std::string>>{{"addObserver", invalid},
                                                                {"addObserver", "accepted"},
                                                                {"isKextAllowed", invalid},
                                                                {"install", invalid},
                                                                {"removePath", invalid}}));
}

TEST_F(DeployToolImplTest, AClientThatLeavesTheBusLosesItsObservers) {
    Heard x, y;
    auto clientX = client(x, {false, false});
    auto clientY = client(y, {false});
    service_->addObserver(observer(*clientY, 0));
    service_->addObserver(observer(*clientX, 0));
    service_->addObserver(observer(*clientX, 1));
    // Ends the client's connection. No notification was posted, so no failed call can give the
    // departure away: the service has to learn of it from the bus, which takes turns of the loop.
    clientX.reset();
    ASSERT_TRUE(runUntil([&] { return service_->observers().size() == 1; }));
    EXPECT_EQ(service_->observers(), std::vector<RemoteReference>{observer(*clientY, 0)});
}

TEST_F(DeployToolImplTest, RefusedFormsChangeNothing) {
    // A known value to compare with afterwards: the refused installs name After.app, so a path
    // stored before the form was checked would show.
    process_.setMainBundlePath("/Applications/Before.app");
    const plist::Data bogus{std::vector<std::uint8_t>(32, 0x11)};
    EXPECT_FALSE(service_->install(bogus, false, "/Applications/After.app", 7));
    EXPECT_FALSE(service_->install(plist::Data{}, true, "/Applications/After.app", 7));
    EXPECT_FALSE(service_->uninstall(bogus, 7));
    // The outer optional tells whether the callback ran, the inner one whether it was given a
    // list. A refusal is a callback with nullopt, while makeAutorunList itself still returns true.
    std::optional<std::optional<std::set<std::string>>> autorun;
    EXPECT_TRUE(service_->makeAutorunList(bogus, [&](auto programs) { autorun = programs; }));
    ASSERT_TRUE(autorun.has_value());  // refused at once, nothing gathered
    EXPECT_EQ(*autorun, std::nullopt);
    EXPECT_EQ(process_.mainBundlePath(), "/Applications/Before.app");
    EXPECT_FALSE(process_.isBusy());
}

TEST(DeployToolImplKextTest, TheFirstEqualEntryDecides) {
    RunLoop::markMainThread();
    auto connection = BusConnection::openAddress(PrivateBus::address(), RunLoop::current());
    ASSERT_TRUE(connection);
    // ZentuMonitor is listed twice with opposite answers, so the result shows which entry counts:
    // the first, which says not allowed.
    const std::vector<std::pair<std::string, bool>> entries = {
        {"com.zentu.kext.ZentuMonitor", false},
        {"com.zentu.kext.ZentuNetMonitor", true},
        {"com.zentu.kext.ZentuMonitor", true},
    };
    int visited = 0;
    DTDeployProcess process;
    // Stands in for the policy database. The visitor asks for the end through stop, and the
    // enumeration has to look at it after each entry; visited counts the entries handed out.
    DeployToolImpl service(*connection, &process, [&](const DeployToolImpl::KextVisitor& visit) {
        for (const auto& [id, allowed] : entries) {
            bool stop = false;
            ++visited;
            visit(id, allowed, stop);
            if (stop) {
                return;
            }
        }
    });
    // Being listed is enough to be registered, even when the entry says not allowed. Ids are
    // compared with case, so the lowercase spelling matches nothing, and neither does an empty id.
    const struct {
        std::string id;
        bool registered;
        bool allowed;
    } cases[] = {
        {"com.zentu.kext.ZentuMonitor", true, false},
        {"com.zentu.kext.ZentuNetMonitor", true, true},
        {"com.zentu.kext.zentumonitor", false, false},
        {"", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(service.isKextRegistered(c.id), c.registered);
        EXPECT_EQ(service.isKextAllowed(c.id), c.allowed);
    }
    // The cases above have already counted entries. From zero, a match on the first entry must
    // stop the walk at 1; without the stop it would reach 3.
    visited = 0;
    service.isKextAllowed("com.zentu.kext.ZentuMonitor");
    EXPECT_EQ(visited, 1);

    // An absent policy database delivers no rows.
    DeployToolImpl withoutDatabase(*connection, &process,
                                   [](const DeployToolImpl::KextVisitor&) {});
    EXPECT_FALSE(withoutDatabase.isKextRegistered("com.zentu.kext.ZentuMonitor"));
    EXPECT_FALSE(withoutDatabase.isKextAllowed("com.zentu.kext.ZentuMonitor"));
    // This test has no fixture and so no TearDown to do it.
    releaseSignals();
}

}  // namespace
