/*
 * Lists the applications folder once and goes over that list twice: first for bundles at the top,
 * then for those inside its plain folders. A top-level match therefore wins over a nested one,
 * even when the nested one's folder sorts earlier. Each candidate's bundle is read only when its
 * turn comes, and the search ends at the first match.
 */
#include "install/DTApplicationLookup.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <vector>

#include "platform/plist/Bundle.h"

namespace DTApplicationLookup {
namespace {

namespace fs = std::filesystem;

bool hasAppExtension(const fs::path& path) {
    return path.extension() == ".app";
}

// The folders directly inside folder, sorted by name; symbolic links to folders count.
std::vector<fs::path> foldersIn(const fs::path& folder) {
    std::vector<fs::path> folders;
    std::error_code error;
    fs::directory_iterator it(folder, error);
    // Errors end the listing instead of throwing: a folder that cannot be opened gives an empty
    // list, and a failure midway keeps the entries already found.
    for (; !error && it != fs::directory_iterator(); it.increment(error)) {
        std::error_code statError;
        if (it->is_directory(statError)) {
            folders.push_back(it->path());
        }
    }
    // Directory order is unspecified; sorting fixes which of several bundles with one identifier
    // is returned.
    std::sort(folders.begin(), folders.end());
    return folders;
}

bool matches(const fs::path& path, std::string_view bundleIdentifier) {
    const auto bundle = Bundle::bundleWithPath(path.string());
    if (!bundle) {
        return false;
    }
    const auto identifier = bundle->bundleIdentifier();
    return identifier && *identifier == bundleIdentifier;
}

}  // namespace

std::optional<std::string> pathForApplication(std::string_view bundleIdentifier,
                                              std::string_view applicationsFolder) {
    if (bundleIdentifier.empty()) {
        return std::nullopt;
    }
    const auto top = foldersIn(fs::path(applicationsFolder));
    for (const auto& folder : top) {
        if (hasAppExtension(folder) && matches(folder, bundleIdentifier)) {
            return folder.string();
        }
    }
    for (const auto& folder : top) {
        // Bundles are not searched inside, so an application nested in another's bundle is not
        // found.
        if (hasAppExtension(folder)) {
            continue;
        }
        for (const auto& inner : foldersIn(folder)) {
            if (hasAppExtension(inner) && matches(inner, bundleIdentifier)) {
                return inner.string();
            }
        }
    }
    return std::nullopt;
}

}  // namespace DTApplicationLookup
