// A descriptor owned by one object and closed when that object goes; and a directory stream
// over such a descriptor.
//
// Threading: an object belongs to one thread at a time.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "platform/base/Error.h"
#include "platform/base/Expected.h"

class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            reset(std::exchange(other.fd_, -1));
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Gives the descriptor up without closing it.
    int release() { return std::exchange(fd_, -1); }
    // Closes the descriptor held, if any, and holds fd instead. errno is kept: a caller may
    // still be about to report the failure that made it let go.
    void reset(int fd = -1) {
        if (fd_ >= 0) {
            const int saved = errno;
            ::close(fd_);
            errno = saved;
        }
        fd_ = fd;
    }
    // Closes the descriptor now and reports a failed close (naming path): for a file just
    // written, that can be the first news of data the file system lost. Holds nothing
    // afterwards, even when the close failed (Linux has let go of the descriptor then too).
    std::optional<Error> close(std::string_view path = {}) {
        if (fd_ < 0) {
            return std::nullopt;
        }
        if (::close(std::exchange(fd_, -1)) != 0) {
            return Error::posix(errno, path);
        }
        return std::nullopt;
    }

  private:
    int fd_ = -1;
};

struct DirectoryStreamCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};
// A directory stream; closing it closes the descriptor it reads.
using UniqueDir = std::unique_ptr<DIR, DirectoryStreamCloser>;

// A stream over the directory open at fd, which it then owns; path names it in the error.
// When no stream can be made the descriptor is closed all the same.
inline Expected<UniqueDir> openDirectoryStream(UniqueFd fd, std::string_view path = {}) {
    if (!fd) {
        return Error::posix(EBADF, path);
    }
    DIR* dir = ::fdopendir(fd.get());
    if (dir == nullptr) {
        return Error::posix(errno, path);
    }
    static_cast<void>(fd.release());
    return UniqueDir(dir);
}
