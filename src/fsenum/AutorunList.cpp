#include "fsenum/AutorunList.h"

#include <dirent.h>
#include <sys/stat.h>

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/PlistFile.h"

namespace {

struct DirCloser {
    void operator()(DIR* dir) const { closedir(dir); }
};

struct FolderEntry {
    std::string name;
    unsigned char type;  // d_type; DT_UNKNOWN when the file system does not say
};

// The names directly inside path, without "." and ".."; empty when it cannot be listed.
std::vector<FolderEntry> listFolder(const std::string& path) {
    std::vector<FolderEntry> entries;
    std::unique_ptr<DIR, DirCloser> dir(opendir(path.c_str()));
    if (!dir) {
        return entries;
    }
    while (const dirent* entry = readdir(dir.get())) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        entries.push_back({std::string(name), entry->d_type});
    }
    return entries;
}

bool isDirectoryNotFollowingLinks(const std::string& path, unsigned char type) {
    if (type != DT_UNKNOWN) {
        return type == DT_DIR;
    }
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void addLaunchFolders(const std::string& library, std::set<std::string>& folders) {
    folders.insert(library + "/LaunchAgents");
    folders.insert(library + "/LaunchDaemons");
}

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

}  // namespace

std::set<std::string> collectAutorunPrograms() {
    return collectAutorunPrograms(DTAutorunRoots{});
}

std::set<std::string> collectAutorunPrograms(const DTAutorunRoots& roots) {
    std::set<std::string> folders;
    addLaunchFolders(roots.localLibrary, folders);
    addLaunchFolders(roots.systemLibrary, folders);
    for (const auto& entry : listFolder(roots.users)) {
        const std::string home = roots.users + "/" + entry.name;
        if (isDirectoryNotFollowingLinks(home, entry.type)) {
            addLaunchFolders(home + "/Library", folders);
        }
    }

    std::set<std::string> programs;
    for (const auto& folder : folders) {
        for (const auto& entry : listFolder(folder)) {
            // Sub-folders are never read; everything else may be (or link to) a list.
            if (entry.type == DT_DIR) {
                continue;
            }
            if (auto job = plist::readDictionaryFile(folder + "/" + entry.name)) {
                if (auto program = programOf(*job)) {
                    programs.insert(std::move(*program));
                }
            }
        }
    }
    return programs;
}
