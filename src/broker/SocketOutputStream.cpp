/*
 * Writes to a socket through its own duplicate descriptor, and waits in poll() when the socket is
 * non-blocking, so that write() behaves as a blocking call either way.
 */
#include "broker/SocketOutputStream.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

std::unique_ptr<SocketOutputStream> SocketOutputStream::overHandle(const FileHandle& handle) {
    if (handle.fileDescriptor() < 0) {
        return nullptr;
    }
    // The duplicate shares its status flags with the original, so O_NONBLOCK set through the
    // handle applies here too.
    UniqueFd own(::fcntl(handle.fileDescriptor(), F_DUPFD_CLOEXEC, 0));
    if (!own) {
        return nullptr;
    }
    return std::make_unique<SocketOutputStream>(std::move(own));
}

Expected<std::size_t> SocketOutputStream::write(std::span<const std::uint8_t> bytes) {
    if (!fd_) {
        return Error::posix(EBADF);
    }
    if (bytes.empty()) {
        return std::size_t{0};
    }
    for (;;) {
        // May take only part: if 30 of 100 bytes go, 30 is returned and the caller must send the
        // other 70.
        const ssize_t sent = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent >= 0) {
            return static_cast<std::size_t>(sent);
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            return Error::posix(errno);
        }
        // A socket made non-blocking elsewhere: wait until it takes something.
        pollfd ready{fd_.get(), POLLOUT, 0};
        // An error or hangup also wakes poll(); the next send() then reports it.
        if (::poll(&ready, 1, -1) < 0 && errno != EINTR) {
            return Error::posix(errno);
        }
    }
}

bool SocketOutputStream::hasSpaceAvailable() const {
    if (!fd_) {
        return false;
    }
    pollfd ready{fd_.get(), POLLOUT, 0};
    return ::poll(&ready, 1, 0) == 1 && (ready.revents & POLLOUT) != 0;
}
