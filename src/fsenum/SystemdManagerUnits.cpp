/*
 * Asks the running system manager which programs its enabled units start. Unit files are listed
 * first; each is then resolved to loaded units, directly, through a template's instances or
 * through what it triggers, and addExecPrograms() takes the commands from there. The reads object
 * supplies the deadline and the count limit. False means that no list could be had; true may also
 * stand for a list cut short by those limits.
 */
#include "fsenum/SystemdManagerUnits.h"

#include "platform/bus/SystemdManager.h"

namespace {

// The ExecStart programs of the unit loaded at path; nothing added for other kinds.
void addExecPrograms(SystemdManager& manager, const std::string& path,
                     std::set<std::string>& programs) {
    if (const auto commands = manager.execProperty(path, "ExecStart")) {
        for (const auto& command : *commands) {
            if (command.path.starts_with('/')) {
                programs.insert(command.path);
            }
        }
    }
}

}  // namespace

bool collectSystemManagerPrograms(BoundedReads& reads, std::set<std::string>& programs) {
    if (!SystemdManager::systemBooted()) {
        return false;
    }
    auto manager = SystemdManager::connectSystem();
    if (!manager) {
        return false;
    }
    const auto remaining = [&] {
        return std::chrono::duration_cast<std::chrono::microseconds>(
            reads.deadline() - std::chrono::steady_clock::now());
    };
    // Each call may take no longer than the time left until the deadline, so this is set again for
    // every unit file.
    manager->setCallTimeout(remaining());
    const auto files =
        manager->listUnitFilesByPatterns({"enabled", "enabled-runtime", "indirect"}, {});
    if (!files) {
        return false;
    }
    std::size_t units = 0;
    for (const auto& [file, state] : *files) {
        if (reads.over()) {
            return true;
        }
        // With a bound of 100, the 101st file ends the loop; the programs found so far are kept.
        if (++units > reads.bounds().entriesPerFolder) {
            reads.leaveOut();
            return true;
        }
        manager->setCallTimeout(remaining());
        // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole string is the
        // name.
        const std::string name = file.substr(file.rfind('/') + 1);
        // A template is enabled through its instances ("indirect" when they are not its
        // default one): those the manager has loaded and reports enabled.
        if (const std::size_t at = name.find("@."); at != std::string::npos) {
            // "getty@.service" becomes the pattern "getty@*.service".
            const std::string pattern = name.substr(0, at + 1) + "*" + name.substr(at + 1);
            for (const auto& instance : manager->listUnitsByPatterns({}, {pattern})
                                            .value_or(std::vector<SystemdManager::UnitRow>{})) {
                const auto enabled =
                    manager->stringProperty(instance.objectPath, "Unit", "UnitFileState");
                // A property that could not be read equals neither state, so that instance is
                // skipped.
                if (instance.name.ends_with(".service") &&
                    (enabled == "enabled" || enabled == "enabled-runtime")) {
                    addExecPrograms(*manager, instance.objectPath, programs);
                }
            }
            continue;
        }
        if (state == "indirect") {
            continue;  // only named by another unit's Also=, or an alias
        }
        // Properties are read by object path, which loading the unit provides; a unit that fails
        // to load is passed over.
        const auto path = manager->loadUnit(name);
        if (!path) {
            continue;
        }
        if (name.ends_with(".service")) {
            addExecPrograms(*manager, *path, programs);
            continue;
        }
        // Timers, sockets and paths start what they trigger.
        for (const auto& triggered : manager->stringsProperty(*path, "Unit", "Triggers")
                                         .value_or(std::vector<std::string>{})) {
            if (triggered.ends_with(".service")) {
                if (const auto service = manager->loadUnit(triggered)) {
                    addExecPrograms(*manager, *service, programs);
                }
            }
        }
    }
    return true;
}
