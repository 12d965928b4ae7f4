// The fixed names that tie launch jobs, their units, the generators and launchctl together.
//
// Threading: constants and pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/base/AuditTrail.h"

namespace launchd {

// Every generated unit's name starts with it, so that no distribution unit is ever shadowed.
inline constexpr std::string_view kUnitPrefix = "launchd-";
inline constexpr std::size_t kMaxUnitName = 255;

inline constexpr std::string_view kSystemGenerator = "zentu-launchd-system-generator";
inline constexpr std::string_view kUserGenerator = "zentu-launchd-user-generator";
inline constexpr std::string_view kDocumentation = "man:zentu-launchctl(1)";

// Where the jobs of each manager are read from.
inline constexpr std::string_view kSystemJobs = "/Library/LaunchDaemons";
inline constexpr std::string_view kAgentJobs = "/Library/LaunchAgents";
inline constexpr std::string_view kHomeAgentJobs = "Library/LaunchAgents";  // below a home
// What `load -w` and `unload -w` keep, readable at boot.
inline constexpr std::string_view kSystemOverrides = "/etc/launchd/disabled.plist";
inline constexpr std::string_view kHomeOverrides = ".config/launchd/disabled.plist";

// The deployment service's own job belongs to its package's unit, never to a generated one.
inline constexpr std::string_view kServiceLabel = "com.zentu.pro.deploy";
inline constexpr std::string_view kServiceUnit = "com.zentu.pro.deploy.service";

// The package's launchctl, and the name the service's command lines call it by.
inline constexpr std::string_view kPackageLaunchctl = "/usr/bin/zentu-launchctl";
inline constexpr std::string_view kLaunchctlName = "/bin/launchctl";

// Journal entries: the audit trail's ids of the launch jobs' kinds.
inline constexpr std::string_view kJobActMessage = audit::kLaunchJobAct;
inline constexpr std::string_view kKeyNotAppliedMessage = audit::kLaunchJobKeyNotApplied;
inline constexpr std::string_view kJobRefusedMessage = audit::kLaunchJobRefused;

// "launchd-" and the label with every byte but ASCII letters, digits, ':', '_', '.' and '-'
// written as "\xNN" (so different labels never share a name); nothing for an empty label or
// one whose unit name would pass 255 characters with ".service".
std::optional<std::string> unitStem(std::string_view label);

// The label of a generated unit's name ("launchd-....service" or ".timer"); nothing for any
// other name.
std::optional<std::string> labelOfUnit(std::string_view unit);

}  // namespace launchd
