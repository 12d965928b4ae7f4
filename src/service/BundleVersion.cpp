#include "service/BundleVersion.h"

#include <string_view>

namespace BundleVersion {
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
    if (const auto* u = it->second.get<std::uint64_t>()) {
        return std::to_string(*u);
    }
    if (const auto* i = it->second.get<std::int64_t>()) {
        return std::to_string(*i);
    }
    return std::nullopt;
}

}  // namespace

std::string shortVersionString(const plist::Dictionary& infoDictionary) {
    return text(infoDictionary, kShortVersionKey).value_or("0.0");
}

std::string versionString(const plist::Dictionary& infoDictionary) {
    return shortVersionString(infoDictionary) + "." +
           text(infoDictionary, kVersionKey).value_or("0");
}

std::optional<XNTVersion> version(const plist::Dictionary& infoDictionary) {
    return XNTVersion::versionWithString(versionString(infoDictionary));
}

}  // namespace BundleVersion
