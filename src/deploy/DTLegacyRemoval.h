// Removal of the very old product generation, whose files lie outside the deploy map: a fixed
// sequence of command lines in three steps, reported as progress 0, 33.3, 66.6 and 100.
//
// Threading: isInstalled on any thread; run on the operation flow's background thread (each
// report waits for the main thread).
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "deploy/DTOperationFlow.h"
#include "platform/Error.h"

namespace DTLegacyRemoval {

inline constexpr std::string_view kDetectionPath =
    "/Library/Application Support/Zentu/ZentuGUIAgent.app";

// True when a folder exists at the detection path.
bool isInstalled();

// The 39 command lines, in the order they run.
std::span<const std::string_view> commandLines();

// Runs the three steps, reporting before each and at the end; always returns nothing, since
// the outcome of the commands is not looked at.
std::optional<Error> run(const DTOperationProgressCallback& progress);

}  // namespace DTLegacyRemoval
