// Where a command's first word leads: an absolute path is itself; a bare name is looked for
// in the fixed search path that systemd and a desktop session without a PATH of their own
// use; anything else (a relative path) leads nowhere known.
//
// Threading: stateless; any thread.
#pragma once

#include <optional>
#include <string>

inline constexpr const char* kFixedSearchPath[] = {"/usr/local/sbin", "/usr/local/bin", "/usr/sbin",
                                                   "/usr/bin",        "/sbin",          "/bin"};

// The absolute program path of word: word itself when absolute, else the first regular
// executable file of that name in the fixed search path (reached with
// TrustedPathResolver), else nothing.
std::optional<std::string> programPath(const std::string& word);
