#include "platform/plist/Bundle.h"

#include <sys/stat.h>

#include "platform/plist/PlistFile.h"

namespace {

bool isDirectory(const std::string& path) {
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
