/*
 * Exercises LocalDomainSocket against real sockets in a throwaway directory that the fixture makes
 * for a test and removes afterwards. Server handles are opened on paths there, client handles
 * connect to them in the same thread, and the kernel's queue of pending connections lets a connect
 * finish before accept is called. Failure tests compare the errno carried in Error and count the
 * process's descriptors before and after, so a leaked socket shows up as a changed count. Later
 * tests cover a full backlog, overlong paths and the write stream built on a client handle.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "broker/LocalDomainSocket.h"

namespace {

namespace fs = std::filesystem;

// Counts the entries of /proc/self/fd, so it needs Linux's procfs. The iterator's own open
// directory is among them, which makes the number one too high; since that happens in each call,
// comparing two results still works.
std::size_t openDescriptors() {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), {}));
}

class LocalDomainSocketTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp overwrites the six X characters in place, so this has to be a writable array and
        // not a pointer to a literal.
        char dir[] = "/tmp/lds-XXXXXX";
        ASSERT_NE(::mkdtemp(dir), nullptr);
        dir_ = dir;
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string path(const std::string& name) const { return (dir_ / name).string(); }

    fs::path dir_;
};

TEST_F(LocalDomainSocketTest, ServerAndClientConnect) {
    Error error;
    auto server = LocalDomainSocket::fileHandleWithServerSocketAtPath(path("s"), &error);
    ASSERT_NE(server, nullptr);
    EXPECT_TRUE(fs::is_socket(path("s")));
    auto client = LocalDomainSocket::fileHandleWithSocketAtPath(path("s"), &error);
    ASSERT_NE(client, nullptr);
    // Taking the first connection off the queue here also makes room for the second client below,
    // which does not wait for a free place.
    const int accepted = ::accept(server->fileDescriptor(), nullptr, nullptr);
    ASSERT_GE(accepted, 0);
    ASSERT_EQ(::write(client->fileDescriptor(), "hi", 2), 2);
    char buffer[2];
    EXPECT_EQ(::read(accepted, buffer, 2), 2);
    ::close(accepted);

    auto quick = LocalDomainSocket::fileHandleWithSocketAtPathWithoutWaiting(path("s"));
    ASSERT_NE(quick, nullptr);
    // A failing fcntl returns -1, which has all bits set, so the check would fail then too.
    EXPECT_EQ(::fcntl(quick->fileDescriptor(), F_GETFL) & O_NONBLOCK, 0);  // blocking again
}

TEST_F(LocalDomainSocketTest, ServerReplacesWhatLiesAtThePath) {
    {
        // Closing a Unix socket does not unlink its name, so the end of this scope leaves a socket
        // file with no listener behind it.
        auto stale = LocalDomainSocket::fileHandleWithServerSocketAtPath(path("stale"));
        ASSERT_NE(stale, nullptr);
    }
    std::ofstream(path("file")) << "x";
    fs::create_directory(path("emptydir"));
    for (const char* name : {"stale", "file", "emptydir"}) {
        SCOPED_TRACE(name);
        auto server = LocalDomainSocket::fileHandleWithServerSocketAtPath(path(name));
        ASSERT_NE(server, nullptr);
        EXPECT_TRUE(fs::is_socket(path(name)));
    }
}

TEST_F(LocalDomainSocketTest, FailuresReportErrnoAndLeaveNoDescriptor) {
    fs::create_directories(path("full/inner"));
    struct Case {
        const char* name;
        std::string path;
        bool isServer;
        std::int64_t code;
    };
    // The expected codes separate bad arguments (EINVAL) from what the file system reports. The
    // zero-byte path passes its length, 6, explicitly: four characters of "/tmp", the zero and the
    // "x". Without it the string would end after "/tmp".
    const Case cases[] = {
        {"empty server path", "", true, EINVAL},
        {"empty client path", "", false, EINVAL},
        {"zero byte in path", std::string("/tmp\0x", 6), false, EINVAL},
        {"non-empty directory", path("full"), true, ENOTEMPTY},
        {"nothing there", path("missing"), false, ENOENT},
        {"server in a missing folder", path("nope/s"), true, ENOENT},
    };
    std::ofstream(path("plain")) << "x";
    // Taken once the setup stream above has closed, at the end of its own statement, so that
    // stream's descriptor is not in the baseline.
    const std::size_t before = openDescriptors();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh Error per case keeps a code left by the previous case from satisfying the
        // checks.
        Error error;
        EXPECT_EQ(LocalDomainSocket::fileHandleWithSocketAtPath(c.path, c.isServer, &error),
                  nullptr);
        EXPECT_EQ(error.domain, NSPOSIXErrorDomain);
        EXPECT_EQ(error.code, c.code);
        EXPECT_TRUE(error.userInfo.empty());
        EXPECT_EQ(openDescriptors(), before);
    }
    Error error;
    // The path exists but is a regular file, so connect gives ECONNREFUSED, unlike the ENOENT of a
    // missing path.
    EXPECT_EQ(LocalDomainSocket::fileHandleWithSocketAtPath(path("plain"), &error), nullptr);
    EXPECT_EQ(error.code, ECONNREFUSED);
    EXPECT_EQ(LocalDomainSocket::fileHandleWithSocketAtPath(path("missing")),
              nullptr);  // no error place
    EXPECT_EQ(openDescriptors(), before);
    // The server attempt on "full" must fail without having deleted anything inside it.
    EXPECT_TRUE(fs::exists(path("full/inner")));
}

TEST_F(LocalDomainSocketTest, RefusedConnectWithNobodyListening) {
    {
        // Once this handle is gone the name remains, and that is why the code expected below is
        // ECONNREFUSED and not ENOENT.
        auto gone = LocalDomainSocket::fileHandleWithServerSocketAtPath(path("gone"));
        ASSERT_NE(gone, nullptr);
    }
    const std::size_t before = openDescriptors();
    for (bool wait : {true, false}) {
        Error error;
        auto handle = wait ? LocalDomainSocket::fileHandleWithSocketAtPath(path("gone"), &error)
                           : LocalDomainSocket::fileHandleWithSocketAtPathWithoutWaiting(
                                 path("gone"), &error);
        EXPECT_EQ(handle, nullptr);
        EXPECT_EQ(error.code, ECONNREFUSED);
        EXPECT_EQ(openDescriptors(), before);
    }
}

TEST_F(LocalDomainSocketTest, ConnectWithoutWaitingFailsAtOnceOnAFullBacklog) {
    auto server = LocalDomainSocket::fileHandleWithServerSocketAtPath(path("busy"));
    ASSERT_NE(server, nullptr);
    // Fill the backlog of 0 with connections nobody accepts.
    std::vector<std::unique_ptr<FileHandle>> pending;
    Error error;
    // Eight is just an upper bound. Linux queues one connection for a backlog of 0, so the first
    // attempt succeeds and the second fails with EAGAIN, leaving one handle in pending.
    for (int i = 0; i < 8; ++i) {
        auto handle =
            LocalDomainSocket::fileHandleWithSocketAtPathWithoutWaiting(path("busy"), &error);
        if (!handle) {
            break;
        }
        pending.push_back(std::move(handle));
    }
    EXPECT_LT(pending.size(), 8u);
    EXPECT_EQ(error.code, EAGAIN);
    // The ones made are blocking, as whoever they are handed to expects a socket to be.
    ASSERT_FALSE(pending.empty());
    for (const auto& handle : pending) {
        EXPECT_EQ(::fcntl(handle->fileDescriptor(), F_GETFL) & O_NONBLOCK, 0);
    }
}

// A cut path would name another file: whoever can bind there would receive root's
// connection (or a server would clear and take another's socket).
TEST_F(LocalDomainSocketTest, PathsLongerThanTheAddressAreRefusedNeverCut) {
    // Pads with 'a' to an exact byte length: the directory and slash take 16 bytes, so a length of
    // 150 adds 134. The length must not be below that prefix, or the unsigned subtraction wraps
    // round.
    const auto pathOf = [&](std::size_t length) {
        std::string path = dir_.string() + "/";
        return path + std::string(length - path.size(), 'a');
    };
    const std::string longest = pathOf(LocalDomainSocket::kMaxPathLength);
    auto server = LocalDomainSocket::fileHandleWithServerSocketAtPath(longest);
    ASSERT_NE(server, nullptr);
    EXPECT_NE(LocalDomainSocket::fileHandleWithSocketAtPath(longest), nullptr);

    // Someone listens at the 103-byte prefix of a long path; a file lies at the longest one.
    const std::string tooLong = pathOf(150);
    auto prefixListener =
        LocalDomainSocket::fileHandleWithServerSocketAtPath(tooLong.substr(0, 103));
    ASSERT_NE(prefixListener, nullptr);
    ::fcntl(prefixListener->fileDescriptor(), F_SETFL, O_NONBLOCK);
    // This name equals the first path tried in the loop. An ordinary file may have it, as the
    // limit applies to socket addresses and not to file names.
    std::ofstream(tooLong.substr(0, LocalDomainSocket::kMaxPathLength + 1)) << "kept";
    const std::size_t before = openDescriptors();
    for (const std::string& path : {pathOf(LocalDomainSocket::kMaxPathLength + 1), tooLong}) {
        for (bool isServer : {false, true}) {
            SCOPED_TRACE(std::to_string(path.size()) + (isServer ? " server" : " client"));
            Error error;
            EXPECT_EQ(LocalDomainSocket::fileHandleWithSocketAtPath(path, isServer, &error),
                      nullptr);
            EXPECT_EQ(error.code, ENAMETOOLONG);
            EXPECT_EQ(LocalDomainSocket::fileHandleWithSocketAtPathWithoutWaiting(path, &error),
                      nullptr);
            EXPECT_EQ(error.code, ENAMETOOLONG);
            EXPECT_EQ(openDescriptors(), before);
        }
    }
    // The listener was made non-blocking so that an empty queue yields EAGAIN here; a blocking
    // accept would hang the test. An entry in the queue would mean some long path had been cut to
    // 103 bytes.
    EXPECT_EQ(::accept(prefixListener->fileDescriptor(), nullptr, nullptr), -1);
    EXPECT_EQ(errno, EAGAIN);
    // Opening a server replaces a plain file at its path, so the file's survival shows that the
    // length is refused before anything is removed.
    EXPECT_TRUE(fs::is_regular_file(tooLong.substr(0, LocalDomainSocket::kMaxPathLength + 1)));
    EXPECT_TRUE(fs::is_socket(tooLong.substr(0, 103)));
}

}  // namespace

namespace {

// The client handle's write stream carries bytes to the peer, leaves the handle's socket open
// when it closes, fails (without SIGPIPE) once the peer has gone, and is null for a handle
// without a descriptor.
TEST_F(LocalDomainSocketTest, OutputStreamWritesOverTheHandlesSocket) {
    auto server = LocalDomainSocket::fileHandleWithServerSocketAtPath(path("s"));
    ASSERT_NE(server, nullptr);
    auto client = LocalDomainSocket::fileHandleWithSocketAtPath(path("s"));
    ASSERT_NE(client, nullptr);
    // Owned by UniqueFd so that a failing ASSERT, which returns from the test early, still closes
    // it.
    UniqueFd accepted(::accept(server->fileDescriptor(), nullptr, nullptr));
    ASSERT_TRUE(accepted);

    auto stream = LocalDomainSocket::outputStream(*client);
    ASSERT_NE(stream, nullptr);
    EXPECT_TRUE(stream->hasSpaceAvailable());
    const std::string text = "hello";
    const auto written =
        stream->write(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    ASSERT_TRUE(written.has_value()) << written.error().describe();
    EXPECT_EQ(*written, text.size());
    char buffer[8] = {};
    // The read asks for up to 8 bytes and gets the 5 that were sent.
    EXPECT_EQ(::read(accepted.get(), buffer, sizeof buffer), 5);
    EXPECT_EQ(std::string(buffer, 5), text);

    stream->close();
    EXPECT_FALSE(stream->write(std::span(reinterpret_cast<const std::uint8_t*>("x"), 1)));
    ASSERT_EQ(::write(client->fileDescriptor(), "!", 1), 1);  // the handle's socket stays open
    EXPECT_EQ(::read(accepted.get(), buffer, sizeof buffer), 1);

    // A second stream can be made from the same handle after the first has closed.
    auto again = LocalDomainSocket::outputStream(*client);
    ASSERT_NE(again, nullptr);
    // Closing the accepted end is what makes the writes below fail, so it has to come first.
    accepted.reset();
    std::optional<Error> failure;
    // Stops at the first failure, which must come within two writes. If SIGPIPE were raised, its
    // default action would end the whole test process before any error could be checked.
    for (int i = 0; i < 2 && !failure; ++i) {  // the first write may still be taken
        if (auto result = again->write(std::span(reinterpret_cast<const std::uint8_t*>("x"), 1));
            !result) {
            failure = result.error();
        }
    }
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->code, EPIPE);

    const FileHandle none(-1);
    EXPECT_EQ(LocalDomainSocket::outputStream(none), nullptr);
}

}  // namespace
