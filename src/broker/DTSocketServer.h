// The socket broker: listens on a local socket that everyone may open and runs one
// DTSocketServerClient per accepted connection.
//
// Threading: main thread only; accepting and reading happen on the main run loop.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>
#include <unordered_map>

#include "broker/DTSocketServerClient.h"
#include "platform/Authority.h"
#include "platform/FileHandle.h"
#include "platform/NotificationCenter.h"

class DTSocketServer {
  public:
    static constexpr std::string_view kDaemonSocketPath = "/var/run/com.zentu.pro.deploy";
    // Anyone may connect and a connection stays open between requests, so without a bound
    // one local user could take every descriptor the daemon has. A connection above it is
    // closed at once.
    static constexpr std::size_t kMaxClients = 64;

    // Makes a server for path and runs it for the rest of the process; false when the
    // listening socket cannot be made.
    static bool runWithLocalSocketPath(std::string_view path,
                                       const Authority& authority = Authority::shared());

    // A server listening at path, or null when the socket cannot be made. The path gets
    // mode 0777 either way. Forms are judged by authority, which outlives the server.
    static std::unique_ptr<DTSocketServer> initWithLocalSocketPath(
        std::string_view path, const Authority& authority = Authority::shared());

    DTSocketServer(std::unique_ptr<FileHandle> socket, const Authority& authority)
        : socket_(std::move(socket)), authority_(authority) {}
    DTSocketServer(const DTSocketServer&) = delete;
    DTSocketServer& operator=(const DTSocketServer&) = delete;

    // Starts accepting connections.
    void run();
    // Serves the accepted connection, or closes it at once when kMaxClients are served.
    void fileHandleConnectionAcceptedNotification(const Notification& notification);
    // Ends client's connection and destroys it.
    void clientDisconnected(DTSocketServerClient& client);

    const FileHandle& socket() const { return *socket_; }
    const Authority& authority() const { return authority_; }
    std::size_t clientCount() const { return clients_.size(); }

  private:
    std::unique_ptr<FileHandle> socket_;
    const Authority& authority_;
    std::unordered_map<const DTSocketServerClient*, std::unique_ptr<DTSocketServerClient>> clients_;
    NotificationCenter::Subscription acceptSubscription_;  // last: ends first
};
