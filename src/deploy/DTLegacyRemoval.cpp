/*
 * Detects one fixed folder and clears out the installation it stands for by feeding a constant
 * table of command lines to the shell. The table is one flat array, cut into three steps by a list
 * of start indexes, and the run walks both in order while telling its caller which step is about
 * to begin. Order matters: agents, daemons and the kernel extension are unloaded before the files
 * they come from are deleted. Nothing is kept between calls.
 */
#include "deploy/DTLegacyRemoval.h"

#include <sys/stat.h>

#include <array>
#include <string>

#include "deploy/DTDeployConstants.h"
#include "deploy/DTDeployMap.h"
#include "deploy/ShellRunner.h"

namespace DTLegacyRemoval {
namespace {

// Raw strings: every backslash is part of the line; line 3 holds real line breaks.
constexpr std::array<std::string_view, 39> kCommandLines = {
    R"(/Library/Application\ Support/Zentu/LoginItemTest global remove /Library/Application\ )"
    R"(Support/Zentu/Zentu4MacAgent.app/)",
    R"(/Library/Application\ Support/Zentu/LoginItemTest global remove /Library/Application\ )"
    R"(Support/Zentu/ZentuGUIAgent.app/)",
    "users=`users`\n"
    "for i in $users\n"
    "do\n"
    "    pid=`ps -U \"$i\" | grep 'Dock' | head -1 | awk '{print $1}'`\n"
    "    launchctl bsexec \"$pid\" su \"$i\" -c \"launchctl unload "
    "/Library/LaunchAgents/com.zentu.GUIAgent.plist\"\n"
    "done",
    R"(killall 'Zentu4MacAgent')",
    R"(killall 'ZentuGUIAgent')",
    R"(killall 'Zentu for Mac OS')",
    R"(launchctl unload ~/Library/LaunchAgents/com.zentu.updater.plist)",
    R"(launchctl unload /Library/LaunchDaemons/com.zentu.zentud.plist)",
    R"(launchctl unload ~/Library/LaunchAgents/com.zentu.scanAgent.plist)",
    R"(launchctl unload /Library/LaunchDaemons/com.zentu.UpdateD.plist)",
    R"(launchctl unload /Library/LaunchDaemons/com.zentu.FileD.plist)",
    R"(launchctl unload /Library/LaunchDaemons/com.zentu.ESAgent.plist)",
    R"(killall -9 ZentuFileD)",
    R"(killall -9 zentud)",
    R"(kextunload /Library/Application\ Support/Zentu/Zentu4MacMonitor.kext)",
    R"(kextunload -b com.zentu.Zentu4MacMonitor)",
    R"(rm /usr/local/bin/zentu)",
    R"(rm /usr/local/bin/update.pl)",
    R"(rm /usr/local/bin/ZentuUpdaterLauncher.pl)",
    R"(rm /usr/local/bin/UpdateD)",
    R"(rm /usr/local/bin/Zentu4MacFileD)",
    R"(rm /Library/LaunchDaemons/com.zentu.zentud.plist)",
    R"(rm /Users/*/Library/LaunchAgents/com.zentu.updater.plist)",
    R"(rm /Library/LaunchDaemons/com.zentu.UpdateD.plist)",
    R"(rm /Library/LaunchDaemons/com.zentu.FileD.plist)",
    R"(rm /Library/LaunchDaemons/com.zentu.ESAgent.plist)",
    R"(rm /Library/LaunchDaemons/com.zentu.kextload.plist)",
    R"(rm /Library/LaunchAgents/com.zentu.GUIAgent.plist)",
    R"(rm /Users/*/Library/LaunchAgents/com.zentu.scanAgent.plist)",
    R"(rm /Users/*/Library/Preferences/com.zentu.Zentu.plist)",
    R"(rm -r /Users/*/Library/Application\ Support/Zentu)",
    R"(mdfind 'kMDItemCFBundleIdentifier == com.Zentu.Zentu' -onlyin /Applications | while read )"
    R"(f; do rm -r "$f"; done)",
    R"(mdfind 'kMDItemCFBundleIdentifier == com.zentu.Zentu' -onlyin /Applications | while read )"
    R"(f; do rm -r "$f"; done)",
    R"(rm -r /Applications/Zentu\ for\ Mac\ OS.app)",
    R"(rm -Rf /Library/Logs/Zentu)",
    R"(rm -r /private/var/zentu/)",
    R"(find -d '/Library/Application Support/Zentu' -not -path '/Library/Application )"
    R"(Support/Zentu/keys/*' -delete)",
    R"(find -d /Library/Receipts/ -name 'com.zentu.zentuforMacOsX.*' -exec rm -r {} \;)",
    R"(find -d /var/db/receipts/  -name 'com.zentu.zentuforMacOsX.*' -exec rm -r {} \;)",
};

// First line of each step, and the end.
constexpr std::size_t kStepStarts[] = {0, 12, 16, 39};

}  // namespace

// Links are followed, so a link to a folder counts as one. A failed stat of whatever kind, such as
// a parent that may not be searched, reads as not installed.
bool isInstalled() {
    struct stat st {};
    return ::stat(std::string(kDetectionPath).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The span points into a constant array with static lifetime, so it stays valid after the call.
std::span<const std::string_view> commandLines() {
    return kCommandLines;
}

std::optional<Error> run(const DTOperationProgressCallback& progress) {
    struct Step {
        double percent;
        std::string_view name;
    };
    // Each percent is the share done when its step begins, so the second of three opens at 33.3.
    // The entries must stay in the order of kStepStarts.
    constexpr Step kSteps[] = {
        {0, DTDeployProcessOperationNameUnloadAgentsAndDaemons},
        {33.3, DTDeployProcessOperationNameUnloadFileMonitor},
        {66.6, DTDeployProcessOperationNameDeleteFiles},
    };
    for (std::size_t step = 0; step < std::size(kSteps); ++step) {
        progress(kSteps[step].percent, std::nullopt,
                 DTDeployMap::operationInfoWithName(kSteps[step].name));
        for (std::size_t line = kStepStarts[step]; line < kStepStarts[step + 1]; ++line) {
            // The call waits for its shell, so a line begins only after the one before it has
            // ended.
            ShellRunner::run(kCommandLines[line]);
        }
    }
    progress(100, std::nullopt, std::nullopt);
    return std::nullopt;
}

}  // namespace DTLegacyRemoval
