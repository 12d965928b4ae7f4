#include "broker/DTSocketServer.h"

#include <sys/socket.h>
#include <sys/stat.h>

#include <any>
#include <string>
#include <vector>

#include "broker/LocalDomainSocket.h"

namespace {

// The servers started by runWithLocalSocketPath live as long as the process and are
// never destroyed, not even by static destructors at exit.
union RunningServers {
    RunningServers() : value() {}
    ~RunningServers() {}
    std::vector<std::unique_ptr<DTSocketServer>> value;
};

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
    : socket_(std::move(socket)), authority_(authority), limits_(limits) {}

void DTSocketServer::run() {
    acceptSubscription_ = NotificationCenter::defaultCenter().addObserver(
        NSFileHandleConnectionAcceptedNotification, socket_.get(),
        [this](const Notification& notification) {
            fileHandleConnectionAcceptedNotification(notification);
        });
    socket_->acceptConnectionInBackgroundAndNotify();
}

bool DTSocketServer::admits(uid_t user, bool privileged) const {
    if (clients_.size() >= limits_.clients) {
        return false;
    }
    if (privileged) {
        return true;
    }
    const auto count = unprivilegedPerUser_.find(user);
    return unprivileged_ + limits_.reserved < limits_.clients &&
           (count == unprivilegedPerUser_.end() || count->second < limits_.perUser);
}

void DTSocketServer::fileHandleConnectionAcceptedNotification(const Notification& notification) {
    const auto* connection = std::any_cast<std::shared_ptr<FileHandle>>(&notification.item);
    if (connection != nullptr && *connection) {
        // The credentials the peer had when it connected, kept by the kernel.
        ucred peer{};
        socklen_t length = sizeof peer;
        const bool known = ::getsockopt((*connection)->fileDescriptor(), SOL_SOCKET, SO_PEERCRED,
                                        &peer, &length) == 0 &&
                           length == sizeof peer;
        const uid_t user = known ? peer.uid : static_cast<uid_t>(-1);
        // Only root takes a reserved place at once; anyone else's connection moves there
        // when its form passes (clientAuthorized).
        const bool privileged = known && user == 0;
        // Left alone, a refused connection is closed once the notification is done.
        if (admits(user, privileged)) {
            auto client = DTSocketServerClient::makeWithFileHandle(*connection, *this,
                                                                   limits_.rightsDeadline);
            const DTSocketServerClient* key = client.get();
            clients_.emplace(key, Entry{std::move(client), user, privileged});
            if (!privileged) {
                ++unprivileged_;
                ++unprivilegedPerUser_[user];
            }
        }
    }
    socket_->acceptConnectionInBackgroundAndNotify();
}

void DTSocketServer::clientAuthorized(DTSocketServerClient& client) {
    const auto it = clients_.find(&client);
    if (it == clients_.end() || it->second.privileged) {
        return;
    }
    it->second.privileged = true;
    --unprivileged_;
    if (const auto count = unprivilegedPerUser_.find(it->second.user);
        count != unprivilegedPerUser_.end() && --count->second == 0) {
        unprivilegedPerUser_.erase(count);
    }
}

void DTSocketServer::clientDisconnected(DTSocketServerClient& client) {
    const auto it = clients_.find(&client);
    if (it == clients_.end()) {
        return;
    }
    if (!it->second.privileged) {
        --unprivileged_;
        if (const auto count = unprivilegedPerUser_.find(it->second.user);
            count != unprivilegedPerUser_.end() && --count->second == 0) {
            unprivilegedPerUser_.erase(count);
        }
    }
    clients_.erase(it);  // destroys client
}
