// Reading a launch job file for a manager: bounded as the autorun list's reads are, judged
// (PlistJudge) before libplist expands it, and refused when anyone but the users the
// manager runs jobs for (root, and for a user's manager that user) can change the file or
// any folder above it: such a job would run what someone else wrote, as root or as another
// user. A world-writable folder with the sticky bit (/tmp) counts as unchangeable for an
// entry that it and the entry both belong to those users, since nobody else can rename or
// remove that entry.
//
// Threading: pure functions of the file system; any thread.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "fsenum/BoundedReads.h"
#include "platform/base/PlistValue.h"

namespace launchd {

struct LaunchJobFile {
    std::string path;  // the folder's path and the file's name
    plist::Dictionary job;
};

struct JobReading {
    std::optional<LaunchJobFile> file;
    std::string refusal;  // why there is no file: for the journal and the user
};

// Reads the job file name in the folder open at folder (reached by folderPath).
JobReading readLaunchJob(int folder, const std::string& folderPath, const std::string& name,
                         const std::vector<uid_t>& owners, BoundedReads& reads);

// Why someone but owners could change the file open at file (found in the folder open at
// folder, whose path is folderPath) or any folder above it; nothing when nobody can.
std::optional<std::string> whoElseCanChange(int file, int folder, const std::string& folderPath,
                                            const std::vector<uid_t>& owners);

// Whether a job file name is one a manager reads: "*.plist", not hidden, UTF-8 without
// control characters.
bool isJobFileName(const std::string& name);

}  // namespace launchd
