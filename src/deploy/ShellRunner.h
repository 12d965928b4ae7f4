// Runs command lines through "/bin/sh -c". Children start with the default signal mask
// and default dispositions, whatever the daemon blocks or ignores.
//
// Threading: both calls block the calling thread; they are safe on any thread.
#pragma once

#include <string>
#include <string_view>

namespace ShellRunner {

// Runs line and waits; returns the shell's termination status as waitpid reports it
// (as system() does), or -1 when the shell could not be started.
int run(std::string_view line);

// Runs line with standard output on a pipe and returns everything it writes, read to end
// of file. Output that is not valid UTF-8 reads as empty. The exit status is not looked at.
std::string capture(std::string_view line);

}  // namespace ShellRunner
