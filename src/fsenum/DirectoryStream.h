// The entries of one open directory, read in batches with getdents64, without "." and "..".
// Names are bytes, handed out exactly as the file system stores them.
//
// A stream can be parked: the entries it has not handed out yet are read into memory and its
// descriptor is closed, so that a walk of a deep tree keeps a bounded number of descriptors
// open. A parked stream hands out the rest from memory; attach() gives it a descriptor of
// the same directory again for calls relative to it.
//
// Threading: used by one thread at a time.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "platform/base/UniqueFd.h"

class DirectoryStream {
  public:
    struct Entry {
        const char* name;    // valid until the next call on the stream
        unsigned char type;  // DT_* from the listing; DT_UNKNOWN when the file system says none
    };

    // fd must be open for reading on a directory; the stream owns it.
    explicit DirectoryStream(UniqueFd fd);
    DirectoryStream(DirectoryStream&&) noexcept;
    DirectoryStream& operator=(DirectoryStream&&) noexcept;
    ~DirectoryStream();

    // The directory's descriptor; -1 while parked and not attached again.
    int fd() const { return fd_.get(); }

    // The next entry; nothing at the end or after a read error (then error() is its errno).
    std::optional<Entry> next();
    int error() const { return error_; }

    // Reads what is left into memory and closes the descriptor. False on a read error,
    // with error() set.
    bool park();
    bool isParked() const { return parked_; }
    void attach(UniqueFd fd) { fd_ = std::move(fd); }

  private:
    bool fill();

    UniqueFd fd_;
    std::unique_ptr<char[]> buffer_;
    std::size_t filled_ = 0;
    std::size_t offset_ = 0;
    bool ended_ = false;
    int error_ = 0;
    bool parked_ = false;
    // Parked entries: for each, its type byte, its name and a NUL.
    std::string rest_;
    std::size_t restOffset_ = 0;
};
