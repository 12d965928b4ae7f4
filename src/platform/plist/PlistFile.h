// Reading and writing property lists through libplist.
// Reading accepts XML and binary lists; writing produces XML (or binary on request).
#pragma once

#include <optional>
#include <span>
#include <string>

#include "platform/base/Error.h"
#include "platform/base/PlistValue.h"

namespace plist {

// Parses XML or binary property-list bytes; nullopt when they are malformed or when the
// judge (PlistJudge.h) refuses them: every reader, whoever wrote the file, goes through it.
std::optional<Value> parse(std::span<const std::uint8_t> bytes);
std::optional<Value> parse(std::string_view bytes);

std::string toXml(const Value& value);
std::vector<std::uint8_t> toBinary(const Value& value);

// Larger files are not taken for property lists.
inline constexpr std::size_t kMaxFileSize = 16 * 1024 * 1024;

// Reads the property-list file at path. Property lists often sit in folders that others
// write to, so a link at the last component is never followed (ELOOP) and only a regular file
// up to kMaxFileSize is read: the file is opened without following a link and without
// blocking, then its descriptor is checked, so a pipe or device never blocks the reader and a
// name swapped between the check and the read cannot lead elsewhere. On failure returns
// nullopt and sets error in the POSIX domain with the path: errno for missing or unreadable
// files and links, EISDIR for a folder, EINVAL for malformed content or what is not a regular
// file.
std::optional<Value> readFile(const std::string& path, Error* error = nullptr);
// The same for the file name in the open folder (a descriptor, or AT_FDCWD); errors name name.
std::optional<Value> readFileAt(int folder, const std::string& name, Error* error = nullptr);

// The same, for files whose top level must be a dictionary (EINVAL otherwise).
std::optional<Dictionary> readDictionaryFile(const std::string& path, Error* error = nullptr);

// Writes value as XML to path atomically: a new temporary file beside it ("NAME.XXXXXX",
// mode 0644), fsync, rename over path, fsync of the folder. On failure nothing at path
// changes and the temporary is removed. Temporaries of path that an earlier writer left
// behind (it was killed before its rename) and that belong to this process's user are
// removed first. The folder is looked up by path; the file is then made relative to it and
// no link is followed: a link at path is replaced, never written through.
bool writeFileAtomically(const std::string& path, const Value& value, Error* error = nullptr);
// The same for the file name inside the folder open at folder; errors name name.
bool writeFileAtomically(int folder, const std::string& name, const Value& value,
                         Error* error = nullptr);

}  // namespace plist
