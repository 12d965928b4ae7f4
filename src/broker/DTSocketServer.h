// The socket broker: listens on a local socket that everyone may open and runs one
// DTSocketServerClient per accepted connection.
//
// Anyone may connect, so connections are bounded, in two pools:
// - A connection that has not yet shown a rights packet that passes is on probation: it is
//   closed at kRightsDeadline, and each user may hold kMaxUnprovenPerUser of them, all users
//   together kMaxUnproven. Any group of users fills at most their own share of that pool
//   (16 users take half of it), so an administrator's connection always gets in and has its
//   form checked, however many others wait.
// - A proven connection (root's, known by the connection's peer credentials, from the start;
//   anyone else's once its form passed) takes one of kMaxClients places, of which the last
//   kReservedClients are root's alone. A form that passes when no place is left ends its
//   connection like a refused one.
// A connection over a bound is closed at once; the others are served on.
//
// Each connection handed a socket leaves one audit entry, written once the reply has gone
// out (see DTSocketServerClient.h); entries still queued when the server goes are written
// then.
//
// Threading: main thread only; accepting and reading happen on the main run loop.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "broker/DTSocketServerClient.h"
#include "platform/loop/FileHandle.h"
#include "platform/loop/RunLoop.h"
#include "rights/Authority.h"

class DTSocketServer {
  public:
    static constexpr std::string_view kDaemonSocketPath = "/var/run/com.zentu.pro.deploy";
    // Each connection costs the daemon a descriptor while it stays open.
    static constexpr std::size_t kMaxClients = 64;
    static constexpr std::size_t kReservedClients = 16;
    static constexpr std::size_t kMaxUnproven = 128;
    static constexpr std::size_t kMaxUnprovenPerUser = 4;
    static constexpr std::chrono::seconds kRightsDeadline{5};
    // What one read takes from a connection; requests are far smaller (DTSocketServerProtocol).
    static constexpr std::size_t kReadSize = 64 * 1024;
    static constexpr std::chrono::milliseconds kAcceptRetryDelay = FileHandle::kAcceptRetryDelay;

    struct Limits {
        std::size_t clients = kMaxClients;        // proven connections
        std::size_t reserved = kReservedClients;  // of those, root's alone
        std::size_t unproven = kMaxUnproven;
        std::size_t unprovenPerUser = kMaxUnprovenPerUser;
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
    ~DTSocketServer();  // writes the audit entries still queued

    // Starts accepting connections.
    void run();
    // Serves the accepted connection, or closes it at once when a bound refuses its peer.
    void connectionAccepted(std::shared_ptr<FileHandle> connection);
    // client's rights passed: true when it holds a proven place from now on (it may hold one
    // already), false when none is left for it.
    bool clientAuthorized(DTSocketServerClient& client);
    // Ends client's connection and destroys it.
    void clientDisconnected(DTSocketServerClient& client);

    // One socket asked for, handed out or not, by peer: its audit entry is written once the
    // current handler (which sends the reply) has returned.
    void recordHandOut(const DTSocketServerClient::Peer& peer, std::string path, bool handedOut);

    // The buffer every connection reads into, kReadSize bytes: connections are served one at a
    // time, and what a read brings is consumed before the next.
    std::uint8_t* readBuffer() { return readBuffer_.get(); }

    const FileHandle& socket() const { return *socket_; }
    const Authority& authority() const { return authority_; }
    std::size_t clientCount() const { return clients_.size(); }

  private:
    struct Entry {
        std::unique_ptr<DTSocketServerClient> client;
        uid_t user;
        bool root;
        bool proven;
    };
    struct HandOut {
        DTSocketServerClient::Peer peer;
        std::string path;
        bool handedOut;
    };
    // Shared with the loop's deferred writer, which may run after the server has gone.
    struct HandOuts {
        std::vector<HandOut> pending;
        bool scheduled = false;
        void write();
    };

    // Accepts one connection the listening socket has ready. Out of descriptors or memory
    // it waits kAcceptRetryDelay first: the pending connection keeps the socket readable.
    void acceptReady();
    // Whether a connection of user's may be served now.
    bool admits(uid_t user, bool root) const;
    // Leaves the probation pool (counts only).
    void leaveProbation(uid_t user);

    std::unique_ptr<FileHandle> socket_;
    const Authority& authority_;
    Limits limits_;
    std::unique_ptr<std::uint8_t[]> readBuffer_;
    std::unordered_map<const DTSocketServerClient*, Entry> clients_;
    std::map<uid_t, std::size_t> unprovenPerUser_;
    std::size_t unproven_ = 0;
    std::size_t proven_ = 0;
    std::size_t provenOthers_ = 0;  // proven connections that are not root's
    std::shared_ptr<HandOuts> handOuts_ = std::make_shared<HandOuts>();
    // The listening socket stays registered with the loop while the server runs.
    EventSource acceptWatch_;  // last: ends first
};
