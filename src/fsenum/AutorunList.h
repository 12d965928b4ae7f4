// The autorun list: the programs the service manager starts on its own, as named by the
// launch-agent and launch-daemon property lists of the local machine, the system and every
// user home. Only the top level of each of those folders is read.
//
// Threading: synchronous on the calling thread; nothing is shared.
#pragma once

#include <set>
#include <string>

// Where the launch folders are looked for.
struct DTAutorunRoots {
    std::string localLibrary = "/Library";
    std::string systemLibrary = "/System/Library";
    // Every directory directly inside it is a home.
    std::string users = "/Users";
};

// The absolute program paths ("Program", else the first of "ProgramArguments") of every
// readable launch property list, each once. Unreadable folders and malformed or unsuitable
// lists contribute nothing; no error is reported. Homes and their folders are opened by
// descriptors without following links, and a property list that is a link is not read (see
// plist::readFileAt), so what a user puts in a home never makes root open another place.
std::set<std::string> collectAutorunPrograms();
std::set<std::string> collectAutorunPrograms(const DTAutorunRoots& roots);
