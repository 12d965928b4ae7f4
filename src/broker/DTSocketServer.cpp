#include "broker/DTSocketServer.h"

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
    std::unique_ptr<FileHandle> socket = LocalDomainSocket::fileHandleWithServerSocketAtPath(path);
    // Everyone may connect; the rights packet decides what they get.
    ::chmod(std::string(LocalDomainSocket::boundPath(path)).c_str(), 0777);
    if (!socket) {
        return nullptr;
    }
    return std::make_unique<DTSocketServer>(std::move(socket), authority);
}

void DTSocketServer::run() {
    acceptSubscription_ = NotificationCenter::defaultCenter().addObserver(
        NSFileHandleConnectionAcceptedNotification, socket_.get(),
        [this](const Notification& notification) {
            fileHandleConnectionAcceptedNotification(notification);
        });
    socket_->acceptConnectionInBackgroundAndNotify();
}

void DTSocketServer::fileHandleConnectionAcceptedNotification(const Notification& notification) {
    const auto* connection = std::any_cast<std::shared_ptr<FileHandle>>(&notification.item);
    // Left alone, a connection above the bound is closed once the notification is done.
    if (connection != nullptr && *connection && clients_.size() < kMaxClients) {
        auto client = DTSocketServerClient::makeWithFileHandle(*connection, *this);
        const DTSocketServerClient* key = client.get();
        clients_.emplace(key, std::move(client));
    }
    socket_->acceptConnectionInBackgroundAndNotify();
}

void DTSocketServer::clientDisconnected(DTSocketServerClient& client) {
    clients_.erase(&client);
}
