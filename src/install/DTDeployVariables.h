// The deploy variables: names written as "{%NAME%}" in deploy-map paths, resolved from the
// embedded bundle information, the main application bundle and the standard folders.
//
// Threading: pure functions over their arguments; safe on any thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/PlistValue.h"

// Variable name to value. Built afresh for every request.
using DTVariablesDictionary = std::map<std::string, std::string, std::less<>>;

namespace DTDeployVariables {

inline constexpr std::string_view RESOURCES = "RESOURCES";
inline constexpr std::string_view APP_SUPPORT = "APP_SUPPORT";
inline constexpr std::string_view LAUNCH_AGENTS = "LAUNCH_AGENTS";
inline constexpr std::string_view LAUNCH_DAEMONS = "LAUNCH_DAEMONS";
inline constexpr std::string_view DEPLOY_VERSION = "DEPLOY_VERSION";
inline constexpr std::string_view MAIN_BUNDLE_ID = "MAIN_BUNDLE_ID";
inline constexpr std::string_view CONFIGD_PUBLIC_SOCKET = "CONFIGD_PUBLIC_SOCKET";
inline constexpr std::string_view CONFIGD_ADMIN_SOCKET = "CONFIGD_ADMIN_SOCKET";

// Keys of the embedded bundle information that feed the variables.
inline constexpr std::string_view DeployVersion = "DeployVersion";
inline constexpr std::string_view MainBundleID = "MainBundleID";
inline constexpr std::string_view ConfigDPublicSocket = "ConfigDPublicSocket";
inline constexpr std::string_view ConfigDAdminSocket = "ConfigDAdminSocket";

// The machine-wide standard folders.
inline constexpr std::string_view kLocalLibraryFolder = "/Library";
inline constexpr std::string_view kLocalApplicationSupportFolder = "/Library/Application Support";

// "{%" + name + "%}".
std::string wrapVariableName(std::string_view name);

// One pass: from the first variable whose wrapped name occurs in text, every variable in
// dictionary order has all its occurrences replaced. Text without any wrapped variable
// name comes back unchanged; nullopt stays nullopt.
std::optional<std::string> preprocessString(const std::optional<std::string>& text,
                                            const DTVariablesDictionary& variables);

// The eight variables. info is the embedded bundle information (null when unavailable);
// RESOURCES is set only when a bundle exists at mainBundlePath. An entry whose value
// cannot be obtained is left out.
DTVariablesDictionary makeVariables(const plist::Dictionary* info,
                                    const std::optional<std::string>& mainBundlePath);

}  // namespace DTDeployVariables
