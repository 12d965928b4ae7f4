#include "files/DTFileDataCopy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace {

constexpr std::size_t kChunkBytes = std::size_t{8} << 20;
constexpr std::size_t kBufferBytes = std::size_t{1} << 20;
constexpr off_t kPreallocateBytes = off_t{1} << 20;
constexpr off_t kBlockUnit = 512;  // st_blocks counts these

// Where copy_file_range cannot copy between these two files, and read/write must.
bool copyFileRangeRefused(int errnum) {
    return errnum == EXDEV || errnum == ENOSYS || errnum == EOPNOTSUPP || errnum == EINVAL ||
           errnum == EPERM || errnum == ETXTBSY;
}

}  // namespace

DTFileDataCopy::DTFileDataCopy(int source, int destination, off_t size, blkcnt_t blocks,
                               bool useCopyFileRange)
    : source_(source),
      destination_(destination),
      size_(std::max<off_t>(size, 0)),
      // Fewer blocks than the size needs: holes (or data the file system packs), worth
      // asking where the data lies. A file that fills its blocks costs no extra call.
      sparse_(blocks < (size_ + kBlockUnit - 1) / kBlockUnit),
      copyFileRange_(useCopyFileRange) {}

std::optional<Error> DTFileDataCopy::step(std::vector<char>& buffer, std::uint64_t* advanced) {
    if (offset_ == size_) {
        return std::nullopt;
    }
    if (offset_ == dataEnd_) {
        if (auto error = findData(advanced)) {
            return error;
        }
        if (offset_ == size_) {
            return finish();  // a hole up to the end
        }
    }
    const std::size_t want = static_cast<std::size_t>(
        std::min<off_t>(dataEnd_ - offset_, static_cast<off_t>(kChunkBytes)));
    const Expected<std::size_t> copied = copyRange(buffer, want);
    if (!copied) {
        return copied.error();
    }
    offset_ += static_cast<off_t>(*copied);
    written_ = std::max(written_, offset_);
    *advanced += *copied;
    return offset_ == size_ ? finish() : std::nullopt;
}

// Moves offset_ past the hole there (if any) and sets the data range that follows.
std::optional<Error> DTFileDataCopy::findData(std::uint64_t* advanced) {
    off_t data = offset_;
    off_t end = size_;
    if (sparse_) {
        data = ::lseek(source_, offset_, SEEK_DATA);
        if (data < 0 && errno == ENXIO) {
            data = size_;  // no data up to the end (or the file shrank: finish() sees it)
        } else if (data < 0 && errno == EINVAL) {
            sparse_ = false;  // no SEEK_DATA here: all of it is data
            data = offset_;
        } else if (data < 0) {
            return Error::posix(errno);
        }
        // Within what is left, whatever a file system answers.
        data = std::clamp(data, offset_, size_);
        if (data < size_) {
            end = ::lseek(source_, data, SEEK_HOLE);
            if (end < 0 && errno != ENXIO) {
                return Error::posix(errno);
            }
            // Changed between the two calls: the rest is read as it is, holes as zeros.
            if (end <= data) {
                end = size_;
            }
            end = std::min(end, size_);
        }
    }
    *advanced += static_cast<std::uint64_t>(data - offset_);
    offset_ = data;
    dataEnd_ = end;
    // Room for a large range at once: no room shows before its data is copied, and the
    // file system maps its blocks in one go instead of page by page.
    if (dataEnd_ - offset_ >= kPreallocateBytes &&
        ::fallocate(destination_, 0, offset_, dataEnd_ - offset_) != 0 && errno != EOPNOTSUPP &&
        errno != ENOSYS && errno != EINVAL) {
        return Error::posix(errno);
    }
    return std::nullopt;
}

// Copies up to want bytes at offset_ (fewer where a call gives fewer); the bytes copied.
Expected<std::size_t> DTFileDataCopy::copyRange(std::vector<char>& buffer, std::size_t want) {
    for (;;) {
        ssize_t n = -1;
        if (copyFileRange_) {
            loff_t in = offset_;
            loff_t out = offset_;
            n = ::copy_file_range(source_, &in, destination_, &out, want, 0);
            if ((n < 0 && copyFileRangeRefused(errno)) || n == 0) {
                // Some file systems give 0 where they cannot copy: let read say if it is the end.
                copyFileRange_ = false;
                continue;
            }
        } else {
            if (buffer.size() < kBufferBytes) {
                buffer.resize(kBufferBytes);
            }
            n = ::pread(source_, buffer.data(), std::min(want, kBufferBytes), offset_);
            if (n == 0) {
                return Error::posix(ENODATA);  // ended before its size
            }
            for (ssize_t written = 0; n > 0 && written < n;) {
                const ssize_t w =
                    ::pwrite(destination_, buffer.data() + written,
                             static_cast<std::size_t>(n - written), offset_ + written);
                if (w < 0 && errno != EINTR) {
                    return Error::posix(errno);
                }
                if (w == 0) {
                    return Error::posix(EIO);  // a write that makes no progress would never end
                }
                written += std::max<ssize_t>(w, 0);
            }
        }
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) {
                continue;
            }
            return Error::posix(errno);
        }
        return static_cast<std::size_t>(n);
    }
}

// Every range is in: the copy takes the size (a hole at the end has no data to write), and
// a source whose end was found a hole must still have that size.
std::optional<Error> DTFileDataCopy::finish() {
    if (written_ < size_ && ::ftruncate(destination_, size_) != 0) {
        return Error::posix(errno);
    }
    written_ = size_;
    if (sparse_) {
        struct stat info {};
        if (::fstat(source_, &info) != 0) {
            return Error::posix(errno);
        }
        if (info.st_size < size_) {
            return Error::posix(ENODATA);
        }
    }
    return std::nullopt;
}
