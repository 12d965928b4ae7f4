// Local-domain stream sockets by path, as file handles that own their descriptor: a
// listening server socket or a connected client socket.
//
// A path longer than the socket address can hold with its terminating zero
// (kMaxPathLength) is refused with ENAMETOOLONG, never cut: a cut path names another file,
// which whoever can create it there would then receive, or serve. A path holding a zero
// byte is refused (EINVAL): it has no file-system form, and a leading one would name the
// abstract namespace. Every failure leaves no descriptor open and reports a
// NSPOSIXErrorDomain error whose code is the failing call's errno (EINVAL for an empty
// path, ENOMEM when the handle cannot be made).
//
// Threading: the calls keep no state and may be made from any thread.
#pragma once

#include <sys/un.h>

#include <cstddef>
#include <memory>
#include <string_view>

#include "broker/SocketOutputStream.h"
#include "platform/base/Error.h"
#include "platform/loop/FileHandle.h"

class LocalDomainSocket {
  public:
    static constexpr std::size_t kMaxPathLength = sizeof(sockaddr_un::sun_path) - 1;

    // Server: removes whatever lies at the path (a stale socket, a file, an empty
    // directory), binds and listens with a backlog of 0. Client: connects.
    static std::unique_ptr<FileHandle> fileHandleWithSocketAtPath(std::string_view path,
                                                                  bool isServer,
                                                                  Error* error = nullptr);
    static std::unique_ptr<FileHandle> fileHandleWithSocketAtPath(std::string_view path,
                                                                  Error* error = nullptr) {
        return fileHandleWithSocketAtPath(path, false, error);
    }
    static std::unique_ptr<FileHandle> fileHandleWithServerSocketAtPath(std::string_view path,
                                                                        Error* error = nullptr) {
        return fileHandleWithSocketAtPath(path, true, error);
    }

    // A client socket whose connect never waits: where the listener's backlog is full it
    // fails at once with EAGAIN instead of blocking until the listener accepts. The
    // returned socket is blocking again, like the one fileHandleWithSocketAtPath makes.
    static std::unique_ptr<FileHandle> fileHandleWithSocketAtPathWithoutWaiting(
        std::string_view path, Error* error = nullptr);

    // The handle's outputStream: a write stream over its socket, or null when the handle's
    // descriptor is -1 (see SocketOutputStream.h). The daemon does not use it.
    static std::unique_ptr<SocketOutputStream> outputStream(const FileHandle& handle) {
        return SocketOutputStream::overHandle(handle);
    }
};
