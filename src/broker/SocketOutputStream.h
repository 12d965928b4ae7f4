// A write stream over a socket: what a local-domain socket's file handle gives as its
// outputStream. The stream writes to its own duplicate of the handle's descriptor, so the
// handle keeps owning its socket and the stream may outlive it; closing the stream closes
// only the duplicate. A write blocks until the socket takes at least one byte and answers how
// many it took; a peer that has gone is an error (EPIPE), never a SIGPIPE.
//
// Threading: one thread at a time; the stream keeps no other state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "platform/base/Expected.h"
#include "platform/base/UniqueFd.h"
#include "platform/loop/FileHandle.h"

class SocketOutputStream {
  public:
    // A stream over the handle's socket; null when the handle has no descriptor (-1) or no
    // duplicate of it can be made.
    static std::unique_ptr<SocketOutputStream> overHandle(const FileHandle& handle);

    explicit SocketOutputStream(UniqueFd fd) : fd_(std::move(fd)) {}

    // The bytes the socket took (at least one for a non-empty write), or the error (POSIX).
    // A closed stream fails with EBADF.
    Expected<std::size_t> write(std::span<const std::uint8_t> bytes);
    // Whether a write would not block now.
    bool hasSpaceAvailable() const;
    void close() { fd_.reset(); }

  private:
    UniqueFd fd_;
};
