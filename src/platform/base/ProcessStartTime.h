// When a process started, as the kernel counts it (field 22 of /proc/PID/stat: clock ticks
// since boot). A pid and its start time name one process for the whole life of the system:
// a pid used again belongs to a process that started later. This is how polkit names a
// process, and how a record made for one process tells that it has gone.
//
// Threading: any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>

// The start time of pid, or nothing when no such process is alive (or /proc cannot say).
std::optional<std::uint64_t> processStartTime(pid_t pid);

// Whether pid is alive and started at startTime.
inline bool processIsAlive(pid_t pid, std::uint64_t startTime) {
    const auto now = processStartTime(pid);
    return now && *now == startTime;
}
