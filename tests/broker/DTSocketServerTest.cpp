#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <systemd/sd-event.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "BrokerTestBase.h"
#include "broker/DTSocketServer.h"
#include "broker/LocalDomainSocket.h"
#include "platform/base/UniqueFd.h"
#include "platform/loop/RunLoop.h"
#include "rights/Authorization.h"
#include "rights/XNTAdminRights.h"
#include "sandbox/SandboxProcess.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

using SandboxProcess::kNobody;

void appendLength(Bytes* out, std::uint32_t length) {
    std::uint8_t raw[4];
    std::memcpy(raw, &length, 4);
    out->insert(out->end(), raw, raw + 4);
}

Bytes request(const Bytes& rights, const std::string& path) {
    Bytes out;
    appendLength(&out, static_cast<std::uint32_t>(rights.size()));
    out.insert(out.end(), rights.begin(), rights.end());
    appendLength(&out, static_cast<std::uint32_t>(path.size()));
    out.insert(out.end(), path.begin(), path.end());
    return out;
}

// The client end of one broker connection, used from the test's client thread.
class BrokerConnection {
  public:
    explicit BrokerConnection(const std::string& path) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        // A safety net against a hung test, not a measurement.
        timeval limit{30, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }
    ~BrokerConnection() { ::close(fd_); }

    bool connected() const { return connected_; }
    bool send(const Bytes& bytes) {
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(bytes.size());
    }
    void shutdownWrite() { ::shutdown(fd_, SHUT_WR); }

    struct Reply {
        int byte = -1;  // -1 at end of stream
        int descriptor = -1;
        std::size_t descriptors = 0;
    };
    // One reply: a byte and the descriptors that came with it.
    Reply receive() {
        char byte = 0;
        iovec vector{&byte, 1};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
        msghdr message{};
        message.msg_iov = &vector;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        Reply reply;
        if (::recvmsg(fd_, &message, MSG_CMSG_CLOEXEC) != 1) {
            return reply;
        }
        reply.byte = static_cast<unsigned char>(byte);
        for (cmsghdr* h = CMSG_FIRSTHDR(&message); h != nullptr; h = CMSG_NXTHDR(&message, h)) {
            if (h->cmsg_level == SOL_SOCKET && h->cmsg_type == SCM_RIGHTS) {
                const std::size_t count = (h->cmsg_len - CMSG_LEN(0)) / sizeof(int);
                for (std::size_t i = 0; i < count; ++i) {
                    int fd;
                    std::memcpy(&fd, CMSG_DATA(h) + i * sizeof(int), sizeof fd);
                    if (reply.descriptor < 0) {
                        reply.descriptor = fd;
                    } else {
                        ::close(fd);
                    }
                    ++reply.descriptors;
                }
            }
        }
        return reply;
    }

  private:
    int fd_ = -1;
    bool connected_ = false;
};

class DTSocketServerTest : public BrokerTestBase {
  protected:
    void SetUp() override {
        BrokerTestBase::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        rights_ = std::make_unique<XNTAdminRights>(kXNTAdminRightsName, *authority_);
        ASSERT_TRUE(rights_->obtain(0));
        form_.assign(rights_->externalForm()->begin(), rights_->externalForm()->end());
    }
    void TearDown() override {
        server_.reset();
        rights_.reset();
        BrokerTestBase::TearDown();
    }

    // The reply carried a connection to the target socket.
    void expectConnectedToTarget(const BrokerConnection::Reply& reply) {
        ASSERT_EQ(reply.byte, 'F');
        ASSERT_EQ(reply.descriptors, 1u);
        expectReachesTarget(reply.descriptor);
        ::close(reply.descriptor);
    }

    // A form of nobody's that holds the administrator right: its file, nobody's, locked by a
    // live open description of the test's, and root's record of the grant.
    void grantToNobody(const AuthorizationExternalForm& form) {
        holder_ = UniqueFd(
            ::open((fs::path(authority_->directory()) / Authorization::fileNameFor(form)).c_str(),
                   O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        ASSERT_TRUE(holder_);
        ASSERT_EQ(::fchown(holder_.get(), kNobody, kNobody), 0);
        struct flock lock {};
        lock.l_type = F_WRLCK;
        ASSERT_EQ(::fcntl(holder_.get(), F_OFD_SETLK, &lock), 0);
        const auto identity = authority_->heldBy(form, kNobody);
        ASSERT_TRUE(identity);
        ASSERT_TRUE(authority_->recordGrant(form, *identity, *AuthorizationHolder::self(),
                                            kXNTAdminRightsName));
    }

    std::unique_ptr<XNTAdminRights> rights_;
    Bytes form_;
    UniqueFd holder_;
};

TEST_F(DTSocketServerTest, WellFormedRequestGetsAConnectionToTheTarget) {
    serve([&] {
        BrokerConnection broker(brokerPath_);
        ASSERT_TRUE(broker.connected());
        ASSERT_TRUE(broker.send(request(form_, targetPath())));
        expectConnectedToTarget(broker.receive());
    });
}

TEST_F(DTSocketServerTest, FailedConnectIsAnsweredEAndTheConnectionServesOn) {
    std::ofstream(base_ / "plain") << "x";
    // Someone listens at the part of a long path that a cut address would name.
    std::string longPath = (base_ / "").string();
    longPath += std::string(150 - longPath.size(), 'p');
    auto prefixListener =
        LocalDomainSocket::fileHandleWithServerSocketAtPath(longPath.substr(0, 103));
    ASSERT_NE(prefixListener, nullptr);
    ::fcntl(prefixListener->fileDescriptor(), F_SETFL, O_NONBLOCK);
    const std::vector<std::string> failing = {(base_ / "nobody-listens").string(),
                                              (base_ / "plain").string(), std::string("\xff\xfe"),
                                              std::string("/tmp\0x", 6), longPath};
    serve([&] {
        BrokerConnection broker(brokerPath_);
        for (const auto& path : failing) {
            ASSERT_TRUE(broker.send(request(form_, path)));
            const auto reply = broker.receive();
            EXPECT_EQ(reply.byte, 'E') << path;
            EXPECT_EQ(reply.descriptors, 0u);
        }
        ASSERT_TRUE(broker.send(request(form_, targetPath())));
        expectConnectedToTarget(broker.receive());
    });
    EXPECT_EQ(::accept(prefixListener->fileDescriptor(), nullptr, nullptr), -1);
}

TEST_F(DTSocketServerTest, TwoRequestsInOneWriteAreAnsweredInOrder) {
    Bytes both = request(form_, (base_ / "nobody-listens").string());
    const Bytes second = request(form_, targetPath());
    both.insert(both.end(), second.begin(), second.end());
    serve([&] {
        BrokerConnection broker(brokerPath_);
        ASSERT_TRUE(broker.send(both));
        const auto first = broker.receive();
        EXPECT_EQ(first.byte, 'E');
        EXPECT_EQ(first.descriptors, 0u);
        expectConnectedToTarget(broker.receive());
    });
}

TEST_F(DTSocketServerTest, ProtocolBreachesCloseTheConnectionWithoutReply) {
    Bytes zeroRights;
    appendLength(&zeroRights, 0);
    Bytes overBound;
    appendLength(&overBound, 4097);
    Bytes pathOverBound;
    appendLength(&pathOverBound, 32);
    pathOverBound.insert(pathOverBound.end(), form_.begin(), form_.end());
    appendLength(&pathOverBound, 4097);
    const Bytes shortForm(form_.begin(), form_.begin() + 31);
    Bytes unknownForm(32, 0x5a);

    struct Case {
        const char* name;
        Bytes bytes;
    };
    std::vector<Case> cases = {
        {"rights length 0", zeroRights},
        {"path length 0", request(form_, "")},
        {"rights length over 4 KiB", overBound},
        {"path length over 4 KiB", pathOverBound},
        {"31-byte rights packet", request(shortForm, targetPath())},
        {"form nobody holds", request(unknownForm, targetPath())},
    };
    serve([&] {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            BrokerConnection broker(brokerPath_);
            ASSERT_TRUE(broker.send(c.bytes));
            const auto reply = broker.receive();
            EXPECT_EQ(reply.byte, -1);  // end of stream, nothing sent
            EXPECT_EQ(reply.descriptors, 0u);
        }
    });
    EXPECT_EQ(server_->clientCount(), 0u);
}

TEST_F(DTSocketServerTest, LongestAllowedRightsPacketIsJudgedOnItsForm) {
    Bytes rights(4096, 0);
    std::copy(form_.begin(), form_.end(), rights.begin());
    serve([&] {
        BrokerConnection broker(brokerPath_);
        ASSERT_TRUE(broker.send(request(rights, targetPath())));
        expectConnectedToTarget(broker.receive());
    });
}

TEST_F(DTSocketServerTest, FormOfANonAdministratorIsRefused) {
    // A child of nobody forges its authorization file and holds it while the broker judges.
    SandboxProcess::Options options;
    options.user = &SandboxProcess::nobody();
    options.pipes = true;
    SandboxProcess::Child child = SandboxProcess::spawnFunction(
        [&] {
            auto authorization = authority_->create();
            if (!authorization) {
                ::_exit(2);
            }
            std::ofstream(authority_->directory() + "/" +
                              Authorization::fileNameFor(authorization->externalForm()),
                          std::ios::app)
                << kXNTAdminRightsName << "\n";
            (void)::write(STDOUT_FILENO, authorization->externalForm().data(), 32);
            char byte;
            (void)::read(STDIN_FILENO, &byte, 1);
            ::_exit(0);
            return 0;
        },
        options);
    const auto form = child.read(32, std::chrono::seconds(30));
    ASSERT_TRUE(form);
    const Bytes forged(form->begin(), form->end());
    serve([&] {
        BrokerConnection broker(brokerPath_);
        ASSERT_TRUE(broker.send(request(forged, targetPath())));
        EXPECT_EQ(broker.receive().byte, -1);
    });
    child.closeInput();
    EXPECT_EQ(child.wait(std::chrono::seconds(30)), 0);
}

TEST_F(DTSocketServerTest, ClientLeavingMidRequestIsDroppedWhileOthersAreServed) {
    serve([&] {
        Bytes rightsOnly;
        appendLength(&rightsOnly, 32);
        rightsOnly.insert(rightsOnly.end(), form_.begin(), form_.end());

        BrokerConnection waiting(brokerPath_);  // stays mid-request throughout
        ASSERT_TRUE(waiting.send(rightsOnly));

        BrokerConnection leaving(brokerPath_);
        ASSERT_TRUE(leaving.send(rightsOnly));
        leaving.shutdownWrite();
        EXPECT_EQ(leaving.receive().byte, -1);  // the broker closed its end

        BrokerConnection other(brokerPath_);
        ASSERT_TRUE(other.send(request(form_, targetPath())));
        expectConnectedToTarget(other.receive());

        // The one that waited finishes its request.
        const std::string path = targetPath();
        Bytes rest;
        appendLength(&rest, static_cast<std::uint32_t>(path.size()));
        rest.insert(rest.end(), path.begin(), path.end());
        ASSERT_TRUE(waiting.send(rest));
        expectConnectedToTarget(waiting.receive());
    });
}

TEST_F(DTSocketServerTest, FormStopsPassingOnceDiscarded) {
    serve([&] {
        BrokerConnection broker(brokerPath_);
        ASSERT_TRUE(broker.send(request(form_, targetPath())));
        expectConnectedToTarget(broker.receive());
        // The authorization is used from this thread only while the loop is busy serving.
        std::promise<void> discarded;
        RunLoop::main().perform([&] {
            rights_->discard();
            discarded.set_value();
        });
        discarded.get_future().wait();
        BrokerConnection later(brokerPath_);
        ASSERT_TRUE(later.send(request(form_, targetPath())));
        EXPECT_EQ(later.receive().byte, -1);
    });
}

TEST_F(DTSocketServerTest, SocketFileGetsMode0777OverAnOlderFile) {
    const mode_t mode0600 = 0600;
    const std::string older = (base_ / "older").string();
    std::ofstream(older) << "old";
    ASSERT_EQ(::chmod(older.c_str(), mode0600), 0);
    const mode_t oldMask = ::umask(077);
    auto server = DTSocketServer::initWithLocalSocketPath(older, *authority_);
    ::umask(oldMask);
    ASSERT_NE(server, nullptr);
    struct stat st {};
    ASSERT_EQ(::stat(older.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0777u);

    // A path too long for a socket makes no server and changes nothing at its prefix.
    std::string longPath = (base_ / "").string();
    longPath += std::string(120 - longPath.size(), 'l');
    const std::string prefix = longPath.substr(0, 103);
    std::ofstream(prefix) << "other";
    ASSERT_EQ(::chmod(prefix.c_str(), mode0600), 0);
    EXPECT_EQ(DTSocketServer::initWithLocalSocketPath(longPath, *authority_), nullptr);
    ASSERT_EQ(::stat(prefix.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, mode0600);
}

TEST_F(DTSocketServerTest, ConnectionsAboveTheBoundAreClosedAtOnce) {
    // A request the broker answers "E": proof that the connection is served.
    const Bytes answered = request(form_, (base_ / "nobody-listens").string());
    Bytes breach;
    appendLength(&breach, 0);
    serve([&] {
        std::vector<std::unique_ptr<BrokerConnection>> served;
        for (std::size_t i = 0; i < DTSocketServer::kMaxClients; ++i) {
            served.push_back(std::make_unique<BrokerConnection>(brokerPath_));
            ASSERT_TRUE(served.back()->connected());
            ASSERT_TRUE(served.back()->send(answered));
            ASSERT_EQ(served.back()->receive().byte, 'E') << i;
        }
        {
            BrokerConnection refused(brokerPath_);
            ASSERT_TRUE(refused.connected());
            (void)refused.send(answered);  // may already fail on the closed connection
            EXPECT_EQ(refused.receive().byte, -1);
        }
        // The broker drops a breaching client before its end closes: a place is free.
        ASSERT_TRUE(served.front()->send(breach));
        EXPECT_EQ(served.front()->receive().byte, -1);
        served.erase(served.begin());
        BrokerConnection later(brokerPath_);
        ASSERT_TRUE(later.send(request(form_, targetPath())));
        expectConnectedToTarget(later.receive());
        // The served ones are still served.
        ASSERT_TRUE(served.back()->send(answered));
        EXPECT_EQ(served.back()->receive().byte, 'E');
    });
}

// A child process of another user holding connections to the broker. It tells, when asked,
// how many of them the broker had closed.
class ConnectionsAs {
  public:
    ConnectionsAs(uid_t uid, const std::string& path, int count)
        : user_(SandboxProcess::userWithIds(uid, uid)) {
        SandboxProcess::Options options;
        options.user = &user_;
        options.pipes = true;
        child_ = SandboxProcess::spawnFunction(
            [&] {
                std::vector<int> fds;
                for (int i = 0; i < count; ++i) {
                    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
                    sockaddr_un address{};
                    address.sun_family = AF_UNIX;
                    std::memcpy(address.sun_path, path.data(), path.size());
                    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
                        return 2;
                    }
                    fds.push_back(fd);
                }
                char byte = 'c';
                (void)::write(STDOUT_FILENO, &byte, 1);
                (void)::read(STDIN_FILENO, &byte, 1);  // look now
                char closed = 0;
                for (const int fd : fds) {
                    char data;
                    closed += ::recv(fd, &data, 1, MSG_DONTWAIT) == 0 ? 1 : 0;
                }
                (void)::write(STDOUT_FILENO, &closed, 1);
                (void)::read(STDIN_FILENO, &byte, 1);  // end of input: leave
                return 0;
            },
            options);
        connected_ = child_.read(1, std::chrono::seconds(30)) == "c";
    }
    ~ConnectionsAs() {
        child_.closeInput();
        child_.wait(std::chrono::seconds(30));
    }
    bool connected() const { return connected_; }
    int closedByBroker() {
        const auto closed =
            child_.send("l") ? child_.read(1, std::chrono::seconds(30)) : std::nullopt;
        return closed ? (*closed)[0] : -1;
    }

  private:
    SandboxProcess::User user_;
    SandboxProcess::Child child_;
    bool connected_ = false;
};

// Connections that have shown no form yet: each user within its share, all within the
// pool; root's are proven at once and have places of their own.
TEST_F(DTSocketServerTest, ConnectionsOnProbationAreBoundedPerUserAndInAll) {
    server_.reset();
    server_ = DTSocketServer::initWithLocalSocketPath(
        brokerPath_, *authority_,
        {.clients = 4, .reserved = 2, .unproven = 5, .unprovenPerUser = 3});
    ASSERT_NE(server_, nullptr);
    server_->run();
    const Bytes answered = request(form_, (base_ / "nobody-listens").string());
    serve([&] {
        // Accepts are handled in order: once a later connection is served, every earlier
        // one has been admitted or closed. The markers are root's and stay open.
        std::vector<std::unique_ptr<BrokerConnection>> root;
        const auto settled = [&] {
            root.push_back(std::make_unique<BrokerConnection>(brokerPath_));
            ASSERT_TRUE(root.back()->send(answered));
            ASSERT_EQ(root.back()->receive().byte, 'E');
        };
        ConnectionsAs nobody(kNobody, brokerPath_, 5);
        ASSERT_TRUE(nobody.connected());
        settled();
        EXPECT_EQ(nobody.closedByBroker(), 2);  // past its share
        ConnectionsAs other(kNobody - 1, brokerPath_, 5);
        ASSERT_TRUE(other.connected());
        settled();
        EXPECT_EQ(other.closedByBroker(), 3);  // past the pool
        // Root has the rest of its places, then nothing more.
        for (int i = 0; i < 2; ++i) {
            root.push_back(std::make_unique<BrokerConnection>(brokerPath_));
            ASSERT_TRUE(root.back()->send(request(form_, targetPath())));
            expectConnectedToTarget(root.back()->receive());
        }
        BrokerConnection over(brokerPath_);
        (void)over.send(answered);  // may already fail on the closed connection
        EXPECT_EQ(over.receive().byte, -1);
    });
}

TEST_F(DTSocketServerTest, AUsersConnectionWhoseFormPassesLeavesProbation) {
    server_.reset();
    // One connection on probation per user: a second connection of nobody's is served only
    // when the first one's form has passed and it left probation.
    server_ = DTSocketServer::initWithLocalSocketPath(
        brokerPath_, *authority_,
        {.clients = 6, .reserved = 2, .unproven = 6, .unprovenPerUser = 1});
    ASSERT_NE(server_, nullptr);
    server_->run();
    AuthorizationExternalForm granted{};
    granted.fill(0x71);
    ASSERT_NO_FATAL_FAILURE(grantToNobody(granted));

    // nobody's first connection proves the form (or says nothing yet), then a second one
    // asks: 'E' when it was served (nobody listens at the path), '0' when the broker closed
    // it.
    const auto secondAfter = [&](std::optional<AuthorizationExternalForm> form) {
        const Bytes first =
            form ? request(Bytes(form->begin(), form->end()), (base_ / "nobody-listens").string())
                 : Bytes();
        const Bytes second = request(form_, (base_ / "nobody-listens").string());
        int status = -1;
        serve([&] {
            SandboxProcess::Options options;
            options.user = &SandboxProcess::nobody();
            options.capture = SandboxProcess::Capture::Inherit;
            status =
                SandboxProcess::runFunction(
                    [&] {
                        const auto connect = [&] {
                            const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
                            sockaddr_un address{};
                            address.sun_family = AF_UNIX;
                            std::memcpy(address.sun_path, brokerPath_.data(), brokerPath_.size());
                            return ::connect(fd, reinterpret_cast<sockaddr*>(&address),
                                             sizeof address) == 0
                                       ? fd
                                       : -1;
                        };
                        const int a = connect();
                        char byte = 0;
                        if (a < 0 ||
                            (!first.empty() && (::write(a, first.data(), first.size()) < 0 ||
                                                ::recv(a, &byte, 1, 0) != 1))) {
                            return 2;
                        }
                        const int b = connect();
                        (void)::send(b, second.data(), second.size(), MSG_NOSIGNAL);
                        return ::recv(b, &byte, 1, 0) == 1 ? static_cast<int>(byte) : '0';
                    },
                    options)
                    .status;
        });
        return status > 0 && status < 128 ? static_cast<char>(status) : '?';
    };
    EXPECT_EQ(secondAfter(granted), 'E');
    EXPECT_EQ(secondAfter(std::nullopt), '0');
}

// Proven places: the others' share is all but root's reserved ones. A form that passes when
// no place is left for it ends its connection as a refused one does; root still gets in.
TEST_F(DTSocketServerTest, ProvenUsersNeverTakeRootsPlaces) {
    server_.reset();
    server_ = DTSocketServer::initWithLocalSocketPath(
        brokerPath_, *authority_,
        {.clients = 4, .reserved = 2, .unproven = 4, .unprovenPerUser = 2});
    ASSERT_NE(server_, nullptr);
    server_->run();
    AuthorizationExternalForm granted{};
    granted.fill(0x72);
    ASSERT_NO_FATAL_FAILURE(grantToNobody(granted));
    const Bytes asked =
        request(Bytes(granted.begin(), granted.end()), (base_ / "nobody-listens").string());
    const Bytes answered = request(form_, (base_ / "nobody-listens").string());
    serve([&] {
        // nobody's three connections ask one after the other and stay open: each reply byte,
        // '0' for a connection the broker closed.
        SandboxProcess::Options options;
        options.user = &SandboxProcess::nobody();
        options.pipes = true;
        SandboxProcess::Child child = SandboxProcess::spawnFunction(
            [&] {
                std::vector<int> fds;
                std::string replies;
                for (int i = 0; i < 3; ++i) {
                    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
                    sockaddr_un address{};
                    address.sun_family = AF_UNIX;
                    std::memcpy(address.sun_path, brokerPath_.data(), brokerPath_.size());
                    char byte = '0';
                    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
                        ::send(fd, asked.data(), asked.size(), MSG_NOSIGNAL) < 0 ||
                        ::recv(fd, &byte, 1, 0) != 1) {
                        byte = '0';
                    }
                    replies += byte;
                    fds.push_back(fd);
                }
                (void)::write(STDOUT_FILENO, replies.data(), replies.size());
                char byte;
                (void)::read(STDIN_FILENO, &byte, 1);  // end of input: leave
                return 0;
            },
            options);
        EXPECT_EQ(child.read(3, std::chrono::seconds(30)), "EE0");
        std::vector<std::unique_ptr<BrokerConnection>> root;
        for (int i = 0; i < 2; ++i) {
            root.push_back(std::make_unique<BrokerConnection>(brokerPath_));
            ASSERT_TRUE(root.back()->send(request(form_, targetPath())));
            expectConnectedToTarget(root.back()->receive());
        }
        BrokerConnection over(brokerPath_);
        (void)over.send(answered);  // may already fail on the closed connection
        EXPECT_EQ(over.receive().byte, -1);
        child.closeInput();
        EXPECT_EQ(child.wait(std::chrono::seconds(30)), 0);
    });
}

TEST_F(DTSocketServerTest, AUsersPlacesComeBackWhenItsConnectionsClose) {
    server_.reset();
    // Room for one round of a user's connections, not for two.
    server_ = DTSocketServer::initWithLocalSocketPath(
        brokerPath_, *authority_,
        {.clients = 4, .reserved = 2, .unproven = 3, .unprovenPerUser = 3});
    ASSERT_NE(server_, nullptr);
    server_->run();
    const Bytes answered = request(form_, (base_ / "nobody-listens").string());
    const auto clientCount = [&] {
        std::promise<std::size_t> count;
        RunLoop::main().perform([&] { count.set_value(server_->clientCount()); });
        return count.get_future().get();
    };
    serve([&] {
        for (int round = 0; round < 4; ++round) {
            SCOPED_TRACE(round);
            {
                ConnectionsAs nobody(kNobody, brokerPath_, 3);
                ASSERT_TRUE(nobody.connected());
                // Served after them, so theirs are settled; it closes at the end of the round.
                BrokerConnection marker(brokerPath_);
                ASSERT_TRUE(marker.send(answered));
                ASSERT_EQ(marker.receive().byte, 'E');
                EXPECT_EQ(nobody.closedByBroker(), 0);
            }
            // The broker has seen every connection of the round end.
            for (int wait = 0; wait < 3000 && clientCount() != 0; ++wait) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            ASSERT_EQ(clientCount(), 0u);
        }
    });
}

// A client that sends requests and never reads the replies fills its connection; the broker
// then drops it rather than lose replies and serve on.
TEST_F(DTSocketServerTest, AClientThatNeverReadsItsRepliesIsDropped) {
    // Answered "E" at once: the path is not UTF-8.
    Bytes requests;
    for (int i = 0; i < 1024; ++i) {
        const Bytes one = request(form_, "\xff");
        requests.insert(requests.end(), one.begin(), one.end());
    }
    serve([&] {
        BrokerConnection greedy(brokerPath_);
        // Far more replies than the connection holds, unless the broker lets them go.
        bool dropped = false;
        for (int batch = 0; batch < 200 && !dropped; ++batch) {
            dropped = !greedy.send(requests);
        }
        ASSERT_TRUE(dropped) << "the broker served on while its replies were not read";
        // What was sent before the drop is there to read; then the end, not a wait.
        std::size_t replies = 0;
        for (auto reply = greedy.receive(); reply.byte != -1; reply = greedy.receive()) {
            EXPECT_EQ(reply.byte, 'E');
            ++replies;
        }
        EXPECT_GT(replies, 0u);
        // Others are served meanwhile.
        BrokerConnection other(brokerPath_);
        ASSERT_TRUE(other.send(request(form_, targetPath())));
        expectConnectedToTarget(other.receive());
    });
}

// At the broker's own deadline, and close to it: the receive timeout of the client end is
// far later, so an end of stream within a second of the deadline is the broker's doing.
TEST_F(DTSocketServerTest, AConnectionWithoutRightsIsClosedAtItsDeadline) {
    using Clock = std::chrono::steady_clock;
    const Bytes partialRights = [&] {
        Bytes bytes;
        appendLength(&bytes, 32);
        bytes.insert(bytes.end(), form_.begin(), form_.begin() + 16);
        return bytes;
    }();
    serve([&] {
        const auto connected = Clock::now();
        BrokerConnection idle(brokerPath_);
        BrokerConnection partial(brokerPath_);
        ASSERT_TRUE(partial.send(partialRights));
        BrokerConnection proven(brokerPath_);
        ASSERT_TRUE(proven.send(request(form_, (base_ / "nobody-listens").string())));
        ASSERT_EQ(proven.receive().byte, 'E');
        for (BrokerConnection* connection : {&partial, &idle}) {
            EXPECT_EQ(connection->receive().byte, -1);  // closed by the broker, no reply
            const auto closedAfter = Clock::now() - connected;
            EXPECT_GE(closedAfter, DTSocketServer::kRightsDeadline);
            EXPECT_LT(closedAfter, DTSocketServer::kRightsDeadline + std::chrono::seconds(1));
        }
        // Rights once proven keep the connection, idle or not.
        ASSERT_TRUE(proven.send(request(form_, targetPath())));
        expectConnectedToTarget(proven.receive());
    });
}

// Out of descriptors the broker does not spin on its still-readable socket: it waits before
// trying again, and serves the connection once descriptors are free.
TEST_F(DTSocketServerTest, OutOfDescriptorsTheBrokerWaitsThenServes) {
#ifdef __SANITIZE_ADDRESS__
    // The sanitizers' own checks open descriptors; with none free they report false faults.
    GTEST_SKIP() << "runs without the sanitizers only";
#endif
    const auto iteration = [] {
        std::promise<std::uint64_t> now;
        RunLoop::main().perform([&] {
            std::uint64_t value = 0;
            sd_event_get_iteration(RunLoop::main().event(), &value);
            now.set_value(value);
        });
        return now.get_future().get();
    };
    serve([&] {
        const UniqueFd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        ASSERT_TRUE(client);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, brokerPath_.c_str(), sizeof address.sun_path - 1);
        rlimit original{};
        ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
        const int lowestFree = ::dup(0);
        ASSERT_GE(lowestFree, 0);
        ::close(lowestFree);
        rlimit exhausted = original;
        exhausted.rlim_cur = static_cast<rlim_t>(lowestFree);
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &exhausted), 0);
        const bool connected =
            ::connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        const std::uint64_t start = iteration();
        std::this_thread::sleep_for(DTSocketServer::kAcceptRetryDelay / 2);
        const std::uint64_t end = iteration();
        ::setrlimit(RLIMIT_NOFILE, &original);
        ASSERT_TRUE(connected);
        // Waiting takes a handful of loop turns; a spin takes one per failed accept.
        EXPECT_LT(end - start, 10u);
        const Bytes asked = request(form_, targetPath());
        ASSERT_EQ(::send(client.get(), asked.data(), asked.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(asked.size()));
        char byte = 0;
        timeval limit{30, 0};
        ::setsockopt(client.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        EXPECT_EQ(::recv(client.get(), &byte, 1, 0), 1);
        EXPECT_EQ(byte, 'F');
    });
}

TEST_F(DTSocketServerTest, NoServerWhereNoSocketCanBeMade) {
    fs::create_directories(base_ / "full" / "inner");
    EXPECT_EQ(DTSocketServer::initWithLocalSocketPath((base_ / "full").string(), *authority_),
              nullptr);
    EXPECT_FALSE(DTSocketServer::runWithLocalSocketPath((base_ / "full").string(), *authority_));
    EXPECT_FALSE(DTSocketServer::runWithLocalSocketPath("", *authority_));
}

}  // namespace
