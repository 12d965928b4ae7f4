/*
 * Stores a version string in a small property list in the same folder as the system deploy file.
 * pathBeside gives the path for read, write and take; after take has removed the file, read finds
 * nothing until write creates it again.
 */
#include "install/DTInstalledVersion.h"

#include <fcntl.h>
#include <unistd.h>

#include "platform/base/PlistValue.h"
#include "platform/base/UniqueFd.h"
#include "platform/plist/PlistFile.h"

namespace DTInstalledVersion {
namespace {

std::string folderOf(const std::string& path) {
    // "install.plist" gives ".", "/install.plist" gives "/", and "/a/install.plist" gives "/a".
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

std::string pathBeside(const std::string& systemDeployFilePath) {
    return folderOf(systemDeployFilePath) + "/" + std::string(kFileName);
}

std::optional<std::string> read(const std::string& path) {
    const auto value = plist::readFile(path);
    const auto* dictionary = value ? value->dictionary() : nullptr;
    const auto* version = dictionary ? plist::find<std::string>(*dictionary, kVersionKey) : nullptr;
    return version ? std::optional<std::string>(*version) : std::nullopt;
}

bool write(const std::string& path, const std::string& version) {
    return plist::writeFileAtomically(
        path, plist::Value(plist::Dictionary{{std::string(kVersionKey), plist::Value(version)}}));
}

std::optional<std::string> take(const std::string& path) {
    // Must come before the unlink, which destroys the value. A file without a readable version is
    // unlinked as well, and the result is then nullopt.
    auto version = read(path);
    if (::unlink(path.c_str()) == 0) {
        // The removal must reach the disk before the run's first delete does.
        if (const UniqueFd folder(
                ::open(folderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            folder) {
            ::fsync(folder.get());
        }
    }
    return version;
}

}  // namespace DTInstalledVersion
