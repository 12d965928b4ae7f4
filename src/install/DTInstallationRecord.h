// The installation record: "install.plist", an XML property list with the installation's
// identifier ("GUID") and the main application bundle's path ("Install Path"). The system
// deploy file is always written; a copy goes into the bundle folder when the bundle path is
// absolute, names an existing folder reached through TrustedPathResolver (a link followed
// only in a folder nobody but root can change: /Apps -> /opt/apps is, a user's link is
// not), and is not on a disk image. The bundle copy is written relative to the folder
// opened that way, so a bundle folder (or one above it) swapped for a link by a user never
// sends the write elsewhere.
// Writes are atomic and fsync'ed (plist::writeFileAtomically: the file, then its folder),
// clear temporaries that a killed writer left, and a failed write leaves the previous file as
// it was; only a new record's write says how it went.
//
// Threading: blocking file-system calls; main thread in practice.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/base/Error.h"

namespace DTInstallationRecord {

inline constexpr std::string_view kGUIDKey = "GUID";
inline constexpr std::string_view kInstallPathKey = "Install Path";
inline constexpr std::string_view kFileName = "install.plist";

// A new random identifier in canonical upper-case form (8-4-4-4-12 hex digits).
std::string makeGUID();

// Whether path's volume is a disk image. Application translocation does not exist here, so
// the path is judged where it lies. Undeterminable volumes count as not a disk image.
bool isPathOnDiskImage(const std::string& path);

// Writes a record with a fresh identifier for mainBundlePath (only "GUID" without one). The
// error when the system deploy file could not be written (the bundle copy's failure is not
// told).
std::optional<Error> makeSystemDeployFile(const std::string& systemDeployFilePath,
                                          const std::optional<std::string>& mainBundlePath);

// "Install Path" of the system deploy file; nullopt when the file or the entry is missing.
std::optional<std::string> mainBundlePathFromDeployFile(const std::string& systemDeployFilePath);

// Replaces "Install Path" in an existing system deploy file, keeping every other entry.
// Without a readable file nothing is written.
void updateDeployFileWithMainBundlePath(const std::string& systemDeployFilePath,
                                        const std::optional<std::string>& mainBundlePath);

}  // namespace DTInstallationRecord
