/*
 * Looks up, without writing anything, whether changes to the given paths would meet a read-only
 * file system. check takes for each path the nearest existing folder above it, and the path itself
 * if it is a folder, and asks statvfs about them. A folder that cannot be examined raises no
 * error.
 */
#include "files/DTWritableCheck.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <set>

namespace {

// Works on the text alone: /a/b/ gives /a, /a gives / and a gives a dot, and the last two results
// end the climb in nearestFolderAbove.
std::string parentOf(std::string path) {
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

bool isReadOnly(const std::string& folder) {
    struct statvfs info {};
    return ::statvfs(folder.c_str(), &info) == 0 && (info.f_flag & ST_RDONLY) != 0;
}

// The nearest existing folder above path, or empty.
std::string nearestFolderAbove(const std::string& path) {
    std::string folder = parentOf(path);
    for (int level = 0; level < 4096; ++level) {
        struct stat info {};
        if (::stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
            return folder;
        }
        if (folder == "/" || folder == ".") {
            return {};
        }
        folder = parentOf(folder);
    }
    return {};
}

}  // namespace

std::optional<Error> DTWritableCheck::check(const std::vector<std::string>& paths) {
    std::set<std::string> looked;
    for (const std::string& path : paths) {
        if (path.empty()) {
            continue;
        }
        std::vector<std::string> folders{nearestFolderAbove(path)};
        struct stat own {};
        if (::lstat(path.c_str(), &own) == 0 && S_ISDIR(own.st_mode)) {
            folders.push_back(path);
        }
        for (const std::string& folder : folders) {
            // Inserting first means that a hundred files in one folder cost one statvfs call.
            if (!folder.empty() && looked.insert(folder).second && isReadOnly(folder)) {
                return Error::posix(EROFS, path);
            }
        }
    }
    return std::nullopt;
}
