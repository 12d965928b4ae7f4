// Reading files that others may have made costly (users' launch jobs, unit files, desktop
// entries) within fixed bounds: entries looked at per folder, bytes per file and in all,
// and time. What passes a bound is left out, never guessed at, and the reads say so.
//
// Threading: an object belongs to the one thread that does the reading.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "fsenum/DirectoryStream.h"
#include "platform/base/UniqueFd.h"

struct DTAutorunBounds {
    // Entries looked at in one folder: the users folder and each launch folder.
    std::size_t entriesPerFolder = 4096;
    // A launch job larger than this is no launch job (real ones hold a few hundred bytes).
    std::uint64_t bytesPerFile = 1024 * 1024;
    // Launch-job bytes read by one gathering.
    std::uint64_t bytesInAll = 64ULL * 1024 * 1024;
    // One gathering, from its start.
    std::chrono::milliseconds time{10'000};
};

class BoundedReads {
  public:
    explicit BoundedReads(const DTAutorunBounds& bounds,
                          const std::atomic<bool>* cancelled = nullptr);

    // Past the time bound, or cancelled: nothing more is read from then on.
    bool over();
    // False once a bound left something out.
    bool complete() const { return complete_; }
    void leaveOut() { complete_ = false; }
    std::chrono::steady_clock::time_point deadline() const { return deadline_; }
    const DTAutorunBounds& bounds() const { return bounds_; }

    // Calls visit for each entry of the open folder, up to the per-folder bound, until the
    // time runs out or visit returns false. The folder is read, not followed into.
    void forEachEntry(UniqueFd folder,
                      const std::function<bool(int folder, const DirectoryStream::Entry&)>& visit);

    // The bytes of the regular file name in folder: never through a link, never a pipe or
    // device, at most bytesPerFile (a larger file gives nothing and leaves nothing out), and
    // within what is left of bytesInAll. The descriptor read is kept in *opened when given.
    std::optional<std::string> readFileAt(int folder, const char* name, UniqueFd* opened = nullptr);

  private:
    DTAutorunBounds bounds_;
    const std::atomic<bool>* cancelled_;
    std::chrono::steady_clock::time_point deadline_;
    std::uint64_t bytesRead_ = 0;
    bool complete_ = true;
};
