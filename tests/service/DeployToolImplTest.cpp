// The service object's observer registry and lookups, in process: the test thread plays
// the daemon's main thread, client connections run on threads of their own.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>

#include "../platform/BusThread.h"
#include "../platform/PrivateBus.h"
#include "deploy/DTDeployConstants.h"
#include "deploy/DTDeployProcess.h"
#include "platform/DeployToolBusInterface.h"
#include "platform/NotificationCenter.h"
#include "platform/RunLoop.h"
#include "service/DeployToolImpl.h"
#include "service/XNTPOSIXSignalHandler.h"

namespace {

using namespace std::chrono_literals;

// What the observers of one client heard, as "path name [bundle path]"; a call that failed
// as "path name failed".
class Heard {
  public:
    void add(std::string line) {
        std::lock_guard lock(mutex_);
        lines_.push_back(std::move(line));
    }
    std::vector<std::string> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(lines_, {});
    }

  private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

// The service intercepts SIGTERM and SIGINT in the shared handler; other tests of this
// binary expect it clean.
void releaseSignals() {
    if (XNTPOSIXSignalHandler* handler = XNTPOSIXSignalHandler::sharedHandler()) {
        handler->removeAllInterceptedSignals();
    }
}

// A client exporting one observer per entry of failing (true: its handler fails).
std::unique_ptr<BusThread> client(Heard& heard, std::vector<bool> failing) {
    return std::make_unique<BusThread>([&heard, failing](BusConnection& connection) {
        std::vector<BusConnection::Export> exports;
        for (std::size_t i = 0; i < failing.size(); ++i) {
            const std::string path = "/observer/" + std::to_string(i);
            exports.push_back(connection.exportObject(
                path, std::string(kDeployToolObserverInterface),
                {{deploytool::observerMethod(),
                  [&heard, path, fails = failing[i]](const IncomingCall& call) -> MethodResult {
                      std::string line = path + " " + call.argument<std::string>(0);
                      if (fails) {
                          heard.add(line + " failed");
                          return BusError{std::string(kBusErrorFailed), "observer broke"};
                      }
                      const auto& info = call.argument<plist::Dictionary>(1);
                      if (const auto* p =
                              plist::find<std::string>(info, XNTApplicationBundlePathKey)) {
                          line += " " + *p + (info.size() == 1 ? "" : " +extra keys");
                      }
                      heard.add(line);
                      return std::vector<bus::Argument>{};
                  }}}));
        }
        return exports;
    });
}

RemoteReference observer(const BusThread& thread, int index) {
    return {thread.uniqueName(), "/observer/" + std::to_string(index)};
}

void postTrash(std::string_view name, const std::string& path) {
    NotificationCenter::defaultCenter().post(
        name, &DTTrashObserver::sharedObserver(),
        {{std::string(DTTrashObserverBundlePathKey), plist::Value(path)},
         {"DTTrashObserverBundleIDKey", plist::Value("com.zentu.Zentu4Mac")}});
}

class DeployToolImplTest : public ::testing::Test {
  protected:
    void SetUp() override {
        RunLoop::markMainThread();
        Error error;
        connection_ = BusConnection::openAddress(PrivateBus::address(), RunLoop::current(), &error);
        ASSERT_TRUE(connection_) << error.describe();
        service_ = std::make_unique<DeployToolImpl>(*connection_, &process_, kexts_);
    }
    void TearDown() override { releaseSignals(); }

    DeployToolImpl::KextEnumeration kexts_;
    DTDeployProcess process_;
    std::unique_ptr<BusConnection> connection_;
    std::unique_ptr<DeployToolImpl> service_;
};

TEST_F(DeployToolImplTest, AFailedCallDropsItsConnectionAfterTheWalk) {
    Heard x, y;
    auto clientX = client(x, {true, false});
    auto clientY = client(y, {false});
    service_->addObserver(observer(*clientX, 0));
    service_->addObserver(observer(*clientX, 1));
    service_->addObserver(observer(*clientY, 0));
    service_->addObserver(observer(*clientY, 0));
    EXPECT_EQ(service_->observers().size(), 3u);

    NotificationCenter::defaultCenter().post(DTDeployProcessWillRunNotification, &process_,
                                             {{std::string(DTDeployProcessTypeKey), 0}});
    // The walk went on past the failure, to the failing client's second observer too.
    EXPECT_EQ(x.take(),
              (std::vector<std::string>{"/observer/0 DTDeployProcessWillRunNotification failed",
                                        "/observer/1 DTDeployProcessWillRunNotification"}));
    EXPECT_EQ(y.take(), std::vector<std::string>{"/observer/0 DTDeployProcessWillRunNotification"});
    EXPECT_EQ(service_->observers(), std::vector<RemoteReference>{observer(*clientY, 0)});

    // Another sender's notification of the same name is not the deploy process's.
    DTDeployProcess other;
    NotificationCenter::defaultCenter().post(DTDeployProcessProgressChangedNotification, &other);
    NotificationCenter::defaultCenter().post(DTDeployProcessDidFinishNotification, &process_);
    EXPECT_TRUE(x.take().empty());
    EXPECT_EQ(y.take(),
              std::vector<std::string>{"/observer/0 DTDeployProcessDidFinishNotification"});

    service_->removeObserver(observer(*clientY, 0));
    EXPECT_TRUE(service_->observers().empty());
}

TEST_F(DeployToolImplTest, TrashStateIsReplayedToNewObserversAndFollowed) {
    postTrash(DTTrashObserverBundleWithIDAppearedNotification, "/Users/a/.Trash/Zentu.app");
    postTrash(DTTrashObserverBundleWithIDAppearedNotification, "/Volumes/B/.Trashes/0/Zentu.app");
    postTrash(DTTrashObserverBundleWithIDAppearedNotification, "/Users/a/.Trash/Zentu.app");
    EXPECT_EQ(service_->appPathsInTrash().size(), 2u);

    Heard heard;
    auto one = client(heard, {false});
    service_->addObserver(observer(*one, 0));
    EXPECT_EQ(heard.take(),
              (std::vector<std::string>{
                  "/observer/0 DTApplicationAppearedInTrashNotification /Users/a/.Trash/Zentu.app",
                  "/observer/0 DTApplicationAppearedInTrashNotification "
                  "/Volumes/B/.Trashes/0/Zentu.app"}));
    service_->addObserver(observer(*one, 0));
    EXPECT_TRUE(heard.take().empty());

    postTrash(DTTrashObserverBundleWithIDDisappearedNotification, "/Users/a/.Trash/Zentu.app");
    EXPECT_EQ(heard.take(),
              std::vector<std::string>{"/observer/0 "
                                       "DTApplicationDisappearedFromTrashNotification "
                                       "/Users/a/.Trash/Zentu.app"});
    EXPECT_EQ(service_->appPathsInTrash(),
              std::set<std::string>{"/Volumes/B/.Trashes/0/Zentu.app"});
}

TEST_F(DeployToolImplTest, AReplayThatFailsEndsTheReplay) {
    postTrash(DTTrashObserverBundleWithIDAppearedNotification, "/Users/a/.Trash/Zentu.app");
    postTrash(DTTrashObserverBundleWithIDAppearedNotification, "/Volumes/B/.Trashes/0/Zentu.app");
    Heard heard;
    auto broken = client(heard, {true});
    service_->addObserver(observer(*broken, 0));
    EXPECT_EQ(heard.take(), std::vector<std::string>{"/observer/0 "
                                                     "DTApplicationAppearedInTrashNotification "
                                                     "failed"});
    EXPECT_TRUE(service_->observers().empty());
}

TEST_F(DeployToolImplTest, AClientThatLeavesTheBusLosesItsObservers) {
    Heard x, y;
    auto clientX = client(x, {false, false});
    auto clientY = client(y, {false});
    service_->addObserver(observer(*clientY, 0));
    service_->addObserver(observer(*clientX, 0));
    service_->addObserver(observer(*clientX, 1));
    clientX.reset();

    RunLoop& loop = RunLoop::current();
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    auto timer = loop.addTimer(5ms, [&](Timer&) {
        if (service_->observers().size() == 1 || std::chrono::steady_clock::now() > deadline) {
            loop.stop();
        }
    });
    loop.run();
    timer->invalidate();
    EXPECT_EQ(service_->observers(), std::vector<RemoteReference>{observer(*clientY, 0)});
}

TEST_F(DeployToolImplTest, RefusedFormsChangeNothing) {
    process_.setMainBundlePath("/Applications/Before.app");
    const plist::Data bogus{std::vector<std::uint8_t>(32, 0x11)};
    EXPECT_FALSE(service_->install(bogus, false, "/Applications/After.app", 7));
    EXPECT_FALSE(service_->install(plist::Data{}, true, "/Applications/After.app", 7));
    EXPECT_FALSE(service_->uninstall(bogus, 7));
    EXPECT_EQ(service_->makeAutorunList(bogus), std::nullopt);
    EXPECT_EQ(process_.mainBundlePath(), "/Applications/Before.app");
    EXPECT_FALSE(process_.isBusy());
}

TEST(DeployToolImplKextTest, TheFirstEqualEntryDecides) {
    RunLoop::markMainThread();
    auto connection = BusConnection::openAddress(PrivateBus::address(), RunLoop::current());
    ASSERT_TRUE(connection);
    const std::vector<std::pair<std::string, bool>> entries = {
        {"com.zentu.kext.ZentuMonitor", false},
        {"com.zentu.kext.ZentuNetMonitor", true},
        {"com.zentu.kext.ZentuMonitor", true},
    };
    int visited = 0;
    DTDeployProcess process;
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
    visited = 0;
    service.isKextAllowed("com.zentu.kext.ZentuMonitor");
    EXPECT_EQ(visited, 1);

    DeployToolImpl withoutDatabase(*connection, &process);
    EXPECT_FALSE(withoutDatabase.isKextRegistered("com.zentu.kext.ZentuMonitor"));
    EXPECT_FALSE(withoutDatabase.isKextAllowed("com.zentu.kext.ZentuMonitor"));
    releaseSignals();
}

}  // namespace
