// Depth-limited, filtered walk of the tree below one path over glibc's fts.
//
// The walk never changes the working directory and takes each object's status record from
// fts itself. Objects come in the file system's listing order. The first walk error ends the
// enumeration; error() then describes it (POSIX domain, errno, the entry's path).
//
// Threading: an enumerator is used by one thread at a time; it has no lock. The filter is
// called on that thread, from inside nextObject().
#pragma once

#include <fts.h>
#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "fsenum/Enumerator.h"
#include "platform/Error.h"

// Return objects that are not directories (files, links, devices, sockets, pipes).
inline constexpr std::int64_t DTPathEnumeratorFlagFiles = 0x01;
// Return directories.
inline constexpr std::int64_t DTPathEnumeratorFlagDirectories = 0x02;
// Return each directory after its contents instead of before.
inline constexpr std::int64_t DTPathEnumeratorFlagPostOrder = 0x04;
// Follow symbolic links (logical walk), the starting path included.
inline constexpr std::int64_t DTPathEnumeratorFlagFollowLinks = 0x08;
// Stay on the starting object's device.
inline constexpr std::int64_t DTPathEnumeratorFlagSameDevice = 0x10;
// A directory cycle ends the walk with ELOOP.
inline constexpr std::int64_t DTPathEnumeratorFlagCycleIsError = 0x20;

class DTPathEnumerator;

// Decides for each directory within the descent bound whether its contents are visited.
class DTPathEnumeratorFilter {
  public:
    virtual ~DTPathEnumeratorFilter() = default;
    // True to visit the contents of the directory at path needProcessDirectory, at level deep.
    virtual bool pathEnumerator(DTPathEnumerator& enumerator,
                                const std::string& needProcessDirectory, std::int64_t deep,
                                const struct stat& stat) = 0;
};

// Called for each object of a complete walk; an error stops the walk and becomes its result.
using DTPathEnumeratorCallback =
    std::function<std::optional<Error>(const std::string& path, DTPathEnumerator& enumerator)>;

class DTPathEnumerator final : public Enumerator {
    struct Passkey {
        explicit Passkey() = default;
    };

  public:
    // Whether the caller reads currentObjectInfo(). A walk without a filter whose caller
    // does not skips the status read of every object that is not a directory (the listing
    // tells them apart), which makes counting as cheap as listing.
    enum class Status { Needed, NotNeeded };

    // An enumerator open on path, or null when neither DTPathEnumeratorFlagFiles nor
    // DTPathEnumeratorFlagDirectories is set or the walk cannot be opened (empty path).
    // The filter is not owned and must outlive the enumerator.
    static std::unique_ptr<DTPathEnumerator> enumeratorAtPath(
        const std::string& path, std::int64_t flags, DTPathEnumeratorFilter* filter = nullptr,
        Status status = Status::Needed);

    // Walks path completely, calling callback for each object until it returns an error.
    // Returns that error, the walk's error, or nothing. Without an enumerator (see above) the
    // callback is never called and the result is nothing.
    static std::optional<Error> enumeratePath(const std::string& path, std::int64_t flags,
                                              std::int64_t maxDeep, DTPathEnumeratorFilter* filter,
                                              const DTPathEnumeratorCallback& callback,
                                              Status status = Status::Needed);

    struct FtsCloser {
        void operator()(FTS* fts) const { fts_close(fts); }
    };
    using FtsHandle = std::unique_ptr<FTS, FtsCloser>;

    // Made through enumeratorAtPath only.
    DTPathEnumerator(Passkey, FtsHandle fts, std::int64_t flags, DTPathEnumeratorFilter* filter,
                     bool hasStatus);
    ~DTPathEnumerator() override;

    // Deepest level whose directories are opened (the start is level 0); objects down to
    // maxDeep + 1 are returned. May change between reads.
    std::int64_t maxDeep() const { return maxDeep_; }
    void setMaxDeep(std::int64_t maxDeep) { maxDeep_ = maxDeep; }

    // The next object's path, or nothing at the end or after an error. Objects whose path is
    // not valid UTF-8 are skipped silently.
    std::optional<std::string> nextObject() override;

    // Nothing while the walk has not failed.
    std::optional<Error> error() const;

    // The current entry is a directory that closes a cycle.
    bool isCycleDetected() const;
    // Level of the current entry; -1 when there is none.
    std::int64_t currentObjectDeep() const;
    // Status record of the current entry (links not followed in a physical walk), valid until
    // the next read; null when there is no entry, fts has no record for it, or the walk
    // was opened with Status::NotNeeded.
    const struct stat* currentObjectInfo() const;

    // Whether the contents of the directory entry are visited: never below maxDeep, else
    // the filter's answer (true without a filter, or when the path is not valid UTF-8).
    bool needProcessDirectory(const FTSENT& directory);

  private:
    std::optional<std::string> directoryReturn() const;

    FtsHandle fts_;
    FTSENT* entry_ = nullptr;
    std::int64_t maxDeep_ = std::numeric_limits<std::int64_t>::max();
    std::int64_t flags_ = 0;
    int errorCode_ = 0;
    DTPathEnumeratorFilter* filter_ = nullptr;
    bool hasStatus_ = true;
    // fts_read is not called again after it has reported the end.
    bool ended_ = false;
};
