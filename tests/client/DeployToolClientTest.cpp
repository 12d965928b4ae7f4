#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <mutex>

#include "../platform/BusThread.h"
#include "../platform/PrivateBus.h"
#include "client/DeployToolClient.h"
#include "platform/bus/DeployToolBusInterface.h"
#include "platform/bus/RemoteCallError.h"
#include "platform/loop/RunLoop.h"

namespace {

using bus::Argument;

const plist::Data kForm{std::vector<std::uint8_t>(32, 0xab)};

// A stand-in for the service: records each call as text and answers with canned results.
// Its handlers run on the service thread; the test reads the record after its calls return.
class FakeService {
  public:
    std::vector<std::string> calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        calls_.clear();
    }

    std::vector<BusConnection::Export> operator()(BusConnection& connection) {
        EXPECT_TRUE(connection.registerName(kDeployToolServiceName));
        connection_ = &connection;
        std::vector<ExportedMethod> methods;
        for (const auto& entry : deploytool::methods()) {
            methods.push_back(
                {entry, [this, name = std::string(entry.name)](const IncomingCall& call) {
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
        std::lock_guard lock(mutex_);
        calls_.push_back(text);
    }

    void notify(const RemoteReference& observer, const std::string& name,
                const plist::Dictionary& userInfo) {
        connection_->call(observer, kDeployToolObserverInterface, deploytool::observerMethod(),
                          {name, userInfo});
    }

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
            RunLoop::current().perform([this, proxy, destination] {
                connection_->call(proxy, kDeployToolCallbackProxyInterface,
                                  deploytool::callbackProxyMethod(),
                                  {std::optional<Error>(Error::posix(EEXIST, destination))});
            });
            return std::vector<Argument>{};
        }
        if (name == "removePath") {
            return BusError{std::string(kBusErrorAccessDenied), "not an administrator"};
        }
        if (name == "makeAutorunList") {
            using List = std::optional<std::vector<std::string>>;
            return std::vector<Argument>{call.argument<plist::Data>(0).bytes.size() == 32
                                             ? List({"/usr/bin/b", "/usr/bin/a"})
                                             : List()};
        }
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

    std::mutex mutex_;
    std::vector<std::string> calls_;
    BusConnection* connection_ = nullptr;
};

class DeployToolClientTest : public ::testing::Test {
  protected:
    // One service for the suite: its name is claimed once.
    static void SetUpTestSuite() {
        fake_ = new FakeService;
        service_ = new BusThread(std::ref(*fake_));
    }
    static void TearDownTestSuite() {
        delete service_;
        delete fake_;
    }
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
    EXPECT_TRUE(c.isBusy());
    EXPECT_TRUE(c.install(kForm, true, "/Applications/Zentu4Mac.app", 77));
    EXPECT_FALSE(c.uninstall(kForm, 78));
    EXPECT_EQ(c.makeAutorunList(kForm), (std::set<std::string>{"/usr/bin/a", "/usr/bin/b"}));
    EXPECT_EQ(c.makeAutorunList(plist::Data{}), std::nullopt);
    EXPECT_EQ(c.mainBundlePath(), std::nullopt);
    c.setMainBundlePath("/Applications/Other.app");
    c.setActiveUserHomeDirectory("/Users/u");
    EXPECT_EQ(c.deployedVersion(), XNTVersion::versionWithString("11.1.4.201903120"));
    EXPECT_EQ(c.postInstallCommand(), "open -a Zentu4Mac");
    EXPECT_EQ(c.publicConfigDSocketPath(), "/var/run/.com.zentu.public");
    EXPECT_EQ(c.adminConfigDSocketPath(), "/var/run/.com.zentu.admin");
    EXPECT_FALSE(c.isKextAllowed("com.zentu.kext"));
    EXPECT_TRUE(c.isKextRegistered("com.zentu.kext"));
    c.moveApplicationFromTrash("/Users/u/.Trash/Zentu4Mac.app", "/Applications");
    EXPECT_EQ(c.systemDeployFilePath(), "/Library/x/install.plist");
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
    client_->addObserver(observer);
    ASSERT_EQ(received.size(), 3u);
    EXPECT_EQ(received[0].first, "DTApplicationAppearedInTrashNotification");
    EXPECT_EQ(received[1].second, (plist::Dictionary{{"XNTApplicationBundlePathKey",
                                                      "/Volumes/V/.Trashes/501/Zentu4Mac.app"}}));
    EXPECT_EQ(received[2].second,
              (plist::Dictionary{{"DTDeployProcessTypeKey", 0}, {"DTDeployProcessPIDKey", 4242}}));
    client_->removeObserver(observer);
    EXPECT_EQ(fake_->calls(), (std::vector<std::string>{"addObserver " + observer.path(),
                                                        "removeObserver " + observer.path()}));
}

TEST_F(DeployToolClientTest, CallbackProxyRunsWhenTheServiceInvokesItLater) {
    std::optional<std::optional<Error>> result;
    RunLoop& loop = RunLoop::current();
    auto proxy = client_->exportCallbackProxy([&](const std::optional<Error>& error) {
        result = error;
        loop.stop();
    });
    client_->copyApplicationFromDMG("/Volumes/Zentu/Zentu4Mac.app", "/Applications", proxy);
    // A guard against hanging: the timer's second firing ends the wait.
    int firings = 0;
    auto guard = loop.addTimer(std::chrono::seconds(60), [&](Timer&) {
        if (++firings == 2) {
            loop.stop();
        }
    });
    loop.run();
    guard->invalidate();
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, Error::posix(EEXIST, "/Applications"));
}

TEST_F(DeployToolClientTest, FailedCallsThrow) {
    try {
        client_->removePath("/Applications/Zentu4Mac.app");
        ADD_FAILURE() << "no exception";
    } catch (const RemoteCallError& e) {
        EXPECT_EQ(e.busError(), kBusErrorAccessDenied);
    }
    // A connection that serves no deploy tool object.
    BusThread empty([](BusConnection&) { return std::vector<BusConnection::Export>{}; });
    RemoteReference nowhere{empty.uniqueName(), std::string(kDeployToolObjectPath)};
    EXPECT_THROW(
        client_->connection().call(nowhere, kDeployToolInterface, deploytool::method("isBusy"), {}),
        RemoteCallError);
}

}  // namespace
