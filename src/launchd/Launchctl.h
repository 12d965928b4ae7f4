// launchctl on Linux: loads, unloads and removes launch jobs as the units the generators
// make of them, through systemd's bus API (daemon-reload, then start or stop of the unit,
// waiting for its job as systemctl does). Jobs in /Library/LaunchDaemons belong to the
// system manager and need root; agents (/Library/LaunchAgents, ~/Library/LaunchAgents) to
// the manager of the user running the command, or for root of the user whose session it
// runs in (bsexec, asuser). Commands by label act in the system manager for root, in the
// caller's own otherwise. Each act leaves a journal entry.
//
//   launchctl load [-w] [-F] PATH...     unload [-w] PATH...     remove LABEL
//   launchctl start LABEL   stop LABEL   list [LABEL]
//   launchctl bsexec PID COMMAND [ARG]...     asuser UID COMMAND [ARG]...
//
// Exit status: 0 done, 1 failed (systemd not running, refused job, failed start), 64 usage,
// 113 no such job, 119 the job is disabled or masked.
//
// Threading: a single-threaded program.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace launchd {

inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 64;
inline constexpr int kExitNoSuchJob = 113;
inline constexpr int kExitDisabled = 119;

// Runs one command line (arguments without the program's name); bsexec and asuser do not
// return when their command starts.
int launchctl(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err);

}  // namespace launchd
