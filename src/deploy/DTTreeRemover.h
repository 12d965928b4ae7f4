// Removal of a folder's contents by descriptors: every entry is looked at with fstatat (no
// link followed, a link is removed itself), every folder is opened relative to its parent
// with O_NOFOLLOW and checked to be the object that was looked at, so nothing swapped in
// meanwhile is entered; folders on another device (mount points) are left alone with EXDEV.
// Removal goes on past failures and keeps the first.
//
// Threading: an object belongs to its caller; blocking file-system calls, any thread.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "platform/Error.h"

class DTTreeRemover {
  public:
    // Removes the entry name of the folder open at folder: a file or link is unlinked, a
    // folder (on the folder's own device) emptied and removed. path only names it in errors.
    // A missing entry is no error.
    static std::optional<Error> removeEntry(int folder, const std::string& name,
                                            const std::string& path);

    // For folders on device.
    explicit DTTreeRemover(dev_t device) : device_(device) {}

    // Empties the directory open at fd (whose path is path).
    void removeContents(int fd, const std::string& path);
    void note(int errnum, const std::string& path);
    const std::optional<Error>& firstError() const { return first_; }

  private:
    dev_t device_;
    std::optional<Error> first_;
};
