// What `launchctl bsexec` and `asuser` give a command: the session of a user, as far as
// Linux has one outside the process itself. The user's runtime folder (XDG_RUNTIME_DIR,
// where their manager and session bus listen) and session bus address when they exist, and
// for bsexec the display variables of the process named (DISPLAY, WAYLAND_DISPLAY,
// XAUTHORITY), so a command reaches that user's manager and desktop. The command keeps the
// caller's own user, as on macOS: bsexec only moves it into the session.
//
// Threading: changes the process's environment; call it on the only thread, before exec.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace launchd {

// The real uid of a running process, or nothing.
std::optional<uid_t> processUser(pid_t pid);

// Sets the session variables for uid (clearing those whose folder or socket is missing);
// with pid, also the display variables that process has.
void enterSessionOf(uid_t uid, std::optional<pid_t> pid);

// The user whose session the caller runs in: the owner of XDG_RUNTIME_DIR
// ("/run/user/UID"), else the caller.
uid_t sessionUser();

}  // namespace launchd
