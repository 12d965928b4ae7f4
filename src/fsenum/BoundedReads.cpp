/*
 * Lists folders and reads small files while holding one gathering to its limits. The deadline is
 * fixed at construction, and the byte count and complete_ carry over from call to call. Once
 * complete_ is false it stays false, and over() then tells callers to stop.
 */
#include "fsenum/BoundedReads.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

BoundedReads::BoundedReads(const DTAutorunBounds& bounds, const std::atomic<bool>* cancelled)
    : bounds_(bounds),
      cancelled_(cancelled),
      deadline_(std::chrono::steady_clock::now() + bounds.time) {}

bool BoundedReads::over() {
    if (!complete_) {
        return true;
    }
    if ((cancelled_ != nullptr && cancelled_->load()) ||
        std::chrono::steady_clock::now() >= deadline_) {
        complete_ = false;
    }
    return !complete_;
}

void BoundedReads::forEachEntry(
    UniqueFd folder, const std::function<bool(int folder, const DirectoryStream::Entry&)>& visit) {
    if (!folder) {
        return;
    }
    DirectoryStream stream(std::move(folder));
    std::size_t entries = 0;
    while (const auto entry = stream.next()) {
        if (over()) {
            return;
        }
        if (++entries > bounds_.entriesPerFolder) {
            complete_ = false;
            return;
        }
        if (!visit(stream.fd(), *entry)) {
            return;
        }
    }
}

std::optional<std::string> BoundedReads::readFileAt(int folder, const char* name,
                                                    UniqueFd* opened) {
    // O_NONBLOCK keeps the open from waiting on a pipe that has no writer. Type and size are then
    // taken from the descriptor, so they describe the file that is read.
    UniqueFd fd(::openat(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return std::nullopt;
    }
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size > bounds_.bytesPerFile) {
        return std::nullopt;
    }
    // The subtraction cannot wrap, because bytesRead_ grows only by files that fitted in what was
    // left. With 64 MiB in all and 63.5 MiB read, a 600 KiB file exceeds the remaining 512 KiB.
    if (size > bounds_.bytesInAll - bytesRead_) {
        complete_ = false;
        return std::nullopt;
    }
    // The file may grow after the look at its size: no more than its bound is read.
    std::string bytes(static_cast<std::size_t>(size) + 1, '\0');
    std::size_t filled = 0;
    // The buffer has one byte to spare: a file measured at 300 bytes that has grown fills 301 and
    // is refused below.
    while (filled < bytes.size()) {
        const ssize_t n = ::read(fd.get(), bytes.data() + filled, bytes.size() - filled);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return std::nullopt;
        }
        if (n == 0) {
            break;
        }
        filled += static_cast<std::size_t>(n);
    }
    if (filled > size) {
        return std::nullopt;  // changed while read: not what was measured
    }
    bytes.resize(filled);
    bytesRead_ += filled;
    if (opened != nullptr) {
        *opened = std::move(fd);
    }
    return bytes;
}
