// One accepted broker connection: reads requests, checks each request's rights, connects
// to the named socket as root and passes the connected descriptor back.
//
// Replies are one byte: "F" with the descriptor in an SCM_RIGHTS message, or "E" without
// one (nothing could be connected, or the path was empty or not UTF-8); the connection
// then waits for the next request. Anything else ends the connection without a reply:
// end of stream, a zero or oversized length, a refused rights packet, a failed send.
// A reply that cannot be sent at once (the client does not read its replies) counts as
// a failed send, so no client can stall the loop.
//
// The connect to the target never waits (LocalDomainSocket::...WithoutWaiting): a
// target whose backlog is full is answered "E" at once rather than blocking every other
// client until it accepts. A path too long for a socket address is answered "E" too.
//
// A connection whose first rights packet has not passed within its deadline is ended: only
// a client that proved administrator rights may keep a connection open.
//
// Threading: main thread only, like its owner.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "broker/DTSocketServerProtocol.h"
#include "platform/base/Error.h"
#include "platform/loop/FileHandle.h"
#include "platform/loop/NotificationCenter.h"

class DTSocketServer;

class DTSocketServerClient : private DTSocketServerProtocol::Delegate {
  public:
    static std::unique_ptr<DTSocketServerClient> makeWithFileHandle(
        std::shared_ptr<FileHandle> connection, DTSocketServer& owner,
        std::chrono::microseconds rightsDeadline);

    // Starts waiting for data on connection and the deadline for its rights. owner
    // outlives the client.
    DTSocketServerClient(std::shared_ptr<FileHandle> connection, DTSocketServer& owner,
                         std::chrono::microseconds rightsDeadline);
    DTSocketServerClient(const DTSocketServerClient&) = delete;
    DTSocketServerClient& operator=(const DTSocketServerClient&) = delete;
    ~DTSocketServerClient() override = default;

    // May end the connection, which destroys this client.
    void fileHandleDataAvailableNotification(const Notification& notification);

    bool checkRights(std::span<const std::uint8_t> rights) override;
    bool handleSocketPath(const std::optional<std::string>& path) override;
    // One audit entry for a socket asked for, handed out or not.
    void recordHandOut(const std::string& path, bool handedOut) const;
    bool postFileHandle(const FileHandle& handle);
    bool postError(const Error& error);
    // Sends "E", or "F" with descriptor; true when the message went out.
    bool postValue(int descriptor, bool isError);

    const FileHandle& connection() const { return *connection_; }
    const DTSocketServerProtocol& protocol() const { return protocol_; }

  private:
    DTSocketServer& owner_;
    std::shared_ptr<FileHandle> connection_;
    DTSocketServerProtocol protocol_;
    EventSource rightsDeadline_;
    NotificationCenter::Subscription dataSubscription_;  // last: ends first
};
