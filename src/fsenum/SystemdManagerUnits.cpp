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
    manager->setCallTimeout(remaining());
    const auto files = manager->listUnitFilesByPatterns({"enabled", "enabled-runtime"}, {});
    if (!files) {
        return false;
    }
    std::size_t units = 0;
    for (const auto& [file, state] : *files) {
        if (reads.over()) {
            return true;
        }
        if (++units > reads.bounds().entriesPerFolder) {
            reads.leaveOut();
            return true;
        }
        manager->setCallTimeout(remaining());
        const std::string name = file.substr(file.rfind('/') + 1);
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
