// The socket broker: listens on a local socket that everyone may open and runs one
// DTSocketServerClient per accepted connection.
//
// Anyone may connect, so connections are bounded: kMaxClients in all, of which
// kReservedClients are kept for root (by the peer credentials of the connection) and for
// connections whose rights packet passed (they move there from the others' places, which
// they free), and kMaxClientsPerUser for each other user. A connection that has
// not delivered a rights packet that passes within kRightsDeadline is closed. A connection
// over a bound is closed at once; the others are served on.
//
// Threading: main thread only; accepting and reading happen on the main run loop.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <string_view>
#include <unordered_map>

#include "broker/DTSocketServerClient.h"
#include "rights/Authority.h"
#include "platform/loop/FileHandle.h"
#include "platform/loop/NotificationCenter.h"

class DTSocketServer {
  public:
    static constexpr std::string_view kDaemonSocketPath = "/var/run/com.zentu.pro.deploy";
    // Each connection costs the daemon a descriptor while it stays open.
    static constexpr std::size_t kMaxClients = 64;
    static constexpr std::size_t kReservedClients = 16;
    static constexpr std::size_t kMaxClientsPerUser = 8;
    static constexpr std::chrono::seconds kRightsDeadline{5};

    struct Limits {
        std::size_t clients = kMaxClients;
        std::size_t reserved = kReservedClients;
        std::size_t perUser = kMaxClientsPerUser;
        std::chrono::microseconds rightsDeadline = kRightsDeadline;
    };

    // Makes a server for path and runs it for the rest of the process; false when the
    // listening socket cannot be made.
    static bool runWithLocalSocketPath(std::string_view path,
                                       const Authority& authority = Authority::shared());

    // A server listening at path, or null when the socket cannot be made. The path gets
    // mode 0777 either way. Forms are judged by authority, which outlives the server.
    static std::unique_ptr<DTSocketServer> initWithLocalSocketPath(
        std::string_view path, const Authority& authority = Authority::shared());
    static std::unique_ptr<DTSocketServer> initWithLocalSocketPath(std::string_view path,
                                                                   const Authority& authority,
                                                                   Limits limits);

    DTSocketServer(std::unique_ptr<FileHandle> socket, const Authority& authority);
    DTSocketServer(std::unique_ptr<FileHandle> socket, const Authority& authority, Limits limits);
    DTSocketServer(const DTSocketServer&) = delete;
    DTSocketServer& operator=(const DTSocketServer&) = delete;

    // Starts accepting connections.
    void run();
    // Serves the accepted connection, or closes it at once when a bound refuses its peer.
    void fileHandleConnectionAcceptedNotification(const Notification& notification);
    // client's rights passed: it holds a reserved place from now on.
    void clientAuthorized(DTSocketServerClient& client);
    // Ends client's connection and destroys it.
    void clientDisconnected(DTSocketServerClient& client);

    const FileHandle& socket() const { return *socket_; }
    const Authority& authority() const { return authority_; }
    std::size_t clientCount() const { return clients_.size(); }

  private:
    struct Entry {
        std::unique_ptr<DTSocketServerClient> client;
        uid_t user;
        bool privileged;
    };

    // Whether a connection from user may be served now.
    bool admits(uid_t user, bool privileged) const;

    std::unique_ptr<FileHandle> socket_;
    const Authority& authority_;
    Limits limits_;
    std::unordered_map<const DTSocketServerClient*, Entry> clients_;
    std::map<uid_t, std::size_t> unprivilegedPerUser_;
    std::size_t unprivileged_ = 0;
    NotificationCenter::Subscription acceptSubscription_;  // last: ends first
};
