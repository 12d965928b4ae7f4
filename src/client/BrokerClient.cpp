/*
 * Asks the broker for a socket connected to a path and returns the descriptor it passes back.
 * connectedSocket() checks the path and obtains the rights, then exchange() sends one request and
 * blocks for its reply. The broker connection is kept in broker_ for later calls and dropped once
 * request and reply may be out of step. Through brokerGone, exchange() reports that the broker's
 * end had closed, which is what allows a second try.
 */
#include "client/BrokerClient.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "broker/LocalDomainSocket.h"
#include "platform/base/UniqueFd.h"

namespace {

void appendLength(std::vector<std::uint8_t>* out, std::size_t length) {
    // The raw copy keeps native byte order, as the broker's reader expects.
    const auto value = static_cast<std::uint32_t>(length);
    std::uint8_t raw[sizeof value];
    std::memcpy(raw, &value, sizeof value);
    out->insert(out->end(), raw, raw + sizeof value);
}

// Loops because send() may take only part of the buffer. On failure errno is left for exchange()
// to read.
bool sendAll(int fd, const std::vector<std::uint8_t>& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

std::unique_ptr<FileHandle> BrokerClient::connectedSocket(std::string_view path, Error* error) {
    // An empty path would announce a length of 0, on which the broker ends the connection without
    // a reply.
    if (path.empty()) {
        setError(error, Error::posix(EINVAL, path));
        return nullptr;
    }
    // The broker would only answer "E": no socket address holds such a path.
    if (path.size() > LocalDomainSocket::kMaxPathLength) {
        setError(error, Error::posix(ENAMETOOLONG, path));
        return nullptr;
    }
    // Must come before exchange(), which dereferences the external form without a check.
    if (!rights_.obtain()) {
        setError(error, Error::posix(EPERM, path));
        return nullptr;
    }
    // Noted before the call, because exchange() itself creates and drops broker_.
    const bool reused = broker_ != nullptr;
    bool brokerGone = false;
    auto handle = exchange(path, &brokerGone, error);
    // Only a reused connection earns a retry; a fresh one that the broker closed is taken as a
    // refusal. exchange() has already reset broker_ here, so the second call connects anew.
    if (!handle && brokerGone && reused) {
        // The kept connection may have outlived a broker restart: try once afresh.
        handle = exchange(path, &brokerGone, error);
    }
    return handle;
}

std::unique_ptr<FileHandle> BrokerClient::exchange(std::string_view path, bool* brokerGone,
                                                   Error* error) {
    *brokerGone = false;
    if (!broker_) {
        broker_ = LocalDomainSocket::fileHandleWithSocketAtPath(brokerPath_, error);
        if (!broker_) {
            return nullptr;
        }
    }
    const AuthorizationExternalForm& form = *rights_.externalForm();
    std::vector<std::uint8_t> request;
    // All four packets go out as one buffer: a 10-byte path adds 18 bytes to the size of the form,
    // 8 of them for the two lengths.
    appendLength(&request, form.size());
    request.insert(request.end(), form.begin(), form.end());
    appendLength(&request, path.size());
    request.insert(request.end(), path.begin(), path.end());
    if (!sendAll(broker_->fileDescriptor(), request)) {
        const int errnum = errno;
        *brokerGone = errnum == EPIPE || errnum == ECONNRESET;
        // The broker refuses rights by closing without a reply, so a closed connection is reported
        // as EACCES.
        setError(error, Error::posix(*brokerGone ? EACCES : errnum, brokerPath_));
        broker_.reset();
        return nullptr;
    }

    char byte = 0;
    iovec vector{&byte, 1};
    union {
        cmsghdr header;
        char buffer[CMSG_SPACE(sizeof(int))];
    } control{};
    msghdr message{};
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    message.msg_control = control.buffer;
    message.msg_controllen = sizeof control.buffer;
    ssize_t received;
    do {
        received = ::recvmsg(broker_->fileDescriptor(), &message, MSG_CMSG_CLOEXEC);
    } while (received < 0 && errno == EINTR);

    // The first descriptor passed is the answer; any other that came along is closed.
    UniqueFd descriptor;
    for (cmsghdr* h = CMSG_FIRSTHDR(&message); h != nullptr; h = CMSG_NXTHDR(&message, h)) {
        if (h->cmsg_level == SOL_SOCKET && h->cmsg_type == SCM_RIGHTS) {
            // On 64-bit Linux a cmsg_len of 20 gives (20 - 16) / 4 = 1. The padded buffer has room
            // for a second descriptor, hence the loop.
            const std::size_t count = (h->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (std::size_t i = 0; i < count; ++i) {
                int fd = -1;
                std::memcpy(&fd, CMSG_DATA(h) + i * sizeof fd, sizeof fd);
                // Owns each descriptor at once, so one not moved into the answer closes at the end
                // of its pass.
                UniqueFd received(fd);
                if (!descriptor) {
                    descriptor = std::move(received);
                }
            }
        }
    }
    std::unique_ptr<FileHandle> passed;
    if (descriptor) {
        passed.reset(new (std::nothrow) FileHandle(descriptor.get()));
        if (passed) {
            static_cast<void>(descriptor.release());  // the handle's now
        }
    }

    // An "F" without a usable descriptor falls through to EPROTO and drops the connection.
    if (received == 1 && byte == 'F' && passed) {
        return passed;
    }
    // "E" is a complete reply, so broker_ is kept for the next request.
    if (received == 1 && byte == 'E') {
        setError(error, Error::posix(ECONNREFUSED, path));
        return nullptr;
    }
    if (received == 0 || (received < 0 && errno == ECONNRESET)) {
        *brokerGone = true;
        setError(error, Error::posix(EACCES, brokerPath_));
    } else {
        setError(error, Error::posix(received < 0 ? errno : EPROTO, brokerPath_));
    }
    broker_.reset();  // the stream is no longer in step
    return nullptr;
}
