// Runs command lines through "/bin/sh -c". Children start with the default signal mask
// and default dispositions, whatever the daemon blocks or ignores.
//
// Where a service manager runs the system (/run/systemd/system), each line runs in a
// transient service of its own (TransientUnit.h): apart from the daemon's control group and
// its unit's confinement, so that what the line leaves running survives the daemon's stop and
// restart. The shell gets the daemon's streams, environment, folder and umask as a child
// would, and the runner reads its output and status as it would a child's. Where the manager
// cannot be asked or will not start the unit, the line runs as a child, and the log says so
// once.
//
// Each line leaves one journal entry when it ends (audit::kCommandLine): the line, its exit
// status or the signal that ended it, and the first lines it wrote to standard error. The
// child's standard error goes to a pipe for that; outside the journal the daemon passes it
// on to its own standard error, so a daemon run by hand still shows it. A child that leaves
// something running in the background holding that pipe does not hold up the caller: the
// call returns when the shell has ended, and the pipe is drained by a thread of its own
// until that process lets go of it.
//
// Threading: both calls block the calling thread; they are safe on any thread.
#pragma once

#include <string>
#include <string_view>

namespace ShellRunner {

// At most this much of a command's standard error goes into its journal entry.
inline constexpr std::size_t kStandardErrorLines = 8;
inline constexpr std::size_t kStandardErrorBytes = 2048;

// Runs line and waits; returns the shell's termination status as waitpid reports it
// (as system() does), or -1 when the shell could not be started.
int run(std::string_view line);

// Runs line with standard output on a pipe and returns everything it writes, read to end
// of file. Output that is not valid UTF-8 reads as empty. The exit status is not looked at.
std::string capture(std::string_view line);

}  // namespace ShellRunner
