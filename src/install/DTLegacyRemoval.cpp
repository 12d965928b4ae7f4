#include "install/DTLegacyRemoval.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <string>

#include "install/DTDeployConstants.h"
#include "install/DTDeployMap.h"
#include "files/DTTreeRemover.h"
#include "commands/ShellRunner.h"
#include "platform/base/UniqueFd.h"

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

constexpr std::string_view kUsersFolder = "/Users";

// The lines that reach into every user's folder, done in the daemon instead of the shell:
// what each removes below a user's folder, and whether whole trees go (rm -r).
struct UserFolderLine {
    std::string_view line;
    std::string_view relativePath;
    bool recursive;
};
constexpr UserFolderLine kUserFolderLines[] = {
    {kCommandLines[22], "Library/LaunchAgents/com.zentu.updater.plist", false},
    {kCommandLines[28], "Library/LaunchAgents/com.zentu.scanAgent.plist", false},
    {kCommandLines[29], "Library/Preferences/com.zentu.Zentu.plist", false},
    {kCommandLines[30], "Library/Application Support/Zentu", true},
};

static_assert(kCommandLines[22].starts_with("rm /Users/*/") &&
              kCommandLines[28].starts_with("rm /Users/*/") &&
              kCommandLines[29].starts_with("rm /Users/*/") &&
              kCommandLines[30].starts_with("rm -r /Users/*/"));

const UserFolderLine* userFolderLine(std::string_view line) {
    for (const auto& entry : kUserFolderLines) {
        if (entry.line == line) {
            return &entry;
        }
    }
    return nullptr;
}

// Removes relativePath below the user folder open at user, opening each folder on the way
// relative to the last with O_NOFOLLOW: a link anywhere on the way is never followed, so a
// user cannot point the removal at anything but what is really in their own folder. As rm
// does, the last component itself is removed when it is a link, and a folder only with -r.
void removeBelowUser(int user, const std::string& userPath, std::string_view relativePath,
                     bool recursive) {
    UniqueFd folder(::fcntl(user, F_DUPFD_CLOEXEC, 0));
    std::string path = userPath;
    std::size_t start = 0;
    while (folder) {
        const std::size_t slash = relativePath.find('/', start);
        const std::string component(relativePath.substr(
            start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
        path += "/" + component;
        if (slash == std::string_view::npos) {
            struct stat st {};
            if (recursive) {
                DTTreeRemover::removeEntry(folder.get(), component, path);
            } else if (::fstatat(folder.get(), component.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                       !S_ISDIR(st.st_mode)) {
                ::unlinkat(folder.get(), component.c_str(), 0);
            }
            break;
        }
        folder = UniqueFd(::openat(folder.get(), component.c_str(),
                                   O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        start = slash + 1;
    }
}

// What the shell's /Users/*/relativePath would reach, less every linked folder: each entry of
// /Users that is a folder of its own (not a link, not hidden, as * never matches those).
void removeFromEveryUser(const UserFolderLine& line) {
    const std::string usersPath(kUsersFolder);
    const Expected<UniqueDir> dir = openDirectoryStream(
        UniqueFd(::open(usersPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
    if (!dir) {
        return;
    }
    const int users = ::dirfd(dir->get());
    while (const dirent* entry = ::readdir(dir->get())) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        const UniqueFd user(
            ::openat(users, entry->d_name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!user) {
            continue;  // a link, or no folder
        }
        removeBelowUser(user.get(), usersPath + "/" + entry->d_name, line.relativePath,
                        line.recursive);
    }
}

void runLine(std::string_view line) {
    if (const UserFolderLine* userLine = userFolderLine(line)) {
        removeFromEveryUser(*userLine);
    } else {
        ShellRunner::run(line);
    }
}

}  // namespace

bool isInstalled() {
    struct stat st {};
    return ::stat(std::string(kDetectionPath).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::span<const std::string_view> commandLines() {
    return kCommandLines;
}

bool runsInTheDaemon(std::string_view line) {
    return userFolderLine(line) != nullptr;
}

std::optional<Error> run(const DTOperationProgressCallback& progress) {
    struct Step {
        double percent;
        std::string_view name;
    };
    constexpr Step kSteps[] = {
        {0, DTDeployProcessOperationNameUnloadAgentsAndDaemons},
        {33.3, DTDeployProcessOperationNameUnloadFileMonitor},
        {66.6, DTDeployProcessOperationNameDeleteFiles},
    };
    for (std::size_t step = 0; step < std::size(kSteps); ++step) {
        progress(kSteps[step].percent, std::nullopt,
                 DTDeployMap::operationInfoWithName(kSteps[step].name));
        for (std::size_t line = kStepStarts[step]; line < kStepStarts[step + 1]; ++line) {
            runLine(kCommandLines[line]);
        }
    }
    progress(100, std::nullopt, std::nullopt);
    return std::nullopt;
}

}  // namespace DTLegacyRemoval
