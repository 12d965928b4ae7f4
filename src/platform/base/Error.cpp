/*
 * Builds POSIX errors with an optional path in userInfo and reads it back for printing, so an
 * error made without a path describes itself as domain and code alone, such as "NSPOSIXErrorDomain
 * 1".
 */
#include "platform/base/Error.h"

Error Error::posix(int errnum, std::string_view path) {
    Error e{std::string(NSPOSIXErrorDomain), errnum, {}};
    if (!path.empty()) {
        e.userInfo.emplace(std::string(NSFilePathErrorKey), std::string(path));
    }
    return e;
}

std::string Error::filePath() const {
    const auto* path = plist::find<std::string>(userInfo, NSFilePathErrorKey);
    return path != nullptr ? *path : std::string();
}

std::string Error::describe() const {
    std::string text = domain + " " + std::to_string(code);
    if (auto path = filePath(); !path.empty()) {
        text += " (" + path + ")";
    }
    return text;
}
