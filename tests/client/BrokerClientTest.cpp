#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "../AuthorityTestBase.h"
#include "broker/DTSocketServer.h"
#include "broker/LocalDomainSocket.h"
#include "client/BrokerClient.h"
#include "platform/loop/RunLoop.h"

namespace {

namespace fs = std::filesystem;

class BrokerClientTest : public AuthorityTestBase {
  protected:
    void SetUp() override {
        AuthorityTestBase::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        RunLoop::markMainThread();
        server_ = DTSocketServer::initWithLocalSocketPath(brokerPath(), *authority_);
        ASSERT_NE(server_, nullptr);
        server_->run();
        target_ = LocalDomainSocket::fileHandleWithServerSocketAtPath(targetPath());
        ASSERT_NE(target_, nullptr);
    }
    void TearDown() override {
        server_.reset();
        AuthorityTestBase::TearDown();
    }
    std::string brokerPath() const { return (base_ / "broker").string(); }
    std::string targetPath() const { return (base_ / "target").string(); }

    void serve(const std::function<void()>& client) {
        std::thread thread([&] {
            client();
            RunLoop::main().perform([] { RunLoop::main().stop(); });
        });
        EXPECT_EQ(RunLoop::main().run(), 0);
        thread.join();
    }

    void expectTalksToTarget(const FileHandle& handle) {
        const int accepted = ::accept(target_->fileDescriptor(), nullptr, nullptr);
        ASSERT_GE(accepted, 0);
        EXPECT_EQ(::write(handle.fileDescriptor(), "ok", 2), 2);
        char buffer[2] = {};
        EXPECT_EQ(::read(accepted, buffer, 2), 2);
        ::close(accepted);
    }

    std::unique_ptr<DTSocketServer> server_;
    std::unique_ptr<FileHandle> target_;
};

TEST_F(BrokerClientTest, ObtainsRightsAndGetsConnectionsOnOneBrokerConnection) {
    XNTAdminRights rights(kXNTAdminRightsName, *authority_);
    serve([&] {
        BrokerClient client(brokerPath(), rights);
        Error error;
        auto first = client.connectedSocket(targetPath(), &error);
        ASSERT_NE(first, nullptr) << error.describe();
        expectTalksToTarget(*first);
        EXPECT_TRUE(rights.isObtained());

        EXPECT_EQ(client.connectedSocket((base_ / "missing").string(), &error), nullptr);
        EXPECT_EQ(error.code, ECONNREFUSED);
        EXPECT_EQ(error.filePath(), (base_ / "missing").string());

        auto again = client.connectedSocket(targetPath(), &error);
        ASSERT_NE(again, nullptr);
        expectTalksToTarget(*again);
    });
}

TEST_F(BrokerClientTest, RefusedRightsAndMissingBrokerAreErrors) {
    // Rights held with another right name: the broker refuses the form.
    XNTAdminRights config(kXNTConfigRightsName, *authority_);
    const Authority untrusted((base_ / "nowhere").string());
    XNTAdminRights unobtainable(kXNTAdminRightsName, untrusted);
    serve([&] {
        Error error;
        BrokerClient refused(brokerPath(), config);
        EXPECT_EQ(refused.connectedSocket(targetPath(), &error), nullptr);
        EXPECT_EQ(error.code, EACCES);

        BrokerClient noRights(brokerPath(), unobtainable);
        EXPECT_EQ(noRights.connectedSocket(targetPath(), &error), nullptr);
        EXPECT_EQ(error.code, EPERM);

        XNTAdminRights rights(kXNTAdminRightsName, *authority_);
        BrokerClient noBroker((base_ / "no-broker").string(), rights);
        EXPECT_EQ(noBroker.connectedSocket(targetPath(), &error), nullptr);
        EXPECT_EQ(error.code, ENOENT);
        EXPECT_EQ(noBroker.connectedSocket("", &error), nullptr);
        EXPECT_EQ(error.code, EINVAL);
        BrokerClient broker(brokerPath(), rights);
        EXPECT_EQ(broker.connectedSocket("/" + std::string(LocalDomainSocket::kMaxPathLength, 'x'),
                                         &error),
                  nullptr);
        EXPECT_EQ(error.code, ENAMETOOLONG);
    });
}

}  // namespace
