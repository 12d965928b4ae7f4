/*
 * Drives a broker client against a broker socket from inside the callback that the fixture's
 * serve() is given. A successful request must yield a socket that reaches the target. A failed one
 * must yield null and fill the caller's error, and the tests pin a different errno to each kind of
 * failure.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "BrokerTestBase.h"
#include "broker/DTSocketServer.h"
#include "broker/LocalDomainSocket.h"
#include "client/BrokerClient.h"
#include "platform/loop/RunLoop.h"

namespace {

namespace fs = std::filesystem;

class BrokerClientTest : public BrokerTestBase {};

TEST_F(BrokerClientTest, ObtainsRightsAndGetsConnectionsOnOneBrokerConnection) {
    XNTAdminRights rights(kXNTAdminRightsName, *authority_);
    serve([&] {
        BrokerClient client(brokerPath_, rights);
        Error error;
        auto first = client.connectedSocket(targetPath(), &error);
        ASSERT_NE(first, nullptr) << error.describe();
        expectReachesTarget(first->fileDescriptor());
        EXPECT_TRUE(rights.isObtained());

        // Placed between two good requests, so the same client must survive a target that cannot
        // be reached: the error names the target path, and the next request still succeeds.
        EXPECT_EQ(client.connectedSocket((base_ / "missing").string(), &error), nullptr);
        EXPECT_EQ(error.code, ECONNREFUSED);
        EXPECT_EQ(error.filePath(), (base_ / "missing").string());

        auto again = client.connectedSocket(targetPath(), &error);
        ASSERT_NE(again, nullptr);
        expectReachesTarget(again->fileDescriptor());
    });
}

TEST_F(BrokerClientTest, RefusedRightsAndMissingBrokerAreErrors) {
    // Rights held with another right name: the broker refuses the form.
    XNTAdminRights config(kXNTConfigRightsName, *authority_);
    const Authority untrusted((base_ / "nowhere").string());
    XNTAdminRights unobtainable(kXNTAdminRightsName, untrusted);
    serve([&] {
        Error error;
        BrokerClient refused(brokerPath_, config);
        EXPECT_EQ(refused.connectedSocket(targetPath(), &error), nullptr);
        EXPECT_EQ(error.code, EACCES);

        BrokerClient noRights(brokerPath_, unobtainable);
        EXPECT_EQ(noRights.connectedSocket(targetPath(), &error), nullptr);
        EXPECT_EQ(error.code, EPERM);

        XNTAdminRights rights(kXNTAdminRightsName, *authority_);
        BrokerClient noBroker((base_ / "no-broker").string(), rights);
        EXPECT_EQ(noBroker.connectedSocket(targetPath(), &error), nullptr);
        EXPECT_EQ(error.code, ENOENT);
        // This client's broker is absent, so EINVAL instead of ENOENT shows that an empty path is
        // rejected before the broker is contacted.
        EXPECT_EQ(noBroker.connectedSocket("", &error), nullptr);
        EXPECT_EQ(error.code, EINVAL);
        BrokerClient broker(brokerPath_, rights);
        // The leading slash makes this kMaxPathLength + 1 bytes, one over the limit.
        EXPECT_EQ(broker.connectedSocket("/" + std::string(LocalDomainSocket::kMaxPathLength, 'x'),
                                         &error),
                  nullptr);
        EXPECT_EQ(error.code, ENAMETOOLONG);
    });
}

}  // namespace
