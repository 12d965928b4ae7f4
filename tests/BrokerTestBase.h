// A fixture with the socket broker on the main loop over a private authority
// (AuthorityTestBase), listening at brokerPath_, and a target socket to ask it for. Clients
// run on another thread while the main loop serves the broker (serve). Skips unless root.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "AuthorityTestBase.h"
#include "broker/DTSocketServer.h"
#include "broker/LocalDomainSocket.h"
#include "platform/loop/FileHandle.h"
#include "platform/loop/RunLoop.h"

class BrokerTestBase : public AuthorityTestBase {
  protected:
    // Derived fixtures call this first and return when IsSkipped() or HasFatalFailure().
    void SetUp() override {
        AuthorityTestBase::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        RunLoop::markMainThread();
        brokerPath_ = (base_ / "broker").string();
        server_ = DTSocketServer::initWithLocalSocketPath(brokerPath_, *authority_);
        ASSERT_NE(server_, nullptr);
        server_->run();
        target_ = LocalDomainSocket::fileHandleWithServerSocketAtPath(targetPath());
        ASSERT_NE(target_, nullptr);
    }
    void TearDown() override {
        server_.reset();
        AuthorityTestBase::TearDown();
    }

    std::string targetPath() const { return (base_ / "target").string(); }

    // Runs client on another thread while the main loop serves the broker.
    void serve(const std::function<void()>& client) {
        std::thread thread([&] {
            client();
            RunLoop::main().perform([] { RunLoop::main().stop(); });
        });
        EXPECT_EQ(RunLoop::main().run(), 0);
        thread.join();
    }

    // descriptor, which the broker handed out, is connected to the target socket: proven by
    // its peer's name and by talking over it. The descriptor stays open.
    void expectReachesTarget(int descriptor) {
        sockaddr_un peer{};
        socklen_t length = sizeof peer;
        ASSERT_EQ(::getpeername(descriptor, reinterpret_cast<sockaddr*>(&peer), &length), 0);
        EXPECT_EQ(std::string(peer.sun_path), targetPath());
        const int accepted = ::accept(target_->fileDescriptor(), nullptr, nullptr);
        ASSERT_GE(accepted, 0);
        EXPECT_EQ(::write(descriptor, "ping", 4), 4);
        char buffer[4] = {};
        EXPECT_EQ(::read(accepted, buffer, 4), 4);
        EXPECT_EQ(std::string(buffer, 4), "ping");
        ::close(accepted);
    }

    std::string brokerPath_;
    std::unique_ptr<DTSocketServer> server_;
    std::unique_ptr<FileHandle> target_;
};
