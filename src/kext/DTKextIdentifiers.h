// The product's two kernel extensions, by bundle identifier (exact, case-sensitive).
#pragma once

#include <string_view>

// The file monitor.
inline constexpr std::string_view kGuardKextBundleID = "com.zentu.kext.ZentuMonitor";
// The network monitor.
inline constexpr std::string_view kGateKextBundleID = "com.zentu.kext.ZentuNetMonitor";
// Appended to either identifier, it names an alternative build of the same kext, which counts
// as that kext when loaded (and only then).
inline constexpr std::string_view kMaverickSuffix = "Maverick";
