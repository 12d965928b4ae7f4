// Whose home the Trash watch may follow without polkit: the user in front of the machine,
// that is of the active session of a seat as logind (sd-login) tells it. Sessions without a
// seat (ssh, cron) are never in front, whatever logind calls them.
//
// Threading: stateless; reads logind's files under /run/systemd; any thread.
#pragma once

#include <sys/types.h>

#include <string>

namespace ActiveSession {

// Whether logind keeps track of sessions on this machine (it runs).
bool isTracked();

// Whether uid is the user of the active session of some seat, a local one. False where
// logind does not run.
bool isActiveLocalUser(uid_t uid);

// Whether path is uid's own home: its passwd entry's, a folder that uid owns (the folder
// itself, not a link to one).
bool isOwnHome(uid_t uid, const std::string& path);

}  // namespace ActiveSession
