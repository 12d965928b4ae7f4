/*
 * Opens a file by name inside an open folder, decides from the status records of both whether its
 * content may be used, and only then reads and parses it. The order matters: mayRead() and the
 * size check work on the descriptor that is read afterwards, so all steps concern the same file.
 * Each failure leaves through one lambda that fills in the error.
 */
#include "fsenum/OwnedPropertyList.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <span>
#include <vector>

#include "platform/base/UniqueFd.h"
#include "platform/plist/PlistFile.h"

namespace OwnedPropertyList {

bool mayRead(const struct stat& fileInfo, const struct stat& folderInfo) {
    if (!S_ISREG(fileInfo.st_mode)) {
        return false;
    }
    if (fileInfo.st_uid == folderInfo.st_uid) {
        // Others can put root's links into a root folder they may write to.
        const bool othersWrite = (folderInfo.st_mode & (S_IWGRP | S_IWOTH)) != 0;
        return !(othersWrite && fileInfo.st_uid == 0 && fileInfo.st_nlink > 1);
    }
    return fileInfo.st_uid == 0 && fileInfo.st_nlink == 1 && (fileInfo.st_mode & S_IROTH) != 0;
}

std::optional<plist::Value> read(int folder, const std::string& name, std::uint64_t maxBytes,
                                 Error* error) {
    const auto fail = [&](int errnum) -> std::optional<plist::Value> {
        setError(error, Error::posix(errnum, name));
        return std::nullopt;
    };
    // A slash would let the name lead out of the folder, and a NUL would cut it short in c_str().
    if (name.empty() || name.find('\0') != std::string::npos ||
        name.find('/') != std::string::npos) {
        return fail(EINVAL);
    }
    // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer; with O_NOFOLLOW a link
    // as the name fails with ELOOP.
    const UniqueFd fd(
        ::openat(folder, name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW));
    if (!fd) {
        return fail(errno);
    }
    struct stat fileInfo {};
    struct stat folderInfo {};
    if (::fstat(fd.get(), &fileInfo) != 0 || ::fstat(folder, &folderInfo) != 0) {
        return fail(errno);
    }
    if (S_ISDIR(fileInfo.st_mode)) {
        return fail(EISDIR);
    }
    if (!mayRead(fileInfo, folderInfo)) {
        return fail(S_ISREG(fileInfo.st_mode) ? EPERM : EINVAL);
    }
    // The smaller bound wins, and it is checked before the buffer is allocated from st_size.
    const std::uint64_t limit = std::min<std::uint64_t>(maxBytes, plist::kMaxFileSize);
    if (static_cast<std::uint64_t>(fileInfo.st_size) > limit) {
        return fail(EFBIG);
    }
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(fileInfo.st_size));
    std::size_t done = 0;
    // A read may return less than asked. A file that grows meanwhile is read only up to the size
    // fstat gave.
    while (done < bytes.size()) {
        const ssize_t n = ::read(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return fail(errno);
        }
        if (n == 0) {
            bytes.resize(done);  // it shrank: what is there is judged
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    auto value = plist::parse(std::span<const std::uint8_t>(bytes));
    if (!value) {
        return fail(EINVAL);
    }
    return value;
}

}  // namespace OwnedPropertyList
