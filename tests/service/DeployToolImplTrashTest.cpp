// The service object's wiring to the Trash observer: it watches the main application's
// identifier from its construction on, forwards the active home directory, and takes the
// Trash notifications from the shared Trash observer only.
#include <gtest/gtest.h>

#include "../platform/PrivateBus.h"
#include "install/DTDeployProcess.h"
#include "observers/DTTrashObserver.h"
#include "platform/loop/NotificationCenter.h"
#include "platform/loop/RunLoop.h"
#include "service/DeployToolImpl.h"
#include "service/XNTPOSIXSignalHandler.h"

namespace {

// Posts hand-made Trash notifications through the default notification center and reads the
// service back after each one. Construction alone must register the main bundle's identifier with
// the shared observer, and setting a home directory must add that home's .Trash to the watched
// ones. Each notification is then sent twice with the same info, first from a foreign sender and
// then from the observer, so only the sender can explain a change in the set of paths.
TEST(DeployToolImplTrashTest, WatchesTheMainApplicationAndHearsTheSharedTrashObserverOnly) {
    RunLoop::markMainThread();
    auto connection = BusConnection::openAddress(PrivateBus::address(), RunLoop::current());
    ASSERT_TRUE(connection);
    DTDeployProcess process;
    DeployToolImpl service(*connection, &process);
    DTTrashObserver& trash = DTTrashObserver::sharedObserver();
    EXPECT_TRUE(trash.observedBundlesID().contains(process.mainBundleID()));

    service.setActiveUserHomeDirectory("/Users/someone");
    EXPECT_EQ(trash.activeUserHomeDirectory(), "/Users/someone");
    EXPECT_TRUE(trash.observedTrashes().contains("/Users/someone/.Trash"));

    const plist::Dictionary info{{std::string(DTTrashObserverBundlePathKey), "/T/.Trash/Z.app"},
                                 {std::string(DTTrashObserverBundleIDKey), "com.zentu.Zentu4Mac"}};
    // Only its address matters: a non-null sender that is not the shared observer.
    const int impostor = 0;
    auto& center = NotificationCenter::defaultCenter();
    center.post(DTTrashObserverBundleWithIDAppearedNotification, &impostor, info);
    EXPECT_TRUE(service.appPathsInTrash().empty());
    center.post(DTTrashObserverBundleWithIDAppearedNotification, &trash, info);
    EXPECT_EQ(service.appPathsInTrash(), std::set<std::string>{"/T/.Trash/Z.app"});
    // The path is in the set by now, so obeying this sender would show as an empty set.
    center.post(DTTrashObserverBundleWithIDDisappearedNotification, &impostor, info);
    EXPECT_EQ(service.appPathsInTrash().size(), 1u);
    center.post(DTTrashObserverBundleWithIDDisappearedNotification, &trash, info);
    EXPECT_TRUE(service.appPathsInTrash().empty());

    // The observer is shared beyond this test, so the directory set above is not left in it.
    service.setActiveUserHomeDirectory("");
    if (XNTPOSIXSignalHandler* handler = XNTPOSIXSignalHandler::sharedHandler()) {
        handler->removeAllInterceptedSignals();
    }
}

}  // namespace
