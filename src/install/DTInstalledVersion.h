// Which version of the product is installed: the bundle's version (Bundle::versionString)
// of the last install that ran to its end without an error. The installation record says
// that the product is installed and from which bundle, but not which version: the bundle
// may have been replaced by a newer one since its files were copied. Root keeps the version
// beside the record, in "installed-version.plist" of the same folder, an XML property list
// {"Version": "11.1.4.201903120"} written as the record is (temporary, fsync, rename, folder
// fsync).
//
// A run takes the file away (unlinked, its folder synced) before it changes anything, so a
// run that fails or is cut short leaves no version claimed, and the next install is never
// skipped for a product that is not whole; only an install that ended without an error
// writes it anew, and one that changed nothing (its preflight refused it) puts back what it
// took. Self-removal deletes it with the record.
//
// Threading: blocking file-system calls; main thread in practice.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace DTInstalledVersion {

inline constexpr std::string_view kFileName = "installed-version.plist";
inline constexpr std::string_view kVersionKey = "Version";

// The file beside the system deploy file.
std::string pathBeside(const std::string& systemDeployFilePath);

// The version the file at path holds; nullopt when there is none or it cannot be read.
std::optional<std::string> read(const std::string& path);

// Writes version to path; false when that failed (the file is then absent or as it was).
bool write(const std::string& path, const std::string& version);

// Removes the file at path, durably, and returns the version it held.
std::optional<std::string> take(const std::string& path);

}  // namespace DTInstalledVersion
