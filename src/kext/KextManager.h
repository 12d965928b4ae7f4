// The loaded kernel extensions, for every part of the daemon that asks: the sixth column of
// "/usr/sbin/kextstat -l", one identifier a line, when that tool exists; none otherwise
// (Linux has no kexts and no such tool).
//
// Threading: blocks the calling thread while the listing runs; main thread in practice.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace KextManager {

inline constexpr std::string_view kKextstatPath = "/usr/sbin/kextstat";
inline constexpr std::string_view kLoadedKextsCommand =
    "/usr/sbin/kextstat -l | /usr/bin/awk '{ print $6 }'";

// The lines the listing prints, in order (split at every newline); empty without the tool.
std::vector<std::string> loadedKextList();

// Splits text at every newline; a last line without one counts too.
std::vector<std::string> splitLines(std::string_view output);

}  // namespace KextManager
