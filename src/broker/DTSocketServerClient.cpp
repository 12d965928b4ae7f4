/*
 * Drives one accepted connection from the run loop: a readable socket leads to one read into the
 * owner's buffer, the protocol reader cuts the bytes into packets, and it calls back here to judge
 * the rights and serve the path. The reply goes out inside that callback, so a failed send travels
 * back through receive() as false and ends the connection. Ending means asking the owner to drop
 * this object, so nothing may touch a member after that call.
 */
#include "broker/DTSocketServerClient.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "broker/DTSocketServer.h"
#include "broker/LocalDomainSocket.h"
#include "rights/XNTAdminRights.h"

std::unique_ptr<DTSocketServerClient> DTSocketServerClient::makeWithFileHandle(
    std::shared_ptr<FileHandle> connection, DTSocketServer& owner, Peer peer,
    std::chrono::microseconds rightsDeadline) {
    return std::make_unique<DTSocketServerClient>(std::move(connection), owner, peer,
                                                  rightsDeadline);
}

DTSocketServerClient::DTSocketServerClient(std::shared_ptr<FileHandle> connection,
                                           DTSocketServer& owner, Peer peer,
                                           std::chrono::microseconds rightsDeadline)
    : owner_(owner), connection_(std::move(connection)), peer_(peer), protocol_(*this) {
    // The clock starts at construction, and only a rights packet that passes stops it, so sending
    // part of a packet gains no time. Later requests on the same connection run without a
    // deadline.
    rightsDeadline_ = RunLoop::current().after(rightsDeadline, [this] {
        owner_.clientDisconnected(*this);  // destroys this client
    });
    // Without a watch the connection is never read, and ends at its deadline.
    readable_ = RunLoop::current().watchReadable(connection_->fileDescriptor(),
                                                 [this] { connectionReadable(); });
}

void DTSocketServerClient::connectionReadable() {
    std::uint8_t* buffer = owner_.readBuffer();
    ssize_t n;
    do {
        n = ::read(connection_->fileDescriptor(), buffer, DTSocketServer::kReadSize);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return;  // nothing after all; the watch stays
    }
    // The order of the tests matters: n is 0 at end of stream and -1 on an error, and -1 cast to
    // size_t would become a huge length.
    if (n <= 0 || !protocol_.receive({buffer, static_cast<std::size_t>(n)})) {
        owner_.clientDisconnected(*this);  // destroys this client
    }
}

bool DTSocketServerClient::checkRights(std::span<const std::uint8_t> rights) {
    // Runs for every request, not just the first. The owner is asked to admit the client only
    // after the rights have passed, so a refused packet never reaches clientAuthorized().
    if (!XNTAdminRights::checkExternalFormFor(DTAdministratorOperation::BrokerSocket, rights,
                                              owner_.authority()) ||
        !owner_.clientAuthorized(*this)) {
        return false;
    }
    rightsDeadline_.reset();
    return true;
}

bool DTSocketServerClient::handleSocketPath(const std::optional<std::string>& path) {
    // EINVAL covers a path that was not UTF-8; a failed connect reports its own code. The client
    // sees neither, since postError() sends the same byte for every error.
    Error error = Error::posix(EINVAL);
    std::unique_ptr<FileHandle> target;
    if (path) {
        target = LocalDomainSocket::fileHandleWithSocketAtPathWithoutWaiting(*path, &error);
    }
    // The passed copy travels with the message; ours closes when target goes.
    const bool sent = target ? postFileHandle(*target) : postError(error);
    // Written after this handler, once the client has its answer.
    owner_.recordHandOut(peer_, path.value_or(std::string()), target != nullptr);
    // An "E" that was sent counts as success, so a failed connect leaves the connection open for
    // the next request.
    return sent;
}

bool DTSocketServerClient::postFileHandle(const FileHandle& handle) {
    return postValue(handle.fileDescriptor(), false);
}

bool DTSocketServerClient::postError(const Error&) {
    return postValue(-1, true);
}

bool DTSocketServerClient::postValue(int descriptor, bool isError) {
    // The byte is needed beside the descriptor too: on a stream socket, ancillary data travels
    // only with at least one byte of ordinary data.
    char byte = isError ? 'E' : 'F';
    iovec vector{&byte, 1};
    msghdr message{};
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    // The union aligns the buffer for a cmsghdr, which a plain char array would not guarantee.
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
        // CMSG_LEN leaves out the trailing padding that CMSG_SPACE counts: on 64-bit Linux, 20
        // against 24 for one int.
        header->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(header), &descriptor, sizeof descriptor);
    }
    ssize_t sent;
    do {
        sent = ::sendmsg(connection_->fileDescriptor(), &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (sent < 0 && errno == EINTR);
    return sent != -1;
}
