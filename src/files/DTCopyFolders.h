// The folders copies are at work in, remembered where only root writes, so that a daemon that
// dies in the middle of a copy has what it left swept at its next start wherever the copy
// went (a user's ~/Applications as much as the deploy map's folders).
//
// A copy names the folder its temporary goes into before it starts (copyStarts): a folder
// not yet listed is added to "copy-folders.plist" in the state folder (DTStateFolder), written
// and synced before copyStarts returns; one already listed costs nothing more. Folders stay
// listed after their copies end, until the next start: sweepListed() then sweeps every folder
// the list names (through TrustedPathResolver, as every sweep of a folder a user may change,
// DTTemporaries.h) and keeps listed only those a copy is in by then. At most kMaxFolders are
// listed; past that, folders no copy is in make room, and a copy that finds every place taken
// goes unlisted (its folder is still swept before the next copy into it).
//
// Until open() has been called nothing is listed or written (tests, tools). A list that
// cannot be written leaves the copy to go on: it is what makes the sweep reach farther, not
// what keeps the copy whole.
//
// Threading: any thread; one mutex guards the list and its file.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/Error.h"

class DTCopyFolders {
  public:
    static constexpr std::size_t kMaxFolders = 256;
    static constexpr std::string_view kFileName = "copy-folders.plist";

    // The process's list; opened by the daemon at start-up.
    static DTCopyFolders& shared();

    DTCopyFolders() = default;
    DTCopyFolders(const DTCopyFolders&) = delete;
    DTCopyFolders& operator=(const DTCopyFolders&) = delete;

    // Keeps the list in stateFolder from now on, taking in what an earlier run listed there
    // (an unreadable list counts as empty and is replaced at the next write).
    void open(const std::string& stateFolder);

    // A copy into folder in progress, for as long as the object lives.
    class InProgress {
      public:
        InProgress() = default;
        InProgress(InProgress&& other) noexcept;
        InProgress& operator=(InProgress&& other) noexcept;
        InProgress(const InProgress&) = delete;
        InProgress& operator=(const InProgress&) = delete;
        ~InProgress();

      private:
        friend class DTCopyFolders;
        InProgress(DTCopyFolders* list, std::string folder)
            : list_(list), folder_(std::move(folder)) {}
        DTCopyFolders* list_ = nullptr;
        std::string folder_;
    };
    // Lists folder (an absolute path; others are not listed) before a copy into it starts.
    InProgress copyStarts(const std::string& folder);

    // Sweeps the temporaries left in every listed folder; then only the folders a copy is in
    // stay listed. Returns the folders swept.
    std::vector<std::string> sweepListed();

    // What the list holds now.
    std::vector<std::string> listed() const;
    // The error of the last write, if it failed.
    std::optional<Error> lastWriteError() const;

  private:
    void copyEnded(const std::string& folder);
    // With mutex_ held.
    void write();

    mutable std::mutex mutex_;
    std::string path_;                            // empty until opened
    std::map<std::string, std::size_t> folders_;  // listed folder to copies in progress
    std::optional<Error> writeError_;
};
