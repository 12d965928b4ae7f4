// The desktop's autostart entries (XDG autostart: /etc/xdg/autostart and each home's
// ~/.config/autostart): the program of each entry's Exec, unless the entry is hidden
// (Hidden=true) or switched off (X-GNOME-Autostart-enabled=false). A bare program name is
// looked for in the fixed search path.
//
// Threading: one thread per call.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "fsenum/BoundedReads.h"

// The program an autostart entry starts, or nothing.
std::optional<std::string> autostartProgram(std::string_view entry);

// Adds the programs of the *.desktop entries directly inside the open folder (its own
// descriptor is taken) to programs; sub-folders and links are not read.
void collectAutostartPrograms(UniqueFd folder, BoundedReads& reads,
                              std::set<std::string>& programs);
