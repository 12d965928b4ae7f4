/*
 * Runs the listing command through the shell, if its tool is executable, and cuts the captured
 * text into lines.
 */
#include "kext/KextManager.h"

#include <unistd.h>

#include "commands/ShellRunner.h"

namespace KextManager {

std::vector<std::string> loadedKextList() {
    const std::string tool(kKextstatPath);
    if (::access(tool.c_str(), X_OK) != 0) {
        return {};
    }
    return splitLines(ShellRunner::capture(kLoadedKextsCommand));
}

std::vector<std::string> splitLines(std::string_view output) {
    std::vector<std::string> lines;
    // Empty output gives no lines at all, whereas the loop below would give one empty string;
    // "a\n" gives "a" and an empty string.
    if (output.empty()) {
        return lines;
    }
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = output.find('\n', start);
        if (end == std::string_view::npos) {
            lines.emplace_back(output.substr(start));
            return lines;
        }
        lines.emplace_back(output.substr(start, end - start));
        start = end + 1;
    }
}

}  // namespace KextManager
