/*
 * Works in two passes. The first gathers the names found in the configuration folders' .wants and
 * .requires folders into one set; the second has UnitReader turn each name into the texts of its
 * unit file and drop-ins, and picks the ExecStart= programs out of them. For a unit that is not a
 * service, the texts are first read to learn which service it triggers, and that service's texts
 * are then read in their place. Both passes draw on the same BoundedReads, so once it is over the
 * result is what was gathered up to then.
 */
#include "fsenum/SystemdUnitFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <optional>

#include "fsenum/KeyFile.h"
#include "fsenum/ProgramSearch.h"

namespace {

// Aliases followed from one name, as the manager's own bound on them.
constexpr int kMaxAliases = 8;
constexpr std::size_t kMaxUnitName = 255;

// The allowed characters leave out '/', so an accepted name is a single path component when handed
// to the *at() calls. The required dot is what suffixOf and stemOf split on.
bool validUnitName(const std::string& name) {
    if (name.empty() || name.size() > kMaxUnitName || name.find('.') == std::string::npos) {
        return false;
    }
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == ':' || c == '_' || c == '.' || c == '-' || c == '\\' || c == '@';
    });
}

// Splits at the last dot, so "a.b.service" has the suffix "service" and the stem "a.b".
std::string suffixOf(const std::string& name) {
    return name.substr(name.rfind('.') + 1);
}
std::string stemOf(const std::string& name) {
    return name.substr(0, name.rfind('.'));
}

// "getty@tty1.service" -> "getty@.service"; nothing for other names.
std::optional<std::string> templateOf(const std::string& name) {
    const std::size_t at = name.find('@');
    const std::size_t dot = name.rfind('.');
    // An empty instance is refused as well: in "getty@.service" the '@' is at 5 and the dot at 6,
    // so a template is not taken for an instance of itself.
    if (at == std::string::npos || dot == std::string::npos || at + 1 >= dot) {
        return std::nullopt;
    }
    return name.substr(0, at + 1) + name.substr(dot);
}

// Some file systems report DT_UNKNOWN, and only then is a stat needed. A link to a folder is no
// folder either way, as neither check follows it.
bool isDirectoryEntry(int folder, const DirectoryStream::Entry& entry) {
    if (entry.type != DT_UNKNOWN) {
        return entry.type == DT_DIR;
    }
    struct stat st {};
    return ::fstatat(folder, entry.name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

std::optional<std::string> linkTarget(int folder, const std::string& name) {
    std::string target(4096, '\0');
    const ssize_t n = ::readlinkat(folder, name.c_str(), target.data(), target.size());
    // readlinkat cuts a long target short without an error, so a completely filled buffer may hold
    // only part of it and is refused.
    if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) {
        return std::nullopt;
    }
    target.resize(static_cast<std::size_t>(n));
    return target;
}

// Keeps references only: the folders and the reads must outlive the reader.
class UnitReader {
  public:
    UnitReader(const SystemdUnitFolders& folders, BoundedReads& reads)
        : folders_(folders), reads_(reads) {}

    // The unit's file and then its drop-ins, in the order the manager applies them; nothing
    // for a unit that is not there or is masked.
    std::optional<std::vector<std::string>> texts(const std::string& name) {
        std::string found = name;
        std::optional<std::string> main = mainFile(found);
        if (!main) {
            const auto generic = templateOf(name);
            // found restarts from the template name here, since the failed lookup may have left it
            // at an alias. mainFile then moves it on to the name whose file was read.
            if (!generic || !(main = mainFile(found = *generic))) {
                return std::nullopt;
            }
        }
        std::vector<std::string> result{std::move(*main)};
        std::map<std::string, std::optional<std::string>> dropIns;
        // The requested name comes first so that its drop-ins win over equally named ones of its
        // template or of the alias's unit. Owners may coincide; a repeat adds nothing, because
        // file names already in the map are skipped.
        for (const std::string& owner : {name, templateOf(name).value_or(name), found}) {
            collectDropIns(owner, dropIns);
        }
        // The map yields drop-ins by file name whatever folder they came from: "10-a.conf"
        // precedes "20-b.conf" even when found later.
        for (auto& [file, text] : dropIns) {
            if (text) {
                result.push_back(std::move(*text));
            }
        }
        return result;
    }

  private:
    // The text of the unit file of name, following aliases (name changes to the unit's own
    // name); nothing when none is found or it is masked.
    std::optional<std::string> mainFile(std::string& name) {
        // Hops 0 to 8 allow nine lookups, hence eight aliases followed. The bound also ends a
        // cycle such as a.service to b.service and back.
        for (int hop = 0; hop <= kMaxAliases && !reads_.over(); ++hop) {
            std::optional<std::string> alias;
            for (const int folder : folders_.search) {
                struct stat st {};
                if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                    continue;
                }
                if (S_ISREG(st.st_mode)) {
                    if (st.st_size == 0) {
                        return std::nullopt;  // an empty unit file masks
                    }
                    return reads_.readFileAt(folder, name.c_str());
                }
                // A folder or other object of this name ends the lookup; later search folders are
                // not tried.
                if (!S_ISLNK(st.st_mode)) {
                    return std::nullopt;
                }
                const auto target = linkTarget(folder, name);
                if (!target || *target == "/dev/null") {
                    return std::nullopt;
                }
                // With no slash in the target, rfind gives npos and npos + 1 wraps to 0, which
                // keeps the whole target.
                const std::string last = target->substr(target->rfind('/') + 1);
                if (last != name) {
                    alias = last;
                    break;
                }
                // A link to the file of the same name elsewhere: found further down the path.
            }
            // No alias here means that no search folder settled the name. A target ending in '/'
            // gives an empty alias, which the name check refuses.
            if (!alias || !validUnitName(*alias)) {
                return std::nullopt;
            }
            name = *alias;
        }
        return std::nullopt;
    }

    // Drop-ins of owner ("NAME.d/*.conf"), by file name: the first folder holding a name
    // gives it, a link to /dev/null masks it.
    void collectDropIns(const std::string& owner,
                        std::map<std::string, std::optional<std::string>>& dropIns) {
        const std::string dir = owner + ".d";
        for (const int folder : folders_.search) {
            reads_.forEachEntry(UniqueFd(::openat(folder, dir.c_str(),
                                                  O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)),
                                [&](int fd, const DirectoryStream::Entry& entry) {
                                    const std::string file = entry.name;
                                    // The test is for the key, not for a text: an entry stored
                                    // without one still hides the same file name in later folders.
                                    if (!file.ends_with(".conf") || dropIns.count(file) != 0) {
                                        return true;
                                    }
                                    // Read now or never: a name first seen in a later folder is
                                    // that one's.
                                    dropIns[file] = reads_.readFileAt(fd, entry.name);
                                    return true;
                                });
        }
    }

    const SystemdUnitFolders& folders_;
    BoundedReads& reads_;
};

// The ExecStart= programs the unit's texts leave, an empty value resetting the list.
std::vector<std::string> execStartPrograms(const std::vector<std::string>& texts) {
    std::vector<std::string> programs;
    for (const auto& text : texts) {
        for (const auto& value :
             keyfile::values(text, "Service", "ExecStart", keyfile::Format::Unit)) {
            if (value.empty()) {
                programs.clear();
            } else if (auto word = keyfile::unitCommandProgram(value)) {
                if (auto program = programPath(*word)) {
                    programs.push_back(std::move(*program));
                }
            }
        }
    }
    return programs;
}

// Later texts override earlier ones. A missing key and a last value that is empty both give "",
// which triggeredService takes as not set.
std::string lastValue(const std::vector<std::string>& texts, const char* section, const char* key) {
    std::string last;
    for (const auto& text : texts) {
        for (auto& value : keyfile::values(text, section, key, keyfile::Format::Unit)) {
            last = std::move(value);
        }
    }
    return last;
}

}  // namespace

// Without a named unit, "backup.timer" gives "backup.service", and "echo.socket" with Accept=yes
// gives "echo@.service". A socket's Service= is looked at first, so Accept= matters only when that
// is empty.
std::string triggeredService(const std::string& name, const std::vector<std::string>& texts) {
    const std::string suffix = suffixOf(name);
    std::string named;
    if (suffix == "timer" || suffix == "path") {
        named = lastValue(texts, suffix == "timer" ? "Timer" : "Path", "Unit");
    } else if (suffix == "socket") {
        named = lastValue(texts, "Socket", "Service");
        if (named.empty() && keyfile::unitBoolean(lastValue(texts, "Socket", "Accept"))) {
            return stemOf(name) + "@.service";
        }
    } else {
        return {};
    }
    return named.empty() ? stemOf(name) + ".service" : named;
}

void collectEnabledUnitPrograms(const SystemdUnitFolders& folders, BoundedReads& reads,
                                std::set<std::string>& programs) {
    std::set<std::string> enabled;
    for (const int config : folders.config) {
        reads.forEachEntry(
            UniqueFd(::openat(config, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)),
            [&](int fd, const DirectoryStream::Entry& entry) {
                const std::string name = entry.name;
                if ((name.ends_with(".wants") || name.ends_with(".requires")) &&
                    isDirectoryEntry(fd, entry)) {
                    reads.forEachEntry(
                        UniqueFd(::openat(fd, entry.name,
                                          O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)),
                        [&](int, const DirectoryStream::Entry& unit) {
                            // Only the entry's name counts; where the link points is not looked
                            // at. The set merges a unit enabled from several folders.
                            if (validUnitName(unit.name)) {
                                enabled.insert(unit.name);
                            }
                            return true;
                        });
                }
                return true;
            });
    }
    UnitReader reader(folders, reads);
    for (const auto& name : enabled) {
        if (reads.over()) {
            return;
        }
        auto texts = reader.texts(name);
        if (!texts) {
            continue;
        }
        std::string service = name;
        if (suffixOf(name) != "service") {
            service = triggeredService(name, *texts);
            // The service name may come from a file's text, so it is checked before it is looked
            // up: "%p.service" fails on the '%'. The assignment then replaces the triggering
            // unit's texts with the service's.
            if (service.empty() || !validUnitName(service) || !(texts = reader.texts(service))) {
                continue;
            }
        }
        for (auto& program : execStartPrograms(*texts)) {
            programs.insert(std::move(program));
        }
    }
}
