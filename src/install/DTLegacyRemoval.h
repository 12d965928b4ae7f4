// Removal of the very old product generation, whose files lie outside the deploy map: a fixed
// sequence of command lines in three steps, reported as progress 0, 33.3, 66.6 and 100.
//
// Threading: isInstalled on any thread; run on the operation flow's background thread (each
// report waits for the main thread).
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "files/DTOperationFlow.h"
#include "platform/base/Error.h"

namespace DTLegacyRemoval {

inline constexpr std::string_view kDetectionPath =
    "/Library/Application Support/Zentu/ZentuGUIAgent.app";

// True when a folder exists at the detection path.
bool isInstalled();

// The 39 command lines, in the order they run.
std::span<const std::string_view> commandLines();

// Whether line is one of the four that reach into every user's folder through the glob
// "/Users/*" (lines 23, 29, 30 and 31). Those do not go to the shell: checking a path and
// then letting rm follow it is a race the user wins, and the glob and rm follow links a user
// made (a Library linked to /Library would delete the current product). The daemon does what
// they say itself, by descriptors, for every folder in "/Users" whose name does not start
// with "." and that is no link, and removes the named object below it only where every
// folder on the way is a real folder of its own (opened with O_NOFOLLOW); a link as the last
// component is removed itself, as rm does; rm without -r leaves folders, and -r never
// crosses into another mount. Every other line goes to the shell byte for byte.
bool runsInTheDaemon(std::string_view line);

// Runs the three steps, reporting before each and at the end; always returns nothing, since
// the outcome of the commands is not looked at.
std::optional<Error> run(const DTOperationProgressCallback& progress);

}  // namespace DTLegacyRemoval
