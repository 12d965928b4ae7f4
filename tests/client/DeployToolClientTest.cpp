/*
 * Exercises the deploy tool client over a private bus against a fake service that runs on its own
 * thread. A call travels from the client to a handler in the fake, which first records it as text
 * and then answers with a canned result, so a test can check both what was sent and what came
 * back. Traffic also goes the other way: the fake calls observer and callback objects that the
 * client exports, and the test thread has to serve those. The suite shares one fake and one
 * service connection, while each test connects a new client.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <map>
#include <mutex>

#include "../platform/BusThread.h"
#include "../platform/PrivateBus.h"
#include "client/DeployToolClient.h"
#include "platform/bus/DeployToolBusInterface.h"
#include "platform/loop/RunLoop.h"

namespace {

using bus::Argument;

// The fake looks at the length alone: 32 bytes selects the filled autorun list, and the record
// shows this value as "form:32", so the content is not compared.
const plist::Data kForm{std::vector<std::uint8_t>(32, 0xab)};

// A stand-in for the service: records each call as text and answers with canned results.
// Its handlers run on the service thread; the test reads the record after its calls return.
class FakeService {
  public:
    // Returns a copy made under the lock, so the caller can compare it while the service thread
    // goes on recording.
    std::vector<std::string> calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    // Needed between tests because the fake outlives them; without it a test's record would begin
    // with the calls of the one before.
    void clear() {
        std::lock_guard lock(mutex_);
        calls_.clear();
    }

    // Sets the service up on the connection it is given: claims the name, then exports one object
    // with a handler for each method signature of the interface. Because the list comes from the
    // signatures, a method added to the interface gets a handler by itself and answers with an
    // empty result until answer() knows it. The exports are handed to the caller, which has to
    // hold them for as long as the object should be served.
    std::vector<BusConnection::Export> operator()(BusConnection& connection) {
        EXPECT_TRUE(connection.registerName(kDeployToolServiceName));
        // Kept for the calls that go back to the client, in notify() and in the deferred end of a
        // copy, so the connection must outlive the handlers.
        connection_ = &connection;
        std::vector<ExportedMethod> methods;
        for (const auto& entry : deploytool::IDeployTool::Methods::signatures()) {
            // The handler owns a copy of the name, since it runs long after this loop and must not
            // depend on the loop's entry.
            methods.push_back(
                {entry, [this, name = std::string(entry.name)](const IncomingCall& call) {
                     // Recorded before answering, so a call is already in the list when its reply
                     // reaches the test, even if that reply is an error.
                     record(name, call);
                     return answer(name, call);
                 }});
        }
        std::vector<BusConnection::Export> exports;
        exports.push_back(connection.exportObject(std::string(kDeployToolObjectPath),
                                                  std::string(kDeployToolInterface),
                                                  std::move(methods)));
        return exports;
    }

  private:
    // Turns a call into its name followed by its arguments, separated by spaces: install with a
    // 32-byte form, true, a path and 77 becomes "install form:32 true /Applications/Zentu4Mac.app
    // 77". An argument of a type not handled here would leave just its space.
    void record(const std::string& name, const IncomingCall& call) {
        std::string text = name;
        for (const auto& argument : call.arguments()) {
            text += " ";
            if (const auto* s = std::get_if<std::string>(&argument)) {
                text += *s;
            } else if (const auto* b = std::get_if<bool>(&argument)) {
                text += *b ? "true" : "false";
            } else if (const auto* i = std::get_if<std::int32_t>(&argument)) {
                text += std::to_string(*i);
            } else if (const auto* d = std::get_if<plist::Data>(&argument)) {
                text += "form:" + std::to_string(d->bytes.size());
            } else if (const auto* o = std::get_if<bus::ObjectPath>(&argument)) {
                text += o->path;
            }
        }
        // The text is built without the lock; it is held just for the append to the shared list.
        std::lock_guard lock(mutex_);
        calls_.push_back(text);
    }

    // Calls back into the client and expects the call to succeed. During addObserver the client is
    // still waiting for its own reply, so this works only if it serves incoming calls while it
    // waits.
    void notify(const RemoteReference& observer, const std::string& name,
                const plist::Dictionary& userInfo) {
        EXPECT_TRUE(connection_->call<deploytool::IDeployToolObserver::deployTool>(observer, name,
                                                                                   userInfo));
    }

    // Methods whose reply depends on the call, or that need a side effect or an error, are handled
    // first; the rest come from the table at the end. A name missing from the table, such as
    // setMainBundlePath or removeObserver, gets an empty list, meaning success without a value.
    MethodResult answer(const std::string& name, const IncomingCall& call) {
        if (name == "addObserver") {
            // As the service does: the current state reaches the observer before the reply.
            const auto observer = call.callerObject(call.argument<bus::ObjectPath>(0));
            for (const char* path :
                 {"/Users/u/.Trash/Zentu4Mac.app", "/Volumes/V/.Trashes/501/Zentu4Mac.app"}) {
                notify(observer, "DTApplicationAppearedInTrashNotification",
                       {{"XNTApplicationBundlePathKey", path}});
            }
            notify(observer, "DTDeployProcessWillRunNotification",
                   {{"DTDeployProcessTypeKey", 0}, {"DTDeployProcessPIDKey", 4242}});
            return std::vector<Argument>{};
        }
        if (name == "copyApplicationFromDMG") {
            // The copy ends later, from the service's loop.
            const auto proxy = call.callerObject(call.argument<bus::ObjectPath>(2));
            const std::string destination = call.argument<std::string>(1);
            // The proxy and the destination are captured by value because the handler has
            // returned, and its call object may be gone, when the loop runs this.
            RunLoop::current().perform([this, proxy, destination] {
                EXPECT_TRUE(connection_->call<deploytool::IDeployToolCallbackProxy::invoke>(
                    proxy, std::optional<Error>(Error::posix(EEXIST, destination))));
            });
            return std::vector<Argument>{};
        }
        if (name == "removePath") {
            return BusError{std::string(kBusErrorAccessDenied), "not an administrator"};
        }
        if (name == "makeAutorunList") {
            using List = std::optional<std::vector<std::string>>;
            // The list is deliberately out of order, b before a, while the client returns a sorted
            // set. Any form that is not 32 bytes long gets an empty optional, which the client
            // must report as no list and not as an empty one.
            return std::vector<Argument>{call.argument<plist::Data>(0).bytes.size() == 32
                                             ? List({"/usr/bin/b", "/usr/bin/a"})
                                             : List()};
        }
        // An empty optional, as for mainBundlePath, means that there is no value, which differs
        // from an empty string. The build date of deployedVersion is taken from parsing the same
        // version text the test expects, so the two compare equal once the client has rebuilt the
        // version from its fields.
        const std::map<std::string, std::vector<Argument>> results = {
            {"isBusy", {true}},
            {"install", {true}},
            {"uninstall", {false}},
            {"mainBundlePath", {std::optional<std::string>()}},
            {"deployedVersion",
             {std::optional<bus::VersionFields>(
                 {11, 1, 4, XNTVersion::versionWithString("11.1.4.201903120")->buildDate(), 0})}},
            {"postInstallCommand", {std::optional<std::string>("open -a Zentu4Mac")}},
            {"publicConfigDSocketPath", {std::optional<std::string>("/var/run/.com.zentu.public")}},
            {"adminConfigDSocketPath", {std::optional<std::string>("/var/run/.com.zentu.admin")}},
            {"isKextAllowed", {false}},
            {"isKextRegistered", {true}},
            {"systemDeployFilePath", {std::optional<std::string>("/Library/x/install.plist")}},
        };
        auto it = results.find(name);
        return it != results.end() ? it->second : std::vector<Argument>{};
    }

    // Guards calls_, which the service thread appends to and the test thread reads and clears.
    std::mutex mutex_;
    std::vector<std::string> calls_;
    // Not owned. It is set before the handlers are created, so they can read it without the mutex.
    BusConnection* connection_ = nullptr;
};

class DeployToolClientTest : public ::testing::Test {
  protected:
    // One service for the suite: its name is claimed once.
    static void SetUpTestSuite() {
        // The fake must exist first and keep its address: the service thread gets a reference to
        // it, and its mutex makes it impossible to copy.
        fake_ = new FakeService;
        service_ = new BusThread(std::ref(*fake_));
    }
    static void TearDownTestSuite() {
        // Reverse order of creation, because the service's handlers still point into the fake.
        delete service_;
        delete fake_;
    }
    // The record is cleared before the client connects, so it holds just the calls of the test
    // that follows.
    void SetUp() override {
        fake_->clear();
        Error error;
        client_ = DeployToolClient::connect(PrivateBus::address(), &error);
        ASSERT_TRUE(client_) << error.describe();
    }

    static FakeService* fake_;
    static BusThread* service_;
    std::unique_ptr<DeployToolClient> client_;
};

FakeService* DeployToolClientTest::fake_ = nullptr;
BusThread* DeployToolClientTest::service_ = nullptr;

TEST_F(DeployToolClientTest, OperationsCarryTheirArgumentsAndResults) {
    DeployToolClient& c = *client_;
    EXPECT_EQ(c.isBusy(), true);
    EXPECT_EQ(c.install(kForm, true, "/Applications/Zentu4Mac.app", 77), true);
    EXPECT_EQ(c.uninstall(kForm, 78), false);
    EXPECT_EQ(c.makeAutorunList(kForm), (std::set<std::string>{"/usr/bin/a", "/usr/bin/b"}));
    EXPECT_EQ(c.makeAutorunList(plist::Data{}), std::nullopt);
    EXPECT_EQ(c.mainBundlePath(), std::nullopt);
    EXPECT_TRUE(c.setMainBundlePath("/Applications/Other.app"));
    EXPECT_TRUE(c.setActiveUserHomeDirectory("/Users/u"));
    EXPECT_EQ(c.deployedVersion(), XNTVersion::versionWithString("11.1.4.201903120"));
    EXPECT_EQ(c.postInstallCommand(), "open -a Zentu4Mac");
    EXPECT_EQ(c.publicConfigDSocketPath(), "/var/run/.com.zentu.public");
    EXPECT_EQ(c.adminConfigDSocketPath(), "/var/run/.com.zentu.admin");
    EXPECT_EQ(c.isKextAllowed("com.zentu.kext"), false);
    EXPECT_EQ(c.isKextRegistered("com.zentu.kext"), true);
    EXPECT_TRUE(c.moveApplicationFromTrash("/Users/u/.Trash/Zentu4Mac.app", "/Applications"));
    EXPECT_EQ(c.systemDeployFilePath(), "/Library/x/install.plist");
    // One comparison covers the arguments and the order of the calls, including those that return
    // no value and would otherwise be seen merely to succeed.
    EXPECT_EQ(fake_->calls(),
              (std::vector<std::string>{
                  "isBusy",
                  "install form:32 true /Applications/Zentu4Mac.app 77",
                  "uninstall form:32 78",
                  "makeAutorunList form:32",
                  "makeAutorunList form:0",
                  "mainBundlePath",
                  "setMainBundlePath /Applications/Other.app",
                  "setActiveUserHomeDirectory /Users/u",
                  "deployedVersion",
                  "postInstallCommand",
                  "publicConfigDSocketPath",
                  "adminConfigDSocketPath",
                  "isKextAllowed com.zentu.kext",
                  "isKextRegistered com.zentu.kext",
                  "moveApplicationFromTrash /Users/u/.Trash/Zentu4Mac.app /Applications",
                  "systemDeployFilePath",
              }));
}

TEST_F(DeployToolClientTest, ObserverIsCalledWhileAddObserverWaits) {
    std::vector<std::pair<std::string, plist::Dictionary>> received;
    auto observer =
        client_->exportObserver([&](const std::string& name, const plist::Dictionary& userInfo) {
            received.emplace_back(name, userInfo);
        });
    EXPECT_TRUE(client_->addObserver(observer));
    // The fake sends its notifications before it replies, so all three have arrived once
    // addObserver returns and no further wait is needed. The assertion also protects the indexing
    // below.
    ASSERT_EQ(received.size(), 3u);
    EXPECT_EQ(received[0].first, "DTApplicationAppearedInTrashNotification");
    EXPECT_EQ(received[1].second, (plist::Dictionary{{"XNTApplicationBundlePathKey",
                                                      "/Volumes/V/.Trashes/501/Zentu4Mac.app"}}));
    EXPECT_EQ(received[2].second,
              (plist::Dictionary{{"DTDeployProcessTypeKey", 0}, {"DTDeployProcessPIDKey", 4242}}));
    EXPECT_TRUE(client_->removeObserver(observer));
    // Both calls must carry the path under which the client exported the observer, since the
    // service finds the object by it.
    EXPECT_EQ(fake_->calls(), (std::vector<std::string>{"addObserver " + observer.path(),
                                                        "removeObserver " + observer.path()}));
}

TEST_F(DeployToolClientTest, CallbackProxyRunsWhenTheServiceInvokesItLater) {
    // The outer optional tells whether the callback has run, the inner one whether it brought an
    // error; a copy that succeeded would leave a filled outer and an empty inner one.
    std::optional<std::optional<Error>> result;
    RunLoop& loop = RunLoop::current();
    auto proxy = client_->exportCallbackProxy([&](const std::optional<Error>& error) {
        result = error;
        loop.stop();
    });
    EXPECT_TRUE(
        client_->copyApplicationFromDMG("/Volumes/Zentu/Zentu4Mac.app", "/Applications", proxy));
    // A guard against hanging: the timer's second firing ends the wait.
    int firings = 0;
    auto guard = loop.addTimer(std::chrono::seconds(60), [&](Timer&) {
        if (++firings == 2) {
            loop.stop();
        }
    });
    loop.run();
    // The thread's loop outlives this test, and the timer's callback refers to local variables, so
    // the timer has to be stopped before they go.
    guard->invalidate();
    // If the guard ended the loop, result is still empty and the test fails here instead of
    // hanging.
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, Error::posix(EEXIST, "/Applications"));
}

TEST_F(DeployToolClientTest, FailedCallsAreErrors) {
    const auto refused = client_->removePath("/Applications/Zentu4Mac.app");
    ASSERT_FALSE(refused);
    EXPECT_EQ(bus::errorName(refused.error()), kBusErrorAccessDenied);
    EXPECT_EQ(bus::errorMessage(refused.error()), "not an administrator");
    // A connection that serves no deploy tool object.
    BusThread empty([](BusConnection&) { return std::vector<BusConnection::Export>{}; });
    // The address combines a connection that exists with an object path it does not export, so the
    // expected error is UnknownObject and not one about an unknown service. The call goes through
    // the raw connection because the client's own methods take no destination.
    RemoteReference nowhere{empty.uniqueName(), std::string(kDeployToolObjectPath)};
    const auto unanswered = client_->connection().call<deploytool::IDeployTool::isBusy>(nowhere);
    ASSERT_FALSE(unanswered.has_value());
    EXPECT_EQ(bus::errorName(unanswered.error()), "org.freedesktop.DBus.Error.UnknownObject");
}

// The objects a client exports answer Introspect with the interface files the package
// installs, as the service's own objects do (a peer that introspects sees one description).
TEST_F(DeployToolClientTest, ExportedObjectsDescribeTheirInterfaces) {
    const auto observer =
        client_->exportObserver([](const std::string&, const plist::Dictionary&) {});
    const auto proxy = client_->exportCallbackProxy([](const std::optional<Error>&) {});
    // A second connection, so that the client's objects are queried from outside, as another
    // process would see them.
    auto peer = BusConnection::openAddress(PrivateBus::address(), RunLoop::current());
    ASSERT_TRUE(peer);
    const struct {
        std::string path;
        std::string_view file;
    } cases[] = {
        {observer.path(), "com.zentu.pro.deploy.IDeployToolObserver.xml"},
        {proxy.path(), "com.zentu.pro.deploy.IDeployToolCallbackProxy.xml"},
    };
    // Introspect takes no arguments and returns one string, the XML description.
    const bus::MethodSpec introspect{"Introspect", {}, {bus::Kind::String}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // Asked from this thread's loop, which serves the client's objects meanwhile.
        std::optional<CallOutcome> outcome;
        auto pending = peer->callAsync({client_->connection().uniqueName(), c.path},
                                       "org.freedesktop.DBus.Introspectable", introspect, {},
                                       [&](CallOutcome o) { outcome = std::move(o); });
        ASSERT_TRUE(runUntil([&] { return outcome.has_value(); }));
        const auto* results = std::get_if<std::vector<Argument>>(&*outcome);
        // The outcome holds either results or an error; null here means that the call failed.
        ASSERT_NE(results, nullptr);
        const std::string answer = std::get<std::string>(results->at(0));
        std::ifstream in(std::string(ZT_INTERFACES_DIR) + "/" + std::string(c.file));
        const std::string file{std::istreambuf_iterator<char>(in), {}};
        // The file's interface element, within the object's whole answer.
        const auto begin = file.find(" <interface ");
        const auto end = file.find("</node>");
        // Also catches an interface file that could not be opened, since its text would then be
        // empty.
        ASSERT_NE(begin, std::string::npos) << file;
        // The text from the interface element up to the closing node tag must occur unchanged,
        // white space included. The answer may hold more around it, such as the standard
        // interfaces of the object, so the two are not compared whole.
        EXPECT_NE(answer.find(file.substr(begin, end - begin)), std::string::npos) << answer;
    }
}

}  // namespace
