#include "broker/DTSocketServer.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <syslog.h>

#include <cerrno>
#include <string>
#include <vector>

#include "broker/LocalDomainSocket.h"
#include "platform/base/AuditTrail.h"
#include "platform/loop/RunLoop.h"

namespace {

// The servers started by runWithLocalSocketPath live as long as the process and are
// never destroyed, not even by static destructors at exit.
union RunningServers {
    RunningServers() : value() {}
    ~RunningServers() {}
    std::vector<std::unique_ptr<DTSocketServer>> value;
};

constexpr uid_t kUnknownUser = static_cast<uid_t>(-1);

}  // namespace

bool DTSocketServer::runWithLocalSocketPath(std::string_view path, const Authority& authority) {
    std::unique_ptr<DTSocketServer> server = initWithLocalSocketPath(path, authority);
    if (!server) {
        return false;
    }
    server->run();
    static RunningServers running;
    running.value.push_back(std::move(server));
    return true;
}

std::unique_ptr<DTSocketServer> DTSocketServer::initWithLocalSocketPath(
    std::string_view path, const Authority& authority) {
    return initWithLocalSocketPath(path, authority, Limits{});
}

std::unique_ptr<DTSocketServer> DTSocketServer::initWithLocalSocketPath(std::string_view path,
                                                                        const Authority& authority,
                                                                        Limits limits) {
    std::unique_ptr<FileHandle> socket = LocalDomainSocket::fileHandleWithServerSocketAtPath(path);
    // Everyone may connect; the rights packet decides what they get. A path too long for a
    // socket names none, and its file is left alone.
    if (path.size() <= LocalDomainSocket::kMaxPathLength) {
        ::chmod(std::string(path).c_str(), 0777);
    }
    if (!socket) {
        return nullptr;
    }
    return std::make_unique<DTSocketServer>(std::move(socket), authority, limits);
}

DTSocketServer::DTSocketServer(std::unique_ptr<FileHandle> socket, const Authority& authority)
    : DTSocketServer(std::move(socket), authority, Limits{}) {}

DTSocketServer::DTSocketServer(std::unique_ptr<FileHandle> socket, const Authority& authority,
                               Limits limits)
    : socket_(std::move(socket)),
      authority_(authority),
      limits_(limits),
      // Not zeroed: every read says how much of it holds data.
      readBuffer_(std::make_unique_for_overwrite<std::uint8_t[]>(kReadSize)) {}

DTSocketServer::~DTSocketServer() {
    acceptWatch_.reset();
    clients_.clear();
    handOuts_->write();
}

void DTSocketServer::run() {
    acceptWatch_ =
        RunLoop::current().watchReadable(socket_->fileDescriptor(), [this] { acceptReady(); });
}

void DTSocketServer::acceptReady() {
    // Non-blocking: no read or reply on a connection ever waits (replies are sent so anyway).
    const int fd =
        ::accept4(socket_->fileDescriptor(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
            acceptWatch_ = RunLoop::current().after(kAcceptRetryDelay, [this] { run(); });
            if (!acceptWatch_) {
                run();  // better busy than deaf
            }
        }
        return;  // anything else: the connection went; the watch stays
    }
    connectionAccepted(std::make_shared<FileHandle>(fd));
}

bool DTSocketServer::admits(uid_t user, bool root) const {
    if (root) {
        return proven_ < limits_.clients;
    }
    const auto count = unprovenPerUser_.find(user);
    return unproven_ < limits_.unproven &&
           (count == unprovenPerUser_.end() || count->second < limits_.unprovenPerUser);
}

void DTSocketServer::connectionAccepted(std::shared_ptr<FileHandle> connection) {
    if (!connection) {
        return;
    }
    // The credentials the peer had when it connected, kept by the kernel.
    ucred credentials{};
    socklen_t length = sizeof credentials;
    DTSocketServerClient::Peer peer;
    if (::getsockopt(connection->fileDescriptor(), SOL_SOCKET, SO_PEERCRED, &credentials,
                     &length) == 0 &&
        length == sizeof credentials) {
        peer.uid = credentials.uid;
        peer.pid = credentials.pid;
    }
    const uid_t user = peer.uid.value_or(kUnknownUser);
    // Only root is proven at once; anyone else's connection is on probation until its form
    // passes (clientAuthorized).
    const bool root = peer.uid == 0U;
    // Left alone, a refused connection is closed when its handle goes, here.
    if (!admits(user, root)) {
        return;
    }
    auto client = DTSocketServerClient::makeWithFileHandle(std::move(connection), *this, peer,
                                                           limits_.rightsDeadline);
    const DTSocketServerClient* key = client.get();
    clients_.emplace(key, Entry{std::move(client), user, root, root});
    if (root) {
        ++proven_;
    } else {
        ++unproven_;
        ++unprovenPerUser_[user];
    }
}

void DTSocketServer::leaveProbation(uid_t user) {
    --unproven_;
    if (const auto count = unprovenPerUser_.find(user);
        count != unprovenPerUser_.end() && --count->second == 0) {
        unprovenPerUser_.erase(count);
    }
}

bool DTSocketServer::clientAuthorized(DTSocketServerClient& client) {
    const auto it = clients_.find(&client);
    if (it == clients_.end()) {
        return false;
    }
    Entry& entry = it->second;
    if (entry.proven) {
        return true;
    }
    // Root's reserved places stay root's.
    if (proven_ >= limits_.clients || provenOthers_ + limits_.reserved >= limits_.clients) {
        return false;
    }
    leaveProbation(entry.user);
    entry.proven = true;
    ++proven_;
    ++provenOthers_;
    return true;
}

void DTSocketServer::clientDisconnected(DTSocketServerClient& client) {
    const auto it = clients_.find(&client);
    if (it == clients_.end()) {
        return;
    }
    const Entry& entry = it->second;
    if (!entry.proven) {
        leaveProbation(entry.user);
    } else {
        --proven_;
        if (!entry.root) {
            --provenOthers_;
        }
    }
    clients_.erase(it);  // destroys client
}

void DTSocketServer::recordHandOut(const DTSocketServerClient::Peer& peer, std::string path,
                                   bool handedOut) {
    handOuts_->pending.push_back(HandOut{peer, std::move(path), handedOut});
    if (!handOuts_->scheduled) {
        handOuts_->scheduled = true;
        RunLoop::current().defer([handOuts = handOuts_] { handOuts->write(); });
    }
}

void DTSocketServer::HandOuts::write() {
    scheduled = false;
    for (const HandOut& handOut : pending) {
        audit::Caller caller{handOut.peer.uid, handOut.peer.pid, {}};
        const std::string who =
            caller.uid ? "uid " + std::to_string(*caller.uid) : "an unknown peer";
        audit::record(audit::kBrokerConnection, handOut.handedOut ? LOG_NOTICE : LOG_WARNING,
                      "socket " + handOut.path +
                          (handOut.handedOut ? " handed to " : " not handed to ") + who,
                      caller, "connectSocket", handOut.path,
                      handOut.handedOut ? "handed-out" : "failed");
    }
    pending.clear();
}
