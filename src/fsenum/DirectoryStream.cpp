/*
 * Hands out directory entries from one of two sources: the buffer that fill() loads with
 * getdents64 or, after park(), a packed string in memory. next() picks the source by parked_, so a
 * caller sees one unbroken sequence across the change. Once fill() has set ended_, the descriptor
 * is not read again.
 */
#include "fsenum/DirectoryStream.h"

#include <dirent.h>

#include <cerrno>
#include <cstring>

namespace {

// Large enough for hundreds of entries per call, small enough to keep one per open folder of
// a deep walk.
constexpr std::size_t kBufferSize = std::size_t{32} * 1024;

bool isDotOrDotDot(const char* name) {
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

}  // namespace

DirectoryStream::DirectoryStream(UniqueFd fd) : fd_(std::move(fd)) {}
DirectoryStream::DirectoryStream(DirectoryStream&&) noexcept = default;
DirectoryStream& DirectoryStream::operator=(DirectoryStream&&) noexcept = default;
DirectoryStream::~DirectoryStream() = default;

bool DirectoryStream::fill() {
    if (!buffer_) {
        buffer_ = std::make_unique_for_overwrite<char[]>(kBufferSize);
    }
    for (;;) {
        const ssize_t n = ::getdents64(fd_.get(), buffer_.get(), kBufferSize);
        if (n > 0) {
            filled_ = static_cast<std::size_t>(n);
            offset_ = 0;
            return true;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // The end and a failure both finish the stream; only error_ tells them apart. The buffer
        // can go because offset_ has reached filled_ by now, so next() stops at ended_ before it
        // would touch it.
        error_ = n < 0 ? errno : 0;
        ended_ = true;
        buffer_.reset();
        return false;
    }
}

std::optional<DirectoryStream::Entry> DirectoryStream::next() {
    if (parked_) {
        if (restOffset_ >= rest_.size()) {
            return std::nullopt;
        }
        const auto type = static_cast<unsigned char>(rest_[restOffset_]);
        const char* name = rest_.data() + restOffset_ + 1;
        // Steps over the type byte, the name and its NUL: "ab" takes 2 + 2 = 4 bytes.
        restOffset_ += 2 + std::strlen(name);
        return Entry{name, type};
    }
    for (;;) {
        if (offset_ >= filled_ && (ended_ || !fill())) {
            return std::nullopt;
        }
        // Records are 8-byte aligned in the buffer; the kernel sets d_reclen.
        const auto* record = reinterpret_cast<const dirent64*>(buffer_.get() + offset_);
        offset_ += record->d_reclen;
        if (!isDotOrDotDot(record->d_name)) {
            return Entry{record->d_name, record->d_type};
        }
    }
}

bool DirectoryStream::park() {
    // Parking again after attach() only drops the descriptor; rest_ and restOffset_ stay, so no
    // entry is lost or repeated.
    if (parked_) {
        fd_.reset();
        return true;
    }
    // parked_ must still be false during this loop, or next() would read from rest_ instead of the
    // directory.
    std::string rest;
    while (auto entry = next()) {
        rest.push_back(static_cast<char>(entry->type));
        rest.append(entry->name);
        rest.push_back('\0');
    }
    if (error_ != 0) {
        return false;
    }
    rest_ = std::move(rest);
    restOffset_ = 0;
    parked_ = true;
    buffer_.reset();
    fd_.reset();
    return true;
}
