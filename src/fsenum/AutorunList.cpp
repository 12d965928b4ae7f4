#include "fsenum/AutorunList.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <optional>

#include "fsenum/DirectoryStream.h"
#include "platform/base/UniqueFd.h"
#include "platform/plist/PlistFile.h"

namespace {

constexpr const char* kLaunchFolders[] = {"LaunchAgents", "LaunchDaemons"};

// The program a launch job names, when it is an absolute path.
std::optional<std::string> programOf(const plist::Dictionary& job) {
    const plist::Value* value = nullptr;
    if (auto program = job.find("Program"); program != job.end()) {
        value = &program->second;
    } else if (auto* arguments = plist::find<plist::Array>(job, "ProgramArguments");
               arguments != nullptr && !arguments->empty()) {
        value = &arguments->front();
    }
    const std::string* path = value != nullptr ? value->string() : nullptr;
    if (path == nullptr || !path->starts_with('/')) {
        return std::nullopt;
    }
    return *path;
}

// The programs of the launch property lists directly inside the open folder. Sub-folders
// are never read, and neither is a link: the folder may belong to a user.
void collectFolder(UniqueFd folder, std::set<std::string>& programs) {
    if (!folder) {
        return;
    }
    DirectoryStream stream(std::move(folder));
    while (const auto entry = stream.next()) {
        if (entry->type == DT_DIR || entry->type == DT_LNK) {
            continue;
        }
        if (auto job = plist::readFileAt(stream.fd(), entry->name)) {
            if (const auto* dictionary = job->dictionary()) {
                if (auto program = programOf(*dictionary)) {
                    programs.insert(std::move(*program));
                }
            }
        }
    }
}

// Each launch folder of a library; links are followed only when followLinks (the system's
// own folders), never in a user's home.
void collectLibrary(int library, bool followLinks, std::set<std::string>& programs) {
    const int noFollow = followLinks ? 0 : O_NOFOLLOW;
    for (const char* name : kLaunchFolders) {
        collectFolder(
            UniqueFd(::openat(library, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | noFollow)),
            programs);
    }
}

bool isDirectory(int folder, const DirectoryStream::Entry& entry) {
    if (entry.type != DT_UNKNOWN) {
        return entry.type == DT_DIR;
    }
    struct stat st {};
    return ::fstatat(folder, entry.name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::set<std::string> collectAutorunPrograms() {
    return collectAutorunPrograms(DTAutorunRoots{});
}

std::set<std::string> collectAutorunPrograms(const DTAutorunRoots& roots) {
    std::set<std::string> programs;
    for (const std::string* library : {&roots.localLibrary, &roots.systemLibrary}) {
        const UniqueFd folder(::open(library->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (folder) {
            collectLibrary(folder.get(), /*followLinks=*/true, programs);
        }
    }
    // Every folder in the users folder is a home; each step below it is opened without
    // following a link, so a user's link cannot make root list or read another place.
    UniqueFd users(::open(roots.users.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!users) {
        return programs;
    }
    DirectoryStream homes(std::move(users));
    while (const auto entry = homes.next()) {
        if (!isDirectory(homes.fd(), *entry)) {
            continue;
        }
        const UniqueFd home(
            ::openat(homes.fd(), entry->name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!home) {
            continue;
        }
        const UniqueFd library(
            ::openat(home.get(), "Library", O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (library) {
            collectLibrary(library.get(), /*followLinks=*/false, programs);
        }
    }
    return programs;
}
