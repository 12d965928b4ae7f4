// The version of a bundle, read from its information dictionary (the bundle's
// Info.plist): "CFBundleShortVersionString" "." "CFBundleVersion". The strings are
// Bundle's (platform/plist), which the install reads them with too.
//
// Threading: pure functions; any thread.
#pragma once

#include <optional>
#include <string>

#include "platform/base/PlistValue.h"
#include "service/XNTVersion.h"

namespace BundleVersion {

// "CFBundleShortVersionString", or "0.0" when absent. A number counts by its decimal form.
std::string shortVersionString(const plist::Dictionary& infoDictionary);
// shortVersionString "." "CFBundleVersion" (or "0" when absent).
std::string versionString(const plist::Dictionary& infoDictionary);
// versionString as a version; nullopt when it does not parse (a bundle without version
// keys gives "0.0.0").
std::optional<XNTVersion> version(const plist::Dictionary& infoDictionary);

}  // namespace BundleVersion
