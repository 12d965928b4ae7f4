/*
 * Decides between the two folder layouts once, when bundleWithPath() makes the bundle, and derives
 * the resource and information paths from that flag. The information list is not cached:
 * bundleIdentifier() and versionString() each go through infoDictionary(), which reads and parses
 * the file again. The static version functions work on a dictionary the caller already holds,
 * which saves that reading.
 */
#include "platform/plist/Bundle.h"

#include <sys/stat.h>

#include <cstdint>
#include <string_view>

#include "platform/plist/PlistFile.h"

namespace {

constexpr std::string_view kShortVersionKey = "CFBundleShortVersionString";
constexpr std::string_view kVersionKey = "CFBundleVersion";

// The entry as text: a string as is, an integer in decimal; nullopt for anything else.
std::optional<std::string> text(const plist::Dictionary& dict, std::string_view key) {
    auto it = dict.find(key);
    if (it == dict.end()) {
        return std::nullopt;
    }
    if (const auto* string = it->second.string()) {
        return *string;
    }
    // Signed and unsigned integers are separate kinds in a value, so both are tried; 34 becomes
    // "34" from either.
    if (const auto* u = it->second.get<std::uint64_t>()) {
        return std::to_string(*u);
    }
    if (const auto* i = it->second.get<std::int64_t>()) {
        return std::to_string(*i);
    }
    return std::nullopt;
}

bool isDirectory(const std::string& path) {
    // stat() follows links, so a link to a folder counts as a folder.
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool isRegularFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::optional<Bundle> Bundle::bundleWithPath(const std::string& path) {
    if (path.empty() || !isDirectory(path)) {
        return std::nullopt;
    }
    std::string standardized = path;
    // Trailing slashes go so that joined paths hold no double ones: "/a/b//" becomes "/a/b", while
    // the root "/" keeps its only character.
    while (standardized.size() > 1 && standardized.back() == '/') {
        standardized.pop_back();
    }
    const bool hasContents = isRegularFile(standardized + "/Contents/Info.plist");
    return Bundle(std::move(standardized), hasContents);
}

std::string Bundle::resourcePath() const {
    return hasContents_ ? path_ + "/Contents/Resources" : path_;
}

std::string Bundle::infoPlistPath() const {
    return hasContents_ ? path_ + "/Contents/Info.plist" : path_ + "/Info.plist";
}

std::optional<plist::Dictionary> Bundle::infoDictionary() const {
    auto value = plist::readFile(infoPlistPath());
    // A list whose root is not a dictionary, an array for instance, counts as unreadable too.
    if (!value || !value->dictionary()) {
        return std::nullopt;
    }
    return *value->dictionary();
}

std::optional<std::string> Bundle::bundleIdentifier() const {
    const auto info = infoDictionary();
    if (!info) {
        return std::nullopt;
    }
    const auto* identifier = plist::find<std::string>(*info, "CFBundleIdentifier");
    return identifier ? std::optional<std::string>(*identifier) : std::nullopt;
}

std::optional<std::string> Bundle::versionString() const {
    const auto info = infoDictionary();
    if (!info) {
        return std::nullopt;
    }
    return versionString(*info);
}

std::string Bundle::shortVersionString(const plist::Dictionary& infoDictionary) {
    return text(infoDictionary, kShortVersionKey).value_or("0.0");
}

std::string Bundle::versionString(const plist::Dictionary& infoDictionary) {
    // "1.2" and 34 give "1.2.34"; an empty dictionary gives "0.0.0".
    return shortVersionString(infoDictionary) + "." +
           text(infoDictionary, kVersionKey).value_or("0");
}
