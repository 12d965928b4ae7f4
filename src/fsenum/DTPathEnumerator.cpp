#include "fsenum/DTPathEnumerator.h"

#include <cerrno>
#include <string_view>

#include "platform/Utf8.h"

namespace {

constexpr std::int64_t kReturnedKinds = DTPathEnumeratorFlagFiles | DTPathEnumeratorFlagDirectories;
constexpr std::int64_t kSameDeviceFlags = DTPathEnumeratorFlagDirectories |
                                          DTPathEnumeratorFlagPostOrder |
                                          DTPathEnumeratorFlagSameDevice;
constexpr std::int64_t kCycleIsErrorFlags = DTPathEnumeratorFlagDirectories |
                                            DTPathEnumeratorFlagSameDevice |
                                            DTPathEnumeratorFlagCycleIsError;

std::optional<std::string> decodedPath(const FTSENT& entry) {
    std::string_view path(entry.fts_path, entry.fts_pathlen);
    if (!utf8::isValid(path)) {
        return std::nullopt;
    }
    return std::string(path);
}

}  // namespace

std::unique_ptr<DTPathEnumerator> DTPathEnumerator::enumeratorAtPath(const std::string& path,
                                                                     std::int64_t flags,
                                                                     DTPathEnumeratorFilter* filter,
                                                                     Status status) {
    if ((flags & kReturnedKinds) == 0 || path.empty() || path.find('\0') != std::string::npos) {
        return nullptr;
    }
    int options = FTS_NOCHDIR;
    if ((flags & DTPathEnumeratorFlagFollowLinks) != 0) {
        options |= FTS_COMFOLLOW | FTS_LOGICAL;
    } else {
        options |= FTS_PHYSICAL;
    }
    // With FTS_NOSTAT glibc keeps no status record at all, not even for the directories a
    // filter is asked about; only a walk nobody reads records from may use it.
    const bool hasStatus = status == Status::Needed || filter != nullptr;
    if (!hasStatus) {
        options |= FTS_NOSTAT;
    }
    if ((flags & kSameDeviceFlags) != 0) {
        options |= FTS_XDEV;
    }
    std::string start = path;
    char* const paths[] = {start.data(), nullptr};
    FtsHandle fts(fts_open(paths, options, nullptr));
    if (!fts) {
        return nullptr;
    }
    return std::make_unique<DTPathEnumerator>(Passkey(), std::move(fts), flags, filter, hasStatus);
}

std::optional<Error> DTPathEnumerator::enumeratePath(const std::string& path, std::int64_t flags,
                                                     std::int64_t maxDeep,
                                                     DTPathEnumeratorFilter* filter,
                                                     const DTPathEnumeratorCallback& callback,
                                                     Status status) {
    auto enumerator = enumeratorAtPath(path, flags, filter, status);
    if (!enumerator) {
        return std::nullopt;
    }
    enumerator->setMaxDeep(maxDeep);
    while (auto object = enumerator->nextObject()) {
        if (auto failure = callback(*object, *enumerator)) {
            return failure;
        }
    }
    return enumerator->error();
}

DTPathEnumerator::DTPathEnumerator(Passkey, FtsHandle fts, std::int64_t flags,
                                   DTPathEnumeratorFilter* filter, bool hasStatus)
    : fts_(std::move(fts)), flags_(flags), filter_(filter), hasStatus_(hasStatus) {}

DTPathEnumerator::~DTPathEnumerator() = default;

std::optional<std::string> DTPathEnumerator::nextObject() {
    if (errorCode_ != 0 || ended_) {
        return std::nullopt;
    }
    for (;;) {
        errno = 0;
        entry_ = fts_read(fts_.get());
        if (entry_ == nullptr) {
            errorCode_ = errno;
            ended_ = true;
            return std::nullopt;
        }
        switch (entry_->fts_info) {
            case FTS_DNR:
            case FTS_ERR:
            case FTS_NS:
                // fts always records an errno for these; EIO keeps a failure from reading
                // as a normal end should it ever not.
                errorCode_ = entry_->fts_errno != 0 ? entry_->fts_errno : EIO;
                return std::nullopt;
            case FTS_DC:
                if ((flags_ & kCycleIsErrorFlags) != 0) {
                    errorCode_ = ELOOP;
                    return std::nullopt;
                }
                // fts never descends into a cycle.
                if (auto path = directoryReturn()) {
                    return path;
                }
                continue;
            case FTS_DP:
                if ((flags_ & DTPathEnumeratorFlagPostOrder) == 0) {
                    continue;
                }
                if (auto path = directoryReturn()) {
                    return path;
                }
                continue;
            case FTS_D:
                if (!needProcessDirectory(*entry_)) {
                    fts_set(fts_.get(), entry_, FTS_SKIP);
                }
                if ((flags_ & DTPathEnumeratorFlagPostOrder) != 0) {
                    continue;
                }
                if (auto path = directoryReturn()) {
                    return path;
                }
                continue;
            default:
                if ((flags_ & DTPathEnumeratorFlagFiles) == 0) {
                    continue;
                }
                if (auto path = decodedPath(*entry_)) {
                    return path;
                }
                continue;
        }
    }
}

std::optional<std::string> DTPathEnumerator::directoryReturn() const {
    if ((flags_ & DTPathEnumeratorFlagDirectories) == 0) {
        return std::nullopt;
    }
    return decodedPath(*entry_);
}

std::optional<Error> DTPathEnumerator::error() const {
    if (errorCode_ == 0) {
        return std::nullopt;
    }
    // A path that is not valid UTF-8 cannot travel as a string; the error then has no path.
    std::string path;
    if (entry_ != nullptr) {
        path = decodedPath(*entry_).value_or(std::string());
    }
    return Error::posix(errorCode_, path);
}

bool DTPathEnumerator::isCycleDetected() const {
    return entry_ != nullptr && entry_->fts_info == FTS_DC;
}

std::int64_t DTPathEnumerator::currentObjectDeep() const {
    return entry_ != nullptr ? entry_->fts_level : -1;
}

const struct stat* DTPathEnumerator::currentObjectInfo() const {
    if (entry_ == nullptr || !hasStatus_) {
        return nullptr;
    }
    switch (entry_->fts_info) {
        case FTS_NS:
        case FTS_NSOK:
        case FTS_ERR:
            return nullptr;
        default:
            return entry_->fts_statp;
    }
}

bool DTPathEnumerator::needProcessDirectory(const FTSENT& directory) {
    if (maxDeep_ < directory.fts_level) {
        return false;
    }
    if (filter_ == nullptr) {
        return true;
    }
    auto path = decodedPath(directory);
    if (!path) {
        return true;
    }
    return filter_->pathEnumerator(*this, *path, directory.fts_level, *directory.fts_statp);
}
