/*
 * Runs BusConnection against a private bus, with the client on the test's own thread and the peer
 * on a BusThread with a loop of its own. The tests go from blocking calls and their errors to
 * asynchronous calls, deferred replies and an interface declared as types. Raw sd-bus messages
 * stand in for clients that do not follow the declared signatures. Handlers run on the peer's
 * thread, so what they write is read after a reply has come, under a mutex or through peer.sync.
 * Variables that a peer's handlers use are declared before the peer, so that they outlive it.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <any>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "BusThread.h"
#include "PrivateBus.h"
#include "platform/bus/BusConnection.h"
#include "platform/bus/BusInterfaceXml.h"
#include "platform/loop/NotificationCenter.h"
#include "platform/loop/RunLoop.h"

namespace {

using bus::Argument;
using bus::Kind;

constexpr const char* kPath = "/com/zentu/test";
constexpr const char* kInterface = "com.zentu.test.Echo";

// Parameters and results are the same list because the handler hands its arguments straight back.
const bus::MethodSpec kEcho{"echo",
                            {Kind::Dictionary, Kind::Value, Kind::OptionalError,
                             Kind::OptionalVersion, Kind::Bytes, Kind::Int32, Kind::Bool},
                            {Kind::Dictionary, Kind::Value, Kind::OptionalError,
                             Kind::OptionalVersion, Kind::Bytes, Kind::Int32, Kind::Bool}};
const bus::MethodSpec kWhoAmI{"whoAmI", {}, {Kind::String, Kind::Int32}};
const bus::MethodSpec kFail{"fail", {}, {}};
const bus::MethodSpec kThrow{"throwing", {}, {}};
const bus::MethodSpec kNote{"note", {Kind::String}, {}};
const bus::MethodSpec kRegister{"register", {Kind::Object}, {}};
// The third number is the largest size accepted, in characters or bytes: a path of 8 characters
// passes and one of 9 is refused. "free" has no bound.
const bus::MethodSpec kBounded{"bounded",
                               {{"path", Kind::String, 8},
                                {"form", Kind::Bytes, 4},
                                {"observer", Kind::Object, 6},
                                {"free", Kind::String}},
                               {}};

// Opens a client on the loop of the calling thread. A failure is recorded but does not stop the
// test, and the caller then gets a null pointer.
std::unique_ptr<BusConnection> connectHere() {
    Error error;
    auto connection = BusConnection::openAddress(PrivateBus::address(), RunLoop::current(), &error);
    EXPECT_TRUE(connection) << error.describe();
    return connection;
}

// Addresses the peer by its unique name, so tests need not claim a well-known name to be reached.
RemoteReference at(const BusThread& peer) {
    return RemoteReference{peer.uniqueName(), kPath};
}

// The peer's echo object: returns what it gets and remembers the thread it ran on.
struct EchoPeer {
    // Written on the peer's thread and read by the test after the call has returned.
    std::thread::id handlerThread;

    // The echo handler captures this, so the EchoPeer must outlive the BusThread that serves it.
    // Tests pass it with std::ref; a copy would leave handlerThread unset in the object they look
    // at.
    std::vector<BusConnection::Export> operator()(BusConnection& connection) {
        std::vector<BusConnection::Export> exports;
        exports.push_back(connection.exportObject(
            kPath, kInterface,
            {{kEcho,
              [this](const IncomingCall& call) -> MethodResult {
                  handlerThread = std::this_thread::get_id();
                  return call.arguments();
              }},
             {kWhoAmI,
              [](const IncomingCall& call) -> MethodResult {
                  // -1 stands for a caller whose uid could not be determined; it equals no uid the
                  // tests compare with.
                  return std::vector<Argument>{
                      call.sender(), static_cast<std::int32_t>(call.callerUid().value_or(-1))};
              }},
             {kFail,
              [](const IncomingCall&) -> MethodResult {
                  return BusError{std::string(kBusErrorAccessDenied), "not an administrator"};
              }},
             {kThrow,
              [](const IncomingCall&) -> MethodResult { throw std::runtime_error("boom"); }},
             {kBounded,
              [](const IncomingCall&) -> MethodResult { return std::vector<Argument>{}; }}}));
        return exports;
    }
};

// The peer sits on the private bus. If openSystem connected anywhere else, the peer's unique name
// would not lead to it, and the sender it reports would not match this connection's name.
TEST(BusConnection, SystemBusIsTheOneTheEnvironmentNames) {
    EchoPeer echo;
    BusThread peer(std::ref(echo));
    ASSERT_EQ(setenv("DBUS_SYSTEM_BUS_ADDRESS", PrivateBus::address().c_str(), 1), 0);
    Error error;
    auto system = BusConnection::openSystem(RunLoop::current(), &error);
    // Unset before the assertion, so that a failed open does not leave the variable behind for
    // later tests.
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    ASSERT_TRUE(system) << error.describe();
    const auto who = system->call(at(peer), kInterface, kWhoAmI, {});
    ASSERT_TRUE(who) << who.error().describe();
    EXPECT_EQ(std::get<std::string>(who->at(0)), system->uniqueName());
}

// The first connection holds the name for as long as the owner thread lives, so the second one
// must be told EEXIST. That refusal must not spoil the connection: it can still claim another
// name.
TEST(BusConnection, ClaimsANameThatNobodyHolds) {
    bool claimed = false;
    BusThread owner([&](BusConnection& connection) {
        claimed = connection.registerName("com.zentu.test.claim");
        return std::vector<BusConnection::Export>{};
    });
    EXPECT_TRUE(claimed);

    auto second = connectHere();
    Error error;
    EXPECT_FALSE(second->registerName("com.zentu.test.claim", &error));
    EXPECT_EQ(error.domain, NSPOSIXErrorDomain);
    EXPECT_EQ(error.code, EEXIST);
    EXPECT_TRUE(second->registerName("com.zentu.test.other"));
}

// One argument of every kind the deploy tool uses, values of every property-list kind.
std::vector<Argument> echoArguments() {
    // The order of the arguments below must follow kEcho's parameter list, since the call is
    // checked against those kinds.
    plist::Dictionary userInfo;
    userInfo.emplace("DTDeployProcessTypeKey", 0);
    // The largest 64-bit unsigned number; passing it through a signed type would turn it into -1.
    userInfo.emplace("big", std::uint64_t{18446744073709551615u});
    userInfo.emplace("flag", true);
    // A list of mixed kinds: a real, a string, data and an empty dictionary must each come back as
    // the kind they were.
    plist::Array list;
    list.emplace_back(1.5);
    list.emplace_back("s");
    // The leading zero byte shows that data travels by length and is not cut off as a C string
    // would be.
    list.emplace_back(plist::Data{{0, 7}});
    list.emplace_back(plist::Dictionary{});
    userInfo.emplace("list", std::move(list));
    Error error = Error::posix(13, "/Library/LaunchDaemons/com.zentu.pro.deploy.plist");
    // The half second would be lost if dates were sent as whole seconds.
    error.userInfo.emplace("when", plist::Date{1552348800.5});

    std::vector<Argument> arguments;
    arguments.emplace_back(std::move(userInfo));
    arguments.emplace_back(plist::Value(plist::Array{}));
    arguments.emplace_back(std::optional<Error>(std::move(error)));
    // The gap in the fourth field must come back as absent, not as zero.
    arguments.emplace_back(std::optional<bus::VersionFields>({11, 1, 4, std::nullopt, 201903120}));
    arguments.emplace_back(plist::Data{{1, 2, 3}});
    arguments.emplace_back(std::int32_t{-1});
    arguments.emplace_back(false);
    return arguments;
}

TEST(BusConnection, IncomingCallRunsOnTheLoopThreadAndValuesRoundTrip) {
    EchoPeer echo;
    BusThread peer(std::ref(echo));
    std::thread::id peerThread;
    // sync runs the function on the peer's thread, which is how the test learns that thread's id.
    peer.sync([&](BusConnection&) { peerThread = std::this_thread::get_id(); });

    const std::vector<Argument> arguments = echoArguments();
    auto client = connectHere();
    const auto results = client->call(at(peer), kInterface, kEcho, arguments);
    EXPECT_TRUE(results == arguments);
    EXPECT_EQ(echo.handlerThread, peerThread);

    const auto who = client->call(at(peer), kInterface, kWhoAmI, {});
    ASSERT_TRUE(who) << who.error().describe();
    // The sender is what the bus reports, so it must be this client's unique name.
    EXPECT_EQ(std::get<std::string>(who->at(0)), client->uniqueName());
    // Client and peer live in the same process, so the uid the peer sees must be the test's own
    // effective uid.
    EXPECT_EQ(std::get<std::int32_t>(who->at(1)), static_cast<std::int32_t>(geteuid()));
}

// Raw calls as a misbehaving client would make them.
struct BadCall {
    const char* name;
    const char* member;
    // Appends the arguments to a fresh message and returns sd-bus's result, negative if appending
    // failed.
    std::function<int(sd_bus_message*)> fill;
    std::string_view expectedError;
};

// Each case sends a message that the typed client would not produce or that ends in an error.
// After it, an ordinary whoAmI call shows that the peer's loop and connection came through.
TEST(BusConnection, BadCallsGetErrorRepliesAndTheServiceGoesOn) {
    EchoPeer echo;
    BusThread peer(std::ref(echo));
    auto client = connectHere();
    const std::vector<BadCall> cases = {
        {"no arguments", "echo", [](sd_bus_message*) { return 0; }, kBusErrorInvalidArgs},
        {"wrong types", "whoAmI",
         [](sd_bus_message* m) { return sd_bus_message_append(m, "s", "x"); },
         kBusErrorInvalidArgs},
        {"unmapped value inside the dictionary", "echo",
         [](sd_bus_message* m) {
             // The signature is exactly what echo expects, so the refusal has to come from
             // decoding the values. The dictionary has one entry, "k", holding an unsigned 32-bit
             // number, which has no property-list counterpart. The variant after it holds a
             // boolean; then come three empty arrays, the integer 0 and false.
             return sd_bus_message_append(m, "a{sv}vaa(sxa{sv})a(tttadt)ayib", 1, "k", "u", 1u, "b",
                                          1, 0, 0, 0, 0, 0);
         },
         kBusErrorInvalidArgs},
        {"unknown method", "nothing", [](sd_bus_message*) { return 0; },
         SD_BUS_ERROR_UNKNOWN_METHOD},
        {"error reply", "fail", [](sd_bus_message*) { return 0; }, kBusErrorAccessDenied},
        {"handler throws", "throwing", [](sd_bus_message*) { return 0; }, kBusErrorFailed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sd_bus_message* m = nullptr;
        // Built on the client's own sd-bus handle, which goes around the checks that
        // BusConnection::call makes against a MethodSpec.
        ASSERT_GE(sd_bus_message_new_method_call(client->bus(), &m, peer.uniqueName().c_str(),
                                                 kPath, kInterface, c.member),
                  0);
        ASSERT_GE(c.fill(m), 0);
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_message* reply = nullptr;
        // A time-out of 0 means the library's default. An error reply makes the call return a
        // negative number and fills in error.
        EXPECT_LT(sd_bus_call(client->bus(), m, 0, &error, &reply), 0);
        // The expected name is a string_view, which need not be terminated, hence the copy before
        // the C string comparison.
        EXPECT_STREQ(error.name, std::string(c.expectedError).c_str());
        sd_bus_error_free(&error);
        // reply is still null after a failed call; unreferencing null does nothing.
        sd_bus_message_unref(reply);
        sd_bus_message_unref(m);
        // Still serving.
        const auto who = client->call(at(peer), kInterface, kWhoAmI, {});
        ASSERT_TRUE(who) << who.error().describe();
        EXPECT_EQ(who->size(), 2u);
    }
}

TEST(BusConnection, ACallerIsServedWhileItsOwnCallWaits) {
    // The peer, inside the caller's "register" call, calls back an object the caller exported.
    BusThread peer([](BusConnection& connection) {
        std::vector<BusConnection::Export> exports;
        exports.push_back(connection.exportObject(
            kPath, kInterface,
            {{kRegister, [&connection](const IncomingCall& call) -> MethodResult {
                  // The path arrives as an argument, and callerObject joins it with the caller's
                  // bus name. The call blocks the peer's thread until the client has answered the
                  // note.
                  EXPECT_TRUE(connection.call(call.callerObject(call.argument<bus::ObjectPath>(0)),
                                              kInterface, kNote, {std::string("hello")}));
                  // The second note shows that the client goes on serving until its own reply
                  // arrives, not just for one call.
                  EXPECT_TRUE(connection.call(call.callerObject(call.argument<bus::ObjectPath>(0)),
                                              kInterface, kNote, {std::string("again")}));
                  return std::vector<Argument>{};
              }}}));
        return exports;
    });
    auto client = connectHere();
    // Without this both sides would wait for each other: the client for the reply to "register",
    // the peer, inside that very call, for the reply to "note".
    client->setServesWhileWaiting(true);
    std::vector<std::string> notes;
    auto observer = client->exportObject("/observer/1", kInterface,
                                         {{kNote, [&](const IncomingCall& call) -> MethodResult {
                                               notes.push_back(call.argument<std::string>(0));
                                               return std::vector<Argument>{};
                                           }}});
    EXPECT_TRUE(client->call(at(peer), kInterface, kRegister, {bus::ObjectPath{"/observer/1"}}));
    // No lock is needed: the notes are added by the client's loop thread while it waits inside
    // call().
    EXPECT_EQ(notes, (std::vector<std::string>{"hello", "again"}));
}

TEST(BusConnection, CallsThatCannotCompleteAreErrors) {
    auto client = connectHere();
    std::string goneName;
    {
        EchoPeer echo;
        BusThread gone(std::ref(echo));
        // The name outlives its peer. A bus does not hand out a unique name twice, so it stays
        // well formed but belongs to nobody.
        goneName = gone.uniqueName();
    }
    EchoPeer echo;
    BusThread peer(std::ref(echo));
    // Names the peer's real method but declares one boolean, where the peer answers a string and
    // an integer. The call itself succeeds on the bus, and the mismatch is found when the results
    // are read.
    const bus::MethodSpec wrongResults{"whoAmI", {}, {Kind::Bool}};
    struct Case {
        const char* name;
        RemoteReference target;
        const bus::MethodSpec* entry;
    };
    for (const Case& c : {Case{"peer gone", {goneName, kPath}, &kWhoAmI},
                          Case{"no such object", {peer.uniqueName(), "/nothing"}, &kWhoAmI},
                          Case{"error reply", at(peer), &kFail},
                          Case{"results of other kinds", at(peer), &wrongResults}}) {
        SCOPED_TRACE(c.name);
        const auto results = client->call(c.target, kInterface, *c.entry, {});
        ASSERT_FALSE(results);
        // A vanished peer, a missing object, an error reply and unusable results all reach the
        // caller in the same form: a call error that carries a bus error name.
        EXPECT_TRUE(bus::isCallError(results.error())) << results.error().describe();
        EXPECT_FALSE(bus::errorName(results.error()).empty());
    }
    const auto refused = client->call(at(peer), kInterface, kFail, {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(bus::errorName(refused.error()), kBusErrorAccessDenied);
    EXPECT_EQ(bus::errorMessage(refused.error()), "not an administrator");
    // The bus name for a denied access also becomes a POSIX code, so callers may test either.
    EXPECT_EQ(refused.error().code, EACCES);
}

TEST(BusConnection, AClientLeavingTheBusIsAnnounced) {
    // Set while the peer is being set up and used below as the sender to observe, so deaths seen
    // by other connections are left out.
    const BusConnection* service = nullptr;
    BusThread peer([&](BusConnection& connection) {
        service = &connection;
        return std::vector<BusConnection::Export>{};
    });
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> died;
    auto subscription = NotificationCenter::defaultCenter().addObserver(
        NSConnectionDidDieNotification, service, [&](const Notification& n) {
            // The notification is posted on the peer's thread while the test waits on its own, so
            // the list needs the mutex.
            std::lock_guard lock(mutex);
            died.push_back(std::any_cast<std::string>(n.item));
            changed.notify_all();
        });
    auto client = connectHere();
    const std::string name = client->uniqueName();
    // Destroying the connection takes its unique name off the bus, and the peer learns of that
    // from the bus.
    client.reset();

    // The wait tests its condition before it sleeps, so an announcement that came before this line
    // is not missed.
    std::unique_lock lock(mutex);
    // A guard against hanging, not a measured time.
    changed.wait_for(lock, std::chrono::seconds(60),
                     [&] { return std::find(died.begin(), died.end(), name) != died.end(); });
    EXPECT_NE(std::find(died.begin(), died.end(), name), died.end());
}

// The connection's own end (its socket shut, as when the bus goes away) is told once, on the
// loop, by this connection and no other.
TEST(BusConnection, LosingTheBusIsAnnounced) {
    RunLoop& loop = RunLoop::current();
    auto connection = connectHere();
    auto bystander = connectHere();
    std::vector<const void*> lost;
    // A null sender observes every connection, so a notification from the bystander would be
    // caught as well.
    auto subscription = NotificationCenter::defaultCenter().addObserver(
        BusConnectionDidDisconnectNotification, nullptr,
        [&](const Notification& n) { lost.push_back(n.object); });
    // Shutting the socket down makes this one connection see its end while the bus itself goes on,
    // which the bystander needs.
    ASSERT_EQ(::shutdown(sd_bus_get_fd(connection->bus()), SHUT_RDWR), 0);
    // The loop has no end of its own, so a timer looks every 5 milliseconds whether the loss has
    // been told, then stops the loop.
    const auto stop = loop.addTimer(std::chrono::milliseconds(5), [&](Timer& timer) {
        if (!lost.empty()) {
            timer.invalidate();
            loop.stop();
        }
    });
    loop.run();
    // Comparing the whole list checks three things at once: the loss was told, it was told a
    // single time, and the sender was the connection that lost its socket.
    EXPECT_EQ(lost, std::vector<const void*>{connection.get()});
    // A real round trip: the bystander asks the bus who owns the bus's own name, so it must still
    // be connected.
    EXPECT_TRUE(bystander->nameOwner("org.freedesktop.DBus").size() > 0);
}

TEST(BusConnection, AsynchronousCallsAnswerLaterOnTheLoopThread) {
    EchoPeer echo;
    BusThread peer(std::ref(echo));
    std::string goneName;
    {
        EchoPeer other;
        BusThread gone(std::ref(other));
        goneName = gone.uniqueName();
    }
    auto client = connectHere();
    const bus::MethodSpec wrongResults{"whoAmI", {}, {Kind::Bool}};
    struct Case {
        const char* name;
        RemoteReference target;
        const bus::MethodSpec* method;
        std::vector<Argument> arguments;
        std::string_view error;  // empty: results expected
    };
    const std::vector<Case> cases = {
        {"results", at(peer), &kEcho, echoArguments(), ""},
        {"error reply", at(peer), &kFail, {}, kBusErrorAccessDenied},
        {"results of other kinds", at(peer), &wrongResults, {}, kBusErrorInvalidArgs},
        {"callee gone",
         {goneName, kPath},
         &kWhoAmI,
         {},
         "org.freedesktop.DBus.Error.ServiceUnknown"},
    };
    // An empty optional means not answered yet, which tells a missing answer from an answer that
    // is an error.
    std::vector<std::optional<CallOutcome>> outcomes(cases.size());
    std::vector<std::thread::id> threads(cases.size());
    // Keeps the handles until the end. Dropping one forgets its call, as the last part of this
    // test shows.
    std::vector<BusConnection::PendingCall> pending;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // The callback captures i by value because it runs after the loop variable is gone.
        pending.push_back(client->callAsync(cases[i].target, kInterface, *cases[i].method,
                                            cases[i].arguments, [&, i](CallOutcome outcome) {
                                                threads[i] = std::this_thread::get_id();
                                                outcomes[i] = std::move(outcome);
                                            }));
        ASSERT_TRUE(pending.back());
    }
    // Nothing is answered before the loop runs.
    for (const auto& outcome : outcomes) {
        EXPECT_FALSE(outcome.has_value());
    }
    // Replies are handled by this thread's loop, so it must be run here; merely waiting would
    // never bring an answer.
    ASSERT_TRUE(runUntil([&] {
        return std::ranges::all_of(outcomes, [](const auto& o) { return o.has_value(); });
    }));
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(threads[i], std::this_thread::get_id());
        if (cases[i].error.empty()) {
            // An outcome is either the results or a BusError. The pointer form of get gives null
            // for the wrong one, so the test fails with a message and does not throw.
            const auto* results = std::get_if<std::vector<Argument>>(&*outcomes[i]);
            ASSERT_NE(results, nullptr);
            EXPECT_TRUE(*results == cases[i].arguments);
        } else {
            const auto* error = std::get_if<BusError>(&*outcomes[i]);
            ASSERT_NE(error, nullptr);
            EXPECT_EQ(error->name, cases[i].error) << error->message;
        }
    }

    // A call that cannot be made is refused at once; a forgotten call is never answered.
    BusError error;
    // An empty destination cannot be addressed, so the handle is empty and the reason is in error
    // at once, without a turn of the loop.
    EXPECT_FALSE(client->callAsync({"", kPath}, kInterface, kWhoAmI, {}, {}, &error));
    EXPECT_EQ(error.name, kBusErrorInvalidArgs);
    // note takes a string and gets no arguments, so the call fails the check against its
    // MethodSpec and is refused here.
    EXPECT_FALSE(client->callAsync(at(peer), kInterface, kNote, {}, {}, &error));
    bool forgottenAnswered = false;
    bool laterAnswered = false;
    {
        // The handle ends with this block, before the loop has run again, so its reply arrives
        // when nobody is waiting for it.
        auto forgotten = client->callAsync(at(peer), kInterface, kWhoAmI, {},
                                           [&](CallOutcome) { forgottenAnswered = true; });
        ASSERT_TRUE(forgotten);
    }
    auto later = client->callAsync(at(peer), kInterface, kWhoAmI, {},
                                   [&](CallOutcome) { laterAnswered = true; });
    // Replies come in order: once the later one is in, the forgotten one's has come too.
    ASSERT_TRUE(runUntil([&] { return laterAnswered; }));
    EXPECT_FALSE(forgottenAnswered);
}

TEST(BusConnection, AnAsynchronousCallWaitsAsLongAsTheBusDoes) {
    auto client = connectHere();
    // A library time-out would be this short; none may apply to an asynchronous call.
    ASSERT_GE(sd_bus_set_method_call_timeout(client->bus(), 1000), 0);
    SilentPeer silent;
    std::optional<CallOutcome> outcome;
    auto pending = client->callAsync(RemoteReference{silent.uniqueName(), kPath}, kInterface,
                                     kWhoAmI, {}, [&](CallOutcome o) { outcome = std::move(o); });
    ASSERT_TRUE(pending);
    // The result is not needed here: running into the limit is the expected course, and the next
    // line checks that no outcome has come.
    runUntil([&] { return outcome.has_value(); }, std::chrono::milliseconds(200));
    EXPECT_FALSE(outcome.has_value());
    // The bus answers for a callee that leaves without replying.
    silent.close();
    // The outcome now comes from the bus daemon, which answers NoReply for a callee that
    // disconnects with a call still open.
    ASSERT_TRUE(runUntil([&] { return outcome.has_value(); }));
    const auto* error = std::get_if<BusError>(&*outcome);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->name, "org.freedesktop.DBus.Error.NoReply") << error->message;
}

// The introspection an exported object answers, as a client nobody in the project wrote
// would ask for it.
std::string introspect(BusConnection& client, const std::string& name, const char* path) {
    // Whatever goes wrong, the function returns an empty string, and the caller's search in the
    // text then fails.
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    std::string xml;
    const char* text = nullptr;
    if (sd_bus_call_method(client.bus(), name.c_str(), path, "org.freedesktop.DBus.Introspectable",
                           "Introspect", &error, &reply, "") >= 0 &&
        sd_bus_message_read(reply, "s", &text) > 0) {
        // text points into the reply, so it must be copied before the reply is released.
        xml = text;
    }
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    return xml;
}

TEST(BusConnection, ExportedObjectsDescribeTheirTable) {
    EchoPeer echo;
    BusThread peer(std::ref(echo));
    auto client = connectHere();
    const std::string xml = introspect(*client, peer.uniqueName(), kPath);
    // rfind with position 0 looks at the beginning of the text alone, so this is a prefix test.
    EXPECT_EQ(xml.rfind("<!DOCTYPE node PUBLIC", 0), 0u) << xml;
    // The pieces span several lines with their indentation, so order and nesting are checked too.
    // A method without arguments is a single closed element, arguments of kEcho carry no name
    // attribute because its table gives none, and those of kBounded do.
    for (const char* part : {
             "<interface name=\"org.freedesktop.DBus.Peer\">",
             "<interface name=\"org.freedesktop.DBus.Introspectable\">",
             " <interface name=\"com.zentu.test.Echo\">\n"
             "  <method name=\"echo\">\n"
             "   <arg type=\"a{sv}\" direction=\"in\"/>\n",
             "  <method name=\"whoAmI\">\n"
             "   <arg type=\"s\" direction=\"out\"/>\n"
             "   <arg type=\"i\" direction=\"out\"/>\n"
             "  </method>\n",
             "  <method name=\"fail\"/>\n",
             "   <arg name=\"path\" type=\"s\" direction=\"in\"/>\n"
             "   <arg name=\"form\" type=\"ay\" direction=\"in\"/>\n",
         }) {
        EXPECT_NE(xml.find(part), std::string::npos) << part << "\nin\n" << xml;
    }
    // Other paths are the library's: it lists the object as a child of its parent.
    EXPECT_NE(introspect(*client, peer.uniqueName(), "/com/zentu").find("<node name=\"test\"/>"),
              std::string::npos);
}

TEST(BusConnection, ArgumentsOverTheirBoundAreRefused) {
    EchoPeer echo;
    BusThread peer(std::ref(echo));
    auto client = connectHere();
    // Each call also sends 100000 characters for "free", so the accepted call below shows that an
    // argument without a bound is left alone.
    const auto call = [&](std::string path, std::size_t form, std::string object) {
        return client->call(at(peer), kInterface, kBounded,
                            {std::move(path), plist::Data{std::vector<std::uint8_t>(form, 1)},
                             bus::ObjectPath{std::move(object)}, std::string(100000, 'x')});
    };
    // Exactly at the bounds: 8 characters of path, 4 bytes of form and 6 characters of observer
    // are still accepted.
    EXPECT_TRUE(call("/1234567", 4, "/a/b/c"));
    // In each case one argument is a single unit too long and the others fit: 9 characters against
    // 8, 5 bytes against 4, 7 characters against 6. The message can therefore be checked for the
    // name of the argument at fault.
    const struct {
        const char* name;
        std::string path;
        std::size_t form;
        std::string object;
    } cases[] = {
        {"path", "/12345678", 4, "/a/b/c"},
        {"form", "/", 5, "/a"},
        {"observer", "/", 0, "/a/b/cd"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto refused = call(c.path, c.form, c.object);
        ASSERT_FALSE(refused) << "accepted";
        EXPECT_EQ(bus::errorName(refused.error()), kBusErrorInvalidArgs);
        const std::string message = bus::errorMessage(refused.error());
        EXPECT_NE(message.find(std::string(c.name) + " is "), std::string::npos) << message;
    }
}

}  // namespace

namespace {

// A handler that keeps its call and answers it later: the callee serves other calls
// meanwhile, the reply comes when sent, and a dropped one answers Failed.
TEST(BusConnection, DeferredRepliesAnswerLaterWhileOtherCallsAreServed) {
    const bus::MethodSpec later{"later", {Kind::String}, {Kind::String}};
    // Touched solely on the peer's thread, by the handler or through sync, so it needs no lock.
    std::vector<CallReply> held;
    BusThread peer([&](BusConnection& connection) {
        std::vector<BusConnection::Export> exports;
        exports.push_back(connection.exportObject(
            kPath, kInterface,
            {{later,
              [&](const IncomingCall& call) -> MethodResult {
                  // defer takes the reply out of the handler's hands, and the DeferredReply
                  // returned below says that no answer goes out now.
                  held.push_back(call.defer());
                  return DeferredReply{};
              }},
             {kWhoAmI, [](const IncomingCall& call) -> MethodResult {
                  return std::vector<Argument>{call.sender(), std::int32_t{0}};
              }}}));
        return exports;
    });
    auto client = connectHere();
    std::vector<std::optional<CallOutcome>> outcomes(3);
    std::vector<BusConnection::PendingCall> pending;
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        pending.push_back(client->callAsync(
            at(peer), kInterface, later, {std::to_string(i)},
            [&outcomes, i](CallOutcome outcome) { outcomes[i] = std::move(outcome); }));
    }
    // The test's loop has to run while it waits. The count is read on the peer's thread, where the
    // handler adds to the list.
    ASSERT_TRUE(runUntil([&] {
        std::size_t count = 0;
        peer.sync([&](BusConnection&) { count = held.size(); });
        return count == outcomes.size();
    }));
    // Three calls wait for their answers; the callee still serves everyone.
    const auto who = client->call(at(peer), kInterface, kWhoAmI, {});
    ASSERT_TRUE(who) << who.error().describe();
    EXPECT_EQ(who->size(), 2u);
    // The whoAmI reply has overtaken three older calls, so a held call does not block those behind
    // it.
    EXPECT_TRUE(std::ranges::none_of(outcomes, [](const auto& o) { return o.has_value(); }));
    peer.sync([&](BusConnection&) {
        // Messages from one connection arrive in the order they were sent, so held[0] belongs to
        // outcomes[0] and so on.
        held[0].send(std::vector<Argument>{std::string("first")});
        EXPECT_FALSE(held[0]);  // answered: a second answer goes nowhere
        held[0].send(std::vector<Argument>{std::string("twice")});
        held[1].fail(BusError{std::string(kBusErrorAccessDenied), "no"});
        // Destroys the third reply unsent. Its caller is not left waiting but gets Failed, as
        // checked below.
        held.pop_back();  // dropped unanswered
    });
    ASSERT_TRUE(runUntil([&] {
        return std::ranges::all_of(outcomes, [](const auto& o) { return o.has_value(); });
    }));
    ASSERT_TRUE(std::holds_alternative<std::vector<Argument>>(*outcomes[0]));
    // "first" and not "twice" shows that the second send was dropped.
    EXPECT_EQ(std::get<std::string>(std::get<std::vector<Argument>>(*outcomes[0]).at(0)), "first");
    EXPECT_EQ(std::get<BusError>(*outcomes[1]).name, kBusErrorAccessDenied);
    EXPECT_EQ(std::get<BusError>(*outcomes[2]).name, kBusErrorFailed);
    // Releases the two answered replies on the thread of the connection they came from, while that
    // thread still runs.
    peer.sync([&](BusConnection&) { held.clear(); });
}

}  // namespace

namespace {

// An interface declared as types: served by one handler per method, called by type.
struct Counter {
    static constexpr std::string_view name = "com.zentu.test.Counter";
    // The method's name, inputs and outputs are part of its type; a method declared without
    // outputs, like refuse, gets an empty Out.
    template <bus::Name N, class A, class R = bus::Out<>>
    using Method = bus::Method<Counter, N, A, R>;

    using add =
        Method<"add", bus::In<bus::Arg<"by", std::uint32_t>, bus::Arg<"note", std::string, 8>>,
               bus::Out<bus::Arg<"total", std::uint32_t>>>;
    using who = Method<"who", bus::In<>,
                       bus::Out<bus::Arg<"name", std::string>, bus::Arg<"uid", std::int32_t>>>;
    using refuse = Method<"refuse", bus::In<>>;
    using later = Method<"later", bus::In<bus::Arg<"text", std::string>>,
                         bus::Out<bus::Arg<"echo", std::string>>>;
    using Methods = bus::Methods<add, who, refuse, later>;
};

TEST(BusConnection, TypedInterfacesAreServedAndCalledByTheirMethods) {
    std::uint32_t total = 0;
    std::vector<std::string> notes;
    BusThread peer([&](BusConnection& connection) {
        std::vector<BusConnection::Export> exports;
        // Each handler is matched to its method by the type of its first parameter, so their order
        // here does not matter. The declared inputs follow the call as ordinary parameters.
        exports.push_back(connection.serve<Counter>(
            kPath,
            bus::Handlers{
                [&](Counter::add, const IncomingCall&, std::uint32_t by, const std::string& note) {
                    notes.push_back(note);
                    return total += by;
                },
                [](Counter::who, const IncomingCall& call) {
                    // Two declared outputs are returned as a tuple, in the order of the
                    // declaration; a single one, as in add, is returned bare.
                    return std::tuple(call.sender(), std::int32_t{7});
                },
                [](Counter::refuse, const IncomingCall&) -> Counter::refuse::Reply {
                    // The return type is spelled out because the lambda returns just an error;
                    // Reply is the type that holds either that or the results.
                    return BusError{std::string(kBusErrorAccessDenied), "never"};
                },
                [](Counter::later, const IncomingCall& call, const std::string& text) {
                    // Shared, so that the reply lives on in the closure after the handler has
                    // returned.
                    auto reply = std::make_shared<bus::LaterReply<Counter::later>>(call);
                    // Runs in a later turn of the peer's loop. text is captured by value, since
                    // the argument it refers to belongs to the call being handled.
                    RunLoop::current().perform([reply, text] { reply->send(text + "!"); });
                    return DeferredReply{};
                },
            }));
        return exports;
    });
    auto client = connectHere();
    const RemoteReference target = at(peer);

    EXPECT_EQ(client->call<Counter::add>(target, 5u, "first"), 5u);
    // 5 + 4000000000 = 4000000005 fits 32 unsigned bits, whose largest value is 4294967295, but
    // lies above the signed maximum of 2147483647. Handling it as signed on the way would show.
    EXPECT_EQ(client->call<Counter::add>(target, std::uint32_t{4000000000u}, "second"),
              4000000005u);
    const auto who = client->call<Counter::who>(target);
    ASSERT_TRUE(who) << who.error().describe();
    EXPECT_EQ(*who, std::tuple(client->uniqueName(), std::int32_t{7}));
    const auto refused = client->call<Counter::refuse>(target);
    ASSERT_FALSE(refused);
    EXPECT_EQ(bus::errorName(refused.error()), kBusErrorAccessDenied);
    EXPECT_EQ(client->call<Counter::later>(target, "soon"), std::string("soon!"));

    // The declared bound holds for typed calls too, and so does the declared type: a signed
    // number where the interface says unsigned is refused as any wrong signature is.
    const auto long_ = client->call<Counter::add>(target, 1u, "123456789");
    ASSERT_FALSE(long_);
    EXPECT_EQ(bus::errorName(long_.error()), kBusErrorInvalidArgs);
    // Has the same method name, but its first argument is signed, so the message's signature
    // differs from the declared one even though the value 1 would fit both.
    const bus::MethodSpec signedAdd{"add", {Kind::Int32, Kind::String}, {Kind::UInt32}};
    const auto wrongType =
        client->call(target, Counter::name, signedAdd, {std::int32_t{1}, std::string("x")});
    ASSERT_FALSE(wrongType);
    EXPECT_EQ(bus::errorName(wrongType.error()), kBusErrorInvalidArgs);
    // The state is read on the peer's thread. Total and notes hold just the two good calls, so the
    // over-long note and the signed number were refused before the handler ran.
    peer.sync([&](BusConnection&) {
        EXPECT_EQ(total, 4000000005u);
        EXPECT_EQ(notes, (std::vector<std::string>{"first", "second"}));
    });

    // Introspection names every argument with its type, from the same declaration.
    const std::string xml = introspect(*client, peer.uniqueName(), kPath);
    // The block generated from the type must appear word for word in what the object answers on
    // the bus.
    EXPECT_NE(xml.find(bus::introspectionInterface<Counter>()), std::string::npos) << xml;
    EXPECT_NE(xml.find("   <arg name=\"by\" type=\"u\" direction=\"in\"/>\n"
                       "   <arg name=\"note\" type=\"s\" direction=\"in\"/>\n"
                       "   <arg name=\"total\" type=\"u\" direction=\"out\"/>\n"),
              std::string::npos)
        << xml;
}

}  // namespace
