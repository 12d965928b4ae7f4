// What the running system manager starts on its own, asked of it over its bus API: the unit
// files it reports enabled ("enabled", "enabled-runtime"), each loaded (a template's loaded
// instances), and the programs of their ExecStart= commands as the manager resolved them
// (drop-ins, specifiers and search path applied); for an enabled timer, socket or path unit,
// those of the units it triggers.
//
// Threading: one thread per call; the calls block it within the reads' time bound.
#pragma once

#include <set>
#include <string>

#include "fsenum/BoundedReads.h"

// False (and nothing added) when no manager answers; the folders are then read instead.
bool collectSystemManagerPrograms(BoundedReads& reads, std::set<std::string>& programs);
