#include "install/DTInstallationRecord.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <random>

#include "platform/base/TrustedPathResolver.h"
#include "platform/base/UniqueFd.h"
#include "platform/disks/Volumes.h"
#include "platform/plist/PlistFile.h"

namespace DTInstallationRecord {
namespace {

std::array<std::uint8_t, 16> randomBytes() {
    std::array<std::uint8_t, 16> bytes{};
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        const ssize_t n = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (n <= 0) {
            // getrandom only fails before the pool is ready or when interrupted; fall back to
            // the library's source rather than writing a fixed identifier.
            std::random_device device;
            for (auto& byte : bytes) {
                byte = static_cast<std::uint8_t>(device());
            }
            return bytes;
        }
        filled += static_cast<std::size_t>(n);
    }
    return bytes;
}

// The bundle folder at bundlePath, opened with TrustedPathResolver: one component at a time,
// following a link only where nobody but root can change the folder that holds it, so that
// no link a user made (a folder swapped for one included) can send root's write elsewhere;
// empty when that cannot be done. Only an absolute path gets the copy: an empty or relative
// one would put a root-owned file wherever the daemon's working folder is, and one that goes
// up with ".." names a folder beside or above a bundle, not the bundle.
UniqueFd openBundleFolder(const std::string& bundlePath) {
    const std::string path = "/" + bundlePath + "/";
    if (bundlePath.empty() || bundlePath.front() != '/' || path.find("/../") != std::string::npos) {
        return UniqueFd();
    }
    auto folder = TrustedPathResolver::open(bundlePath, O_RDONLY | O_DIRECTORY);
    return folder ? std::move(folder).value() : UniqueFd();
}

std::optional<Error> writeRecord(const std::string& systemDeployFilePath,
                                 const plist::Dictionary& record,
                                 const std::optional<std::string>& bundlePath) {
    std::optional<Error> failure;
    if (Error error;
        !plist::writeFileAtomically(systemDeployFilePath, plist::Value(record), &error)) {
        failure = Error::posix(static_cast<int>(error.code), systemDeployFilePath);
    }
    if (!bundlePath) {
        return failure;
    }
    // The volume is the one of the folder opened, wherever trusted links led.
    const UniqueFd folder = openBundleFolder(*bundlePath);
    if (folder && !isPathOnDiskImage(TrustedPathResolver::descriptorPath(folder.get()))) {
        plist::writeFileAtomically(folder.get(), std::string(kFileName), plist::Value(record));
    }
    return failure;
}

}  // namespace

std::string makeGUID() {
    auto bytes = randomBytes();
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    std::string text;
    text.reserve(36);
    static constexpr char kDigits[] = "0123456789ABCDEF";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            text += '-';
        }
        text += kDigits[bytes[i] >> 4];
        text += kDigits[bytes[i] & 0x0F];
    }
    return text;
}

bool isPathOnDiskImage(const std::string& path) {
    const auto mediaName = Volumes::mediaNameForPath(path);
    return mediaName && *mediaName == Volumes::kDiskImageMediaName;
}

std::optional<Error> makeSystemDeployFile(const std::string& systemDeployFilePath,
                                          const std::optional<std::string>& mainBundlePath) {
    plist::Dictionary record;
    record.emplace(kGUIDKey, makeGUID());
    if (mainBundlePath) {
        record.emplace(kInstallPathKey, *mainBundlePath);
    }
    return writeRecord(systemDeployFilePath, record, mainBundlePath);
}

std::optional<std::string> mainBundlePathFromDeployFile(const std::string& systemDeployFilePath) {
    const auto value = plist::readFile(systemDeployFilePath);
    const auto* record = value ? value->dictionary() : nullptr;
    const auto* path = record ? plist::find<std::string>(*record, kInstallPathKey) : nullptr;
    return path ? std::optional<std::string>(*path) : std::nullopt;
}

void updateDeployFileWithMainBundlePath(const std::string& systemDeployFilePath,
                                        const std::optional<std::string>& mainBundlePath) {
    if (!mainBundlePath) {
        return;
    }
    const auto value = plist::readFile(systemDeployFilePath);
    const auto* existing = value ? value->dictionary() : nullptr;
    if (existing == nullptr) {
        return;
    }
    plist::Dictionary record = *existing;
    record.insert_or_assign(std::string(kInstallPathKey), plist::Value(*mainBundlePath));
    writeRecord(systemDeployFilePath, record, mainBundlePath);
}

}  // namespace DTInstallationRecord
