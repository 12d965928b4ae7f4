#include "broker/DTSocketServerClient.h"

#include <sys/socket.h>
#include <syslog.h>

#include <cerrno>
#include <cstring>

#include "broker/DTSocketServer.h"
#include "broker/LocalDomainSocket.h"
#include "platform/base/AuditTrail.h"
#include "rights/XNTAdminRights.h"

std::unique_ptr<DTSocketServerClient> DTSocketServerClient::makeWithFileHandle(
    std::shared_ptr<FileHandle> connection, DTSocketServer& owner,
    std::chrono::microseconds rightsDeadline) {
    return std::make_unique<DTSocketServerClient>(std::move(connection), owner, rightsDeadline);
}

DTSocketServerClient::DTSocketServerClient(std::shared_ptr<FileHandle> connection,
                                           DTSocketServer& owner,
                                           std::chrono::microseconds rightsDeadline)
    : owner_(owner), connection_(std::move(connection)), protocol_(*this) {
    rightsDeadline_ = RunLoop::current().after(rightsDeadline, [this] {
        owner_.clientDisconnected(*this);  // destroys this client
    });
    dataSubscription_ = NotificationCenter::defaultCenter().addObserver(
        NSFileHandleDataAvailableNotification, connection_.get(),
        [this](const Notification& notification) {
            fileHandleDataAvailableNotification(notification);
        });
    connection_->waitForDataInBackgroundAndNotify();
}

void DTSocketServerClient::fileHandleDataAvailableNotification(const Notification&) {
    const std::vector<std::uint8_t> data = connection_->availableData();
    if (data.empty() || !protocol_.receive(data)) {
        owner_.clientDisconnected(*this);  // destroys this client
        return;
    }
    connection_->waitForDataInBackgroundAndNotify();
}

bool DTSocketServerClient::checkRights(std::span<const std::uint8_t> rights) {
    const bool passed = XNTAdminRights::checkExternalFormFor(DTAdministratorOperation::BrokerSocket,
                                                             rights, owner_.authority());
    if (passed) {
        rightsDeadline_.reset();
        owner_.clientAuthorized(*this);
    }
    return passed;
}

bool DTSocketServerClient::handleSocketPath(const std::optional<std::string>& path) {
    Error error = Error::posix(EINVAL);
    std::unique_ptr<FileHandle> target;
    if (path) {
        target = LocalDomainSocket::fileHandleWithSocketAtPathWithoutWaiting(*path, &error);
    }
    // Recorded before the answer goes out, so that the entry is there once the client
    // has its socket.
    recordHandOut(path.value_or(std::string()), target != nullptr);
    // The passed copy travels with the message; ours closes when target goes.
    return target ? postFileHandle(*target) : postError(error);
}

void DTSocketServerClient::recordHandOut(const std::string& path, bool handedOut) const {
    ucred peer{};
    socklen_t length = sizeof peer;
    audit::Caller caller;
    if (::getsockopt(connection_->fileDescriptor(), SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 &&
        length == sizeof peer) {
        caller.uid = peer.uid;
        caller.pid = peer.pid;
    }
    const std::string who = caller.uid ? "uid " + std::to_string(*caller.uid) : "an unknown peer";
    audit::record(
        audit::kBrokerConnection, handedOut ? LOG_NOTICE : LOG_WARNING,
        (handedOut ? "socket " + path + " handed to " : "socket " + path + " not handed to ") + who,
        caller, "connectSocket", path, handedOut ? "handed-out" : "failed");
}

bool DTSocketServerClient::postFileHandle(const FileHandle& handle) {
    return postValue(handle.fileDescriptor(), false);
}

bool DTSocketServerClient::postError(const Error&) {
    return postValue(-1, true);
}

bool DTSocketServerClient::postValue(int descriptor, bool isError) {
    char byte = isError ? 'E' : 'F';
    iovec vector{&byte, 1};
    msghdr message{};
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    union {
        cmsghdr header;
        char buffer[CMSG_SPACE(sizeof(int))];
    } control{};
    if (!isError) {
        message.msg_control = control.buffer;
        message.msg_controllen = sizeof control.buffer;
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(header), &descriptor, sizeof descriptor);
    }
    ssize_t sent;
    do {
        sent = ::sendmsg(connection_->fileDescriptor(), &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (sent < 0 && errno == EINTR);
    return sent != -1;
}
