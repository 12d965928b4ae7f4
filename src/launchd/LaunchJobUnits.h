// The table from launchd job keys to systemd unit settings (README has it too): a job
// becomes "launchd-LABEL.service", and "launchd-LABEL.timer" when it has start times. Every
// key without a counterpart, and every value that cannot be applied, is named in a comment
// of the unit and returned, never dropped silently. A job without a label or a program is
// refused with the reason.
//
// Threading: pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "launchd/LaunchJobFile.h"

namespace launchd {

enum class Manager { System, User };

// The target whose wants links start a manager's jobs at boot, and its timers' target.
std::string_view bootTarget(Manager manager);
inline constexpr std::string_view kTimersTarget = "timers.target";

struct NotApplied {
    std::string key;     // "MachServices", "KeepAlive.PathState", ...
    std::string reason;  // "no counterpart in systemd", "not an integer from -20 to 19", ...
};

struct JobUnits {
    std::string label;
    std::string stem;  // "launchd-" and the escaped label
    std::string service;
    std::optional<std::string> timer;
    // RunAtLoad, or KeepAlive's start at load: linked into the boot target.
    bool startsAtLoad = false;
    // The job's own Disabled key (the overrides of launchctl -w come on top).
    bool disabled = false;
    std::vector<NotApplied> notApplied;
};

struct UnitsForJob {
    std::optional<JobUnits> units;
    std::string refusal;
};

// The units of the job for the manager; generator names the program in the units' first
// comment.
UnitsForJob unitsForJob(const LaunchJobFile& file, Manager manager, std::string_view generator);

}  // namespace launchd
