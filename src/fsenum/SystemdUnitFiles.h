// What a systemd manager starts on its own, read from its folders rather than asked of it:
// the units that the links in its configuration folders' *.wants and *.requires folders
// enable (as `systemctl enable` makes them), each looked up by name in the unit search path
// with its drop-ins, and the programs of their ExecStart= lines. An enabled timer, socket or
// path unit counts with the service it starts. Masked units (a link to /dev/null, an empty
// file) start nothing.
//
// The folders may belong to a user: entries are looked at without following links. A link
// in a search folder stands for the unit named by its target's last component (an alias),
// looked up by that name again; a link to /dev/null masks. Units outside the search path
// (`systemctl link`) and specifiers other than "%%" are beyond a reading of files.
//
// Threading: one thread per call.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "fsenum/BoundedReads.h"

struct SystemdUnitFolders {
    // Open folders (not owned) whose *.wants and *.requires folders enable units.
    std::vector<int> config;
    // Open folders (not owned) unit files and their NAME.d drop-ins are looked up in, the
    // first one holding a name first.
    std::vector<int> search;
};

// Adds the programs of the enabled units to programs.
void collectEnabledUnitPrograms(const SystemdUnitFolders& folders, BoundedReads& reads,
                                std::set<std::string>& programs);

// The unit a unit of another type starts on its own: a timer's or path unit's Unit= (else
// the service of its name), a socket's Service= (else the service of its name, a template
// one when Accept=yes). texts are the unit's file and drop-ins in order. Nothing for
// services and for types that start no service.
std::string triggeredService(const std::string& name, const std::vector<std::string>& texts);
