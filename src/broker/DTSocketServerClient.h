// One accepted broker connection: reads requests, checks each request's rights, connects
// to the named socket as root and passes the connected descriptor back.
//
// Replies are one byte: "F" with the descriptor in an SCM_RIGHTS message, or "E" without
// one (nothing could be connected, or the path was empty or not UTF-8); the connection
// then waits for the next request. Anything else ends the connection without a reply:
// end of stream, a zero or oversized length, a refused rights packet (or one that passes
// when the server has no place left for it), a failed send. A reply that cannot be sent at
// once (the client does not read its replies) counts as a failed send, so no client can
// stall the loop.
//
// The connect to the target never waits (LocalDomainSocket::...WithoutWaiting): a
// target whose backlog is full is answered "E" at once rather than blocking every other
// client until it accepts. A path too long for a socket address is answered "E" too.
//
// A connection whose first rights packet has not passed within its deadline is ended: only
// a client that proved administrator rights may keep a connection open.
//
// The request's own path is kept short: the connection stays watched by the loop for its
// whole life, reads go into the server's buffer, the peer's credentials are those read at
// accept, and the audit entry of each socket asked for is handed to the server, which
// writes it once the reply has gone out.
//
// Threading: main thread only, like its owner.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "broker/DTSocketServerProtocol.h"
#include "platform/base/Error.h"
#include "platform/loop/FileHandle.h"

class DTSocketServer;

class DTSocketServerClient : private DTSocketServerProtocol::Delegate {
  public:
    // Who is at the other end, as the kernel told at connect.
    struct Peer {
        std::optional<uid_t> uid;
        std::optional<pid_t> pid;
    };

    static std::unique_ptr<DTSocketServerClient> makeWithFileHandle(
        std::shared_ptr<FileHandle> connection, DTSocketServer& owner, Peer peer,
        std::chrono::microseconds rightsDeadline);

    // Starts watching connection for data and the deadline for its rights. owner outlives
    // the client.
    DTSocketServerClient(std::shared_ptr<FileHandle> connection, DTSocketServer& owner, Peer peer,
                         std::chrono::microseconds rightsDeadline);
    DTSocketServerClient(const DTSocketServerClient&) = delete;
    DTSocketServerClient& operator=(const DTSocketServerClient&) = delete;
    ~DTSocketServerClient() override = default;

    // Takes what can be read now. May end the connection, which destroys this client.
    void connectionReadable();

    bool checkRights(std::span<const std::uint8_t> rights) override;
    bool handleSocketPath(const std::optional<std::string>& path) override;
    bool postFileHandle(const FileHandle& handle);
    bool postError(const Error& error);
    // Sends "E", or "F" with descriptor; true when the message went out.
    bool postValue(int descriptor, bool isError);

    const FileHandle& connection() const { return *connection_; }
    const DTSocketServerProtocol& protocol() const { return protocol_; }
    const Peer& peer() const { return peer_; }

  private:
    DTSocketServer& owner_;
    std::shared_ptr<FileHandle> connection_;
    Peer peer_;
    DTSocketServerProtocol protocol_;
    EventSource rightsDeadline_;
    EventSource readable_;  // last: ends first
};
