// Finds an installed application by its bundle identifier: the ".app" bundles directly in
// the applications folder and those in the folders directly inside it, matched on
// CFBundleIdentifier.
//
// Threading: reads the file system only; safe on any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace DTApplicationLookup {

inline constexpr std::string_view kApplicationsFolder = "/Applications";

// The path of the first matching bundle, in name order; nullopt when none matches.
std::optional<std::string> pathForApplication(
    std::string_view bundleIdentifier, std::string_view applicationsFolder = kApplicationsFolder);

}  // namespace DTApplicationLookup
