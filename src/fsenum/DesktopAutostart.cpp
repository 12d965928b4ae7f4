/*
 * Turns the text of desktop entries into the programs they start. collectAutostartPrograms goes
 * through an open folder with BoundedReads and passes the text of each .desktop file to
 * autostartProgram, which checks the off switches before it takes the first word of Exec. The
 * results go into a set, so a program that several entries name is kept once.
 */
#include "fsenum/DesktopAutostart.h"

#include <dirent.h>

#include "fsenum/KeyFile.h"
#include "fsenum/ProgramSearch.h"

namespace {

constexpr const char* kGroup = "Desktop Entry";

// The last value of key, as a desktop reader keeps it.
std::string lastValue(std::string_view entry, const char* key) {
    auto all = keyfile::values(entry, kGroup, key, keyfile::Format::DesktopEntry);
    return all.empty() ? std::string() : all.back();
}

}  // namespace

std::optional<std::string> autostartProgram(std::string_view entry) {
    // A missing key reads as an empty string, which sets neither switch, so an entry counts unless
    // it says otherwise.
    if (keyfile::desktopBoolean(lastValue(entry, "Hidden")) ||
        lastValue(entry, "X-GNOME-Autostart-enabled") == "false") {
        return std::nullopt;
    }
    const std::string exec = lastValue(entry, "Exec");
    const auto word = keyfile::desktopCommandProgram(exec);
    return word ? programPath(*word) : std::nullopt;
}

void collectAutostartPrograms(UniqueFd folder, BoundedReads& reads,
                              std::set<std::string>& programs) {
    reads.forEachEntry(std::move(folder), [&](int fd, const DirectoryStream::Entry& entry) {
        const std::string_view name = entry.name;
        // DT_UNKNOWN passes this test, so entries are still tried on file systems that report no
        // type.
        if (entry.type == DT_DIR || entry.type == DT_LNK || !name.ends_with(".desktop")) {
            return true;
        }
        if (const auto text = reads.readFileAt(fd, entry.name)) {
            if (auto program = autostartProgram(*text)) {
                programs.insert(std::move(*program));
            }
        }
        return true;
    });
}
