// The folder where the daemon keeps its own state between runs: the install journal and the
// list of folders copies are at work in. Only root reads or writes it: a file there is
// trusted as the daemon's own word.
//
// Threading: blocking file-system calls, on any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/base/Error.h"

class DTStateFolder {
  public:
    static constexpr std::string_view kPath = "/var/lib/com.zentu.pro.deploy";

    // Makes the folder at path (mode 0700, its parent must exist) when it is missing. An error
    // when it cannot, or when what is there is not a folder of this process's user that nobody
    // else may write (a link is not followed: it is refused).
    static std::optional<Error> prepare(const std::string& path);

    // Removes the file name from folder and syncs the folder, so that the removal outlives a
    // power loss; a missing file is no error.
    static std::optional<Error> removeFile(const std::string& folder, const std::string& name);
};
