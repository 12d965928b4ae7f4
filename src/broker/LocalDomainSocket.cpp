/*
 * Creates sockets for all three roles along one route: check the path, make the socket, fill in
 * the address, then bind and listen, or connect. setUp() reports failures as errno values, which
 * open() turns into an Error and a null handle through fail(). A UniqueFd holds the descriptor
 * until a FileHandle exists to own it, so each early return closes it.
 */
#include "broker/LocalDomainSocket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "platform/base/UniqueFd.h"

namespace {

enum class Role { Server, Client, ClientWithoutWaiting };

std::unique_ptr<FileHandle> fail(Error* error, int errnum) {
    setError(error, Error{std::string(NSPOSIXErrorDomain), errnum, {}});
    return nullptr;
}

// Returns 0 or the errno of the failing step.
int setUp(int fd, const sockaddr_un& address, const std::string& path, Role role) {
    const auto* raw = reinterpret_cast<const sockaddr*>(&address);
    switch (role) {
        case Role::Server:
            // bind() fails with EADDRINUSE if anything exists at the path, so it must be cleared
            // first. ENOENT just means there was nothing to remove.
            if (std::remove(path.c_str()) != 0 && errno != ENOENT) {
                return errno;
            }
            if (::bind(fd, raw, sizeof address) != 0 || ::listen(fd, 0) != 0) {
                return errno;
            }
            return 0;
        case Role::Client:
            while (::connect(fd, raw, sizeof address) != 0) {
                if (errno != EINTR) {
                    return errno;
                }
            }
            return 0;
        case Role::ClientWithoutWaiting:
            // Made non-blocking (open()): a local connect either completes at once or fails,
            // it never goes in progress.
            if (::connect(fd, raw, sizeof address) != 0) {
                return errno == EINPROGRESS ? EAGAIN : errno;
            }
            // The flag lives on the open description, which the passed descriptor shares:
            // whoever receives the socket gets it blocking, as a socket of their own would be.
            if (::fcntl(fd, F_SETFL, O_RDWR) != 0) {
                return errno;
            }
            return 0;
    }
    return EINVAL;
}

std::unique_ptr<FileHandle> open(std::string_view path, Role role, Error* error) {
    if (path.empty() || path.find('\0') != std::string_view::npos) {
        return fail(error, EINVAL);
    }
    // Guards the memcpy below and leaves room for a final zero from the cleared address. With the
    // 108-byte sun_path of Linux, 107 bytes pass and 108 are refused.
    if (path.size() > LocalDomainSocket::kMaxPathLength) {
        return fail(error, ENAMETOOLONG);
    }
    const int nonBlocking = role == Role::ClientWithoutWaiting ? SOCK_NONBLOCK : 0;
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | nonBlocking, 0));
    if (!fd) {
        return fail(error, errno);
    }
    sockaddr_un address{};
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());

    // The string copy supplies the terminating zero that std::remove() needs and a string_view
    // does not promise.
    if (const int errnum = setUp(fd.get(), address, std::string(path), role); errnum != 0) {
        return fail(error, errnum);
    }
    // The nothrow form lets a failed allocation be reported as ENOMEM. The UniqueFd gives up the
    // descriptor only after the null check, so it is closed on failure and has one owner on
    // success.
    std::unique_ptr<FileHandle> handle(new (std::nothrow) FileHandle(fd.get()));
    if (!handle) {
        return fail(error, ENOMEM);
    }
    static_cast<void>(fd.release());  // the handle's now
    return handle;
}

}  // namespace

std::unique_ptr<FileHandle> LocalDomainSocket::fileHandleWithSocketAtPath(std::string_view path,
                                                                          bool isServer,
                                                                          Error* error) {
    return open(path, isServer ? Role::Server : Role::Client, error);
}

std::unique_ptr<FileHandle> LocalDomainSocket::fileHandleWithSocketAtPathWithoutWaiting(
    std::string_view path, Error* error) {
    return open(path, Role::ClientWithoutWaiting, error);
}
