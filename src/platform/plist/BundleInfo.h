// The bundle information that the executable carries in its "__info_plist" ELF section
// (a binary property list); the launchd job travels beside it in "__launchd_plist".
//
// Threading: stateless; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/Error.h"
#include "platform/base/PlistValue.h"

inline constexpr std::string_view kInfoPlistSection = "__info_plist";
inline constexpr std::string_view kLaunchdPlistSection = "__launchd_plist";

class BundleInfo {
  public:
    // The running executable's path as /proc/self/exe names it, for display: once the file
    // was replaced or deleted it ends in " (deleted)". Nullopt when it cannot be read.
    static std::optional<std::string> executablePath(Error* error = nullptr);

    // The bundle information dictionary of the running executable (read through
    // "/proc/self/exe", which keeps naming the running image), or of the executable at path.
    // Nullopt and an error (POSIX domain with the path: ENOENT for a missing file or section,
    // EINVAL for a file that is not ELF or a section that is not a dictionary).
    static std::optional<plist::Dictionary> infoDictionary(Error* error = nullptr);
    static std::optional<plist::Dictionary> infoDictionary(const std::string& executable,
                                                           Error* error = nullptr);

    // The raw bytes of the named section of the ELF file at path.
    static std::optional<std::vector<std::uint8_t>> sectionContents(const std::string& executable,
                                                                    std::string_view section,
                                                                    Error* error = nullptr);
};
