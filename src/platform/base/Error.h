// Error values: a domain, an integer code and a user-information dictionary.
// Success is the absence of an Error (std::optional<Error> or a null out-parameter).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/PlistValue.h"

inline constexpr std::string_view NSPOSIXErrorDomain = "NSPOSIXErrorDomain";
inline constexpr std::string_view NSOSStatusErrorDomain = "NSOSStatusErrorDomain";
inline constexpr std::string_view NSFilePathErrorKey = "NSFilePathErrorKey";

struct Error {
    std::string domain;
    std::int64_t code = 0;
    plist::Dictionary userInfo;

    // An error in the POSIX domain with code = errnum, carrying path under
    // NSFilePathErrorKey when path is not empty.
    static Error posix(int errnum, std::string_view path = {});

    // The path under NSFilePathErrorKey, or empty.
    std::string filePath() const;

    // "domain code (path)" for logs and command-line output.
    std::string describe() const;

    friend bool operator==(const Error&, const Error&) = default;
};

// Writes e to *out when out is not null; the optional out-parameter idiom.
inline void setError(Error* out, Error e) {
    if (out != nullptr) {
        *out = std::move(e);
    }
}
