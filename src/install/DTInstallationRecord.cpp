#include "install/DTInstallationRecord.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <random>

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

// The bundle folder at bundlePath, opened one component at a time from the root without
// following any link, so that no link on the way (a folder swapped for one included) can
// send root's write elsewhere; empty when that cannot be done. Only an absolute path gets the
// copy: an empty or relative one would put a root-owned file at "/install.plist" or wherever
// the daemon's working folder is.
UniqueFd openBundleFolder(const std::string& bundlePath) {
    if (bundlePath.empty() || bundlePath.front() != '/') {
        return UniqueFd();
    }
    UniqueFd current(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    std::size_t start = 1;
    while (current) {
        const std::size_t slash = bundlePath.find('/', start);
        const std::size_t end = slash == std::string::npos ? bundlePath.size() : slash;
        const std::string component = bundlePath.substr(start, end - start);
        const bool last = bundlePath.find_first_not_of('/', end) == std::string::npos;
        if (component == "..") {
            return UniqueFd();
        }
        if (!component.empty() && component != ".") {
            const int flags = (last ? O_RDONLY : O_PATH) | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
            current = UniqueFd(::openat(current.get(), component.c_str(), flags));
        } else if (last) {
            // "/" or a path ending in "/." names the folder already open, but only for lookups.
            current = UniqueFd(::openat(current.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        }
        if (last) {
            return current;
        }
        start = end + 1;
    }
    return UniqueFd();
}

std::optional<Error> writeRecord(const std::string& systemDeployFilePath,
                                 const plist::Dictionary& record,
                                 const std::optional<std::string>& bundlePath) {
    std::optional<Error> failure;
    if (Error error;
        !plist::writeFileAtomically(systemDeployFilePath, plist::Value(record), &error)) {
        failure = Error::posix(static_cast<int>(error.code), systemDeployFilePath);
    }
    if (!bundlePath || isPathOnDiskImage(*bundlePath)) {
        return failure;
    }
    if (const UniqueFd folder = openBundleFolder(*bundlePath)) {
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
