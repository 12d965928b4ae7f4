/*
 * Builds the table of deploy variables and expands them in strings. makeVariables fills a table
 * from the folder constants, the bundle and the info dictionary; a caller hands such a table to
 * preprocessString, which looks for each key in the form wrapVariableName gives it. No state is
 * kept between calls.
 */
#include "install/DTDeployVariables.h"

#include "platform/plist/Bundle.h"

namespace DTDeployVariables {
namespace {

std::string appendingPathComponent(std::string_view folder, std::string_view component) {
    std::string path(folder);
    // An empty folder gets the slash too: "" and "a" give "/a", while "/Library/" gets no second
    // slash.
    if (path.empty() || path.back() != '/') {
        path += '/';
    }
    path += component;
    return path;
}

void replaceAll(std::string& text, std::string_view pattern, std::string_view value) {
    std::size_t at = text.find(pattern);
    while (at != std::string::npos) {
        text.replace(at, pattern.size(), value);
        // The search resumes behind the inserted value, so a value that contains its own pattern
        // is not expanded again and the loop ends.
        at = text.find(pattern, at + value.size());
    }
}

}  // namespace

std::string wrapVariableName(std::string_view name) {
    std::string wrapped = "{%";
    wrapped += name;
    wrapped += "%}";
    return wrapped;
}

std::optional<std::string> preprocessString(const std::optional<std::string>& text,
                                            const DTVariablesDictionary& variables) {
    if (!text) {
        return std::nullopt;
    }
    auto first = variables.begin();
    while (first != variables.end() &&
           text->find(wrapVariableName(first->first)) == std::string::npos) {
        ++first;
    }
    if (first == variables.end()) {
        return text;
    }
    std::string result = *text;
    // Each replacement works on the result so far. A value of APP_SUPPORT holding "{%RESOURCES%}"
    // is therefore expanded, since RESOURCES sorts later, but the reverse case stays as written.
    for (auto it = first; it != variables.end(); ++it) {
        replaceAll(result, wrapVariableName(it->first), it->second);
    }
    return result;
}

DTVariablesDictionary makeVariables(const plist::Dictionary* info,
                                    const std::optional<std::string>& mainBundlePath) {
    DTVariablesDictionary variables;
    if (mainBundlePath) {
        if (auto bundle = Bundle::bundleWithPath(*mainBundlePath)) {
            variables.emplace(RESOURCES, bundle->resourcePath());
        }
    }
    const std::string appSupport = appendingPathComponent(kLocalApplicationSupportFolder, "Zentu");
    variables.emplace(APP_SUPPORT, appSupport);
    variables.emplace(LAUNCH_AGENTS, appendingPathComponent(kLocalLibraryFolder, "LaunchAgents"));
    variables.emplace(LAUNCH_DAEMONS, appendingPathComponent(kLocalLibraryFolder, "LaunchDaemons"));
    if (info != nullptr) {
        const std::pair<std::string_view, std::string_view> fromInfo[] = {
            {DEPLOY_VERSION, DeployVersion},
            {MAIN_BUNDLE_ID, MainBundleID},
            {CONFIGD_PUBLIC_SOCKET, ConfigDPublicSocket},
            {CONFIGD_ADMIN_SOCKET, ConfigDAdminSocket},
        };
        for (const auto& [variable, key] : fromInfo) {
            // A key without a string value adds no variable, so preprocessString leaves its
            // wrapped name in the text.
            if (const auto* value = plist::find<std::string>(*info, key)) {
                variables.emplace(variable, *value);
            }
        }
    }
    return variables;
}

}  // namespace DTDeployVariables
