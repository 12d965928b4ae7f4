// The product's version value: major.minor.patch, a build date and a build number,
// written as "major.minor.patch.YYYYMMDDN" (for example "11.1.4.201903120").
//
// A value is made only from a string, from a coder or by copy, and never changes
// afterwards. Dates are days in the local time zone. Threading: a plain value; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/PlistValue.h"

class XNTVersion {
  public:
    // Nullopt when the string has fewer than four components or the fourth is shorter
    // than nine characters. Components after the fourth are ignored.
    static std::optional<XNTVersion> versionWithString(std::string_view string);

    // Decoding. A keyed coder is a dictionary with "major", "minor", "patch", "buildDate"
    // and "buildNumber"; a missing integer reads as 0 and a missing date as no date.
    // An unkeyed coder is a list holding five values from offset on: major, minor,
    // patch, the date (an empty array when there is none) and the build number.
    // Nullopt when a value is of the wrong kind or the list is too short.
    static std::optional<XNTVersion> initWithCoder(const plist::Dictionary& coder);
    static std::optional<XNTVersion> initWithCoder(const plist::Array& coder,
                                                   std::size_t offset = 0);

    void encodeWithCoder(plist::Dictionary& coder) const;
    // Appends the five values to coder.
    void encodeWithCoder(plist::Array& coder) const;

    std::uint64_t verMajor() const { return verMajor_; }
    std::uint64_t verMinor() const { return verMinor_; }
    std::uint64_t verPatch() const { return verPatch_; }
    // The start of the build day in the local time zone; absent only in a decoded value
    // that carried no date.
    const std::optional<plist::Date>& buildDate() const { return buildDate_; }
    std::uint64_t buildNumber() const { return buildNumber_; }

    // "major.minor.patch.YYYYMMDDN", the date in the local time zone; no date prints as
    // 00000000. Numbers print as signed 64-bit values, so that every parsed value
    // (including a negative component, stored as its two's complement) prints back.
    std::string description() const;

    // Field by field: major, minor, patch (unsigned), build date (seconds, no date
    // counting as 0), build number; the first difference decides.
    bool isLessThan(const XNTVersion& other) const;
    friend bool operator<(const XNTVersion& a, const XNTVersion& b) { return a.isLessThan(b); }
    friend bool operator==(const XNTVersion&, const XNTVersion&) = default;

  private:
    XNTVersion(std::uint64_t major, std::uint64_t minor, std::uint64_t patch,
               std::optional<plist::Date> buildDate, std::uint64_t buildNumber)
        : verMajor_(major),
          verMinor_(minor),
          verPatch_(patch),
          buildDate_(buildDate),
          buildNumber_(buildNumber) {}

    std::uint64_t verMajor_;
    std::uint64_t verMinor_;
    std::uint64_t verPatch_;
    std::optional<plist::Date> buildDate_;
    std::uint64_t buildNumber_;
};
