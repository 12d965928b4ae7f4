// The two key-file formats the autorun list reads: systemd's unit files (and their drop-ins)
// and the desktop's entries (XDG autostart). Only what the list needs: the values of one key
// in one section, and the program a command line starts.
//
// Threading: pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace keyfile {

enum class Format {
    // systemd.syntax(7): comments start with '#' or ';', a line ending in '\' goes on in
    // the next one.
    Unit,
    // The desktop entry format: comments start with '#', no continued lines, and
    // "Key[locale]" entries are other keys.
    DesktopEntry,
};

// Every value of key in [section], in file order, surrounding white space removed.
std::vector<std::string> values(std::string_view text, std::string_view section,
                                std::string_view key, Format format);

// The programs of an ExecStart= value: the first word once the prefixes ("@", "-", ":",
// "+", "!", "!!") are gone and systemd's quoting and C escapes are undone; "%%" stands for
// "%". Nothing for an empty value (which resets the list) or a word with another
// specifier, which only the manager can expand.
std::optional<std::string> unitCommandProgram(std::string_view value);

// The program of a desktop entry's Exec value: its first word once the string escapes and
// the format's quoting are undone.
std::optional<std::string> desktopCommandProgram(std::string_view value);

// A unit file's boolean: true for "1", "yes", "y", "true", "t" and "on", as systemd reads it.
bool unitBoolean(std::string_view value);

// A desktop entry's boolean: true only for "true" (the format's only spelling).
bool desktopBoolean(std::string_view value);

}  // namespace keyfile
