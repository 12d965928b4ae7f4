/*
 * Converts a version between dotted text, a keyed dictionary and a positional list, and orders two
 * versions. Text is split by components, its numbers read by integerValue and its date built by
 * localDay; description goes the other way through localDayOf, so both directions depend on the
 * local time zone in force. Integers are unsigned in memory but travel as signed 64-bit values
 * with the same bits. The factories check their input before constructing, so a rejected one
 * yields nullopt, not a half-filled version.
 */
#include "service/XNTVersion.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

namespace {

constexpr std::string_view kMajorKey = "major";
constexpr std::string_view kMinorKey = "minor";
constexpr std::string_view kPatchKey = "patch";
constexpr std::string_view kBuildDateKey = "buildDate";
constexpr std::string_view kBuildNumberKey = "buildNumber";

// The decimal number at the start of text, after optional white space and sign; 0 when
// there are no digits, saturated at the 64-bit limits. Negative numbers keep their two's
// complement in the unsigned result.
std::uint64_t integerValue(std::string_view text) {
    // strtoll needs a terminated string, and a view may end inside a longer one: without the copy,
    // "2019" cut from "201903120" would be read as the whole number.
    const std::string copy(text);
    const long long value = std::strtoll(copy.c_str(), nullptr, 10);
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(value));
}

// The parts point into the caller's characters and are valid only as long as those are. Empty
// parts are kept, so "1..2" gives "1", "" and "2", and an empty string gives one empty part.
std::vector<std::string_view> components(std::string_view string) {
    std::vector<std::string_view> parts;
    for (;;) {
        const auto dot = string.find('.');
        // Without a dot the count is npos, which takes all that remains.
        parts.push_back(string.substr(0, dot));
        if (dot == std::string_view::npos) {
            return parts;
        }
        string.remove_prefix(dot + 1);
    }
}

// The start of the given day in the local time zone; out-of-range months and days carry
// over as the calendar does.
std::optional<plist::Date> localDay(std::int64_t year, std::int64_t month, std::int64_t day) {
    std::tm fields{};
    // tm counts years from 1900 and months from 0: March 2019 becomes 119 and 2.
    fields.tm_year = static_cast<int>(year - 1900);
    fields.tm_mon = static_cast<int>(month - 1);
    fields.tm_mday = static_cast<int>(day);
    // Lets mktime work out whether daylight saving applies on that day; a fixed 0 would put a
    // summer midnight an hour off where clocks change.
    fields.tm_isdst = -1;
    const std::time_t seconds = std::mktime(&fields);
    if (seconds == static_cast<std::time_t>(-1)) {
        // -1 is 23:59:59 on the last day of 1969 UTC, never the start of a day.
        return std::nullopt;
    }
    return plist::Date{static_cast<double>(seconds)};
}

// All zeros stands for no usable date and prints as 00000000.
struct Day {
    int year = 0;
    int month = 0;
    int day = 0;
};

Day localDayOf(const std::optional<plist::Date>& date) {
    // Far beyond any calendar year an int can hold; also keeps the conversion defined.
    constexpr double kLimit = 1e16;
    if (!date || !std::isfinite(date->secondsSince1970) ||
        std::fabs(date->secondsSince1970) > kLimit) {
        return {};
    }
    // Rounds down so that times before 1970 stay in their own second: -0.5 becomes -1, where a
    // plain cast would give 0 and, in UTC, the next day.
    const auto seconds = static_cast<std::time_t>(std::floor(date->secondsSince1970));
    std::tm fields{};
    if (localtime_r(&seconds, &fields) == nullptr) {
        return {};
    }
    return {fields.tm_year + 1900, fields.tm_mon + 1, fields.tm_mday};
}

// Nullopt means the value is not an integer. A negative one keeps its bits, so -1 becomes the
// largest unsigned value.
std::optional<std::uint64_t> decodedInteger(const plist::Value& value) {
    if (auto integer = value.integer()) {
        return static_cast<std::uint64_t>(*integer);
    }
    return std::nullopt;
}

std::optional<std::uint64_t> decodedInteger(const plist::Dictionary& coder, std::string_view key) {
    auto it = coder.find(key);
    if (it == coder.end()) {
        // An absent key is a valid 0, unlike a present value of the wrong kind, which makes the
        // caller reject the whole dictionary.
        return 0;
    }
    return decodedInteger(it->second);
}

// The inverse of decodedInteger: values above the signed maximum are written as negative numbers
// and decode to the same bits.
plist::Value encodedInteger(std::uint64_t value) {
    return plist::Value(static_cast<std::int64_t>(value));
}

}  // namespace

std::optional<XNTVersion> XNTVersion::versionWithString(std::string_view string) {
    const auto parts = components(string);
    if (parts.size() < 4) {
        return std::nullopt;
    }
    const std::string_view build = parts[3];
    // Eight characters of date and at least one of build number: "201903120" splits into 2019, 03,
    // 12 and build number 0.
    if (build.size() <= 8) {
        return std::nullopt;
    }
    const auto year = static_cast<std::int64_t>(integerValue(build.substr(0, 4)));
    const auto month = static_cast<std::int64_t>(integerValue(build.substr(4, 2)));
    const auto day = static_cast<std::int64_t>(integerValue(build.substr(6, 2)));
    return XNTVersion(integerValue(parts[0]), integerValue(parts[1]), integerValue(parts[2]),
                      localDay(year, month, day), integerValue(build.substr(8)));
}

std::optional<XNTVersion> XNTVersion::initWithCoder(const plist::Dictionary& coder) {
    const auto major = decodedInteger(coder, kMajorKey);
    const auto minor = decodedInteger(coder, kMinorKey);
    const auto patch = decodedInteger(coder, kPatchKey);
    const auto buildNumber = decodedInteger(coder, kBuildNumberKey);
    if (!major || !minor || !patch || !buildNumber) {
        return std::nullopt;
    }
    std::optional<plist::Date> buildDate;
    // No entry means no date, but an entry that is not a date fails the decoding.
    if (auto it = coder.find(kBuildDateKey); it != coder.end()) {
        const auto* date = it->second.get<plist::Date>();
        if (date == nullptr) {
            return std::nullopt;
        }
        buildDate = *date;
    }
    return XNTVersion(*major, *minor, *patch, buildDate, *buildNumber);
}

std::optional<XNTVersion> XNTVersion::initWithCoder(const plist::Array& coder, std::size_t offset) {
    // The offset is compared first because the unsigned subtraction would wrap if it were past the
    // end. With 7 values and offset 3 only 4 remain, so the result is nullopt.
    if (offset > coder.size() || coder.size() - offset < 5) {
        return std::nullopt;
    }
    const auto major = decodedInteger(coder[offset]);
    const auto minor = decodedInteger(coder[offset + 1]);
    const auto patch = decodedInteger(coder[offset + 2]);
    const auto buildNumber = decodedInteger(coder[offset + 4]);
    if (!major || !minor || !patch || !buildNumber) {
        return std::nullopt;
    }
    const plist::Value& dateValue = coder[offset + 3];
    std::optional<plist::Date> buildDate;
    if (const auto* date = dateValue.get<plist::Date>()) {
        buildDate = *date;
    } else if (const auto* none = dateValue.array(); none == nullptr || !none->empty()) {
        return std::nullopt;
    }
    return XNTVersion(*major, *minor, *patch, buildDate, *buildNumber);
}

void XNTVersion::encodeWithCoder(plist::Dictionary& coder) const {
    coder.insert_or_assign(std::string(kMajorKey), encodedInteger(verMajor_));
    coder.insert_or_assign(std::string(kMinorKey), encodedInteger(verMinor_));
    coder.insert_or_assign(std::string(kPatchKey), encodedInteger(verPatch_));
    if (buildDate_) {
        coder.insert_or_assign(std::string(kBuildDateKey), plist::Value(*buildDate_));
    } else {
        // Clears a date left in a reused dictionary, which initWithCoder would otherwise read as
        // this version's.
        coder.erase(std::string(kBuildDateKey));
    }
    coder.insert_or_assign(std::string(kBuildNumberKey), encodedInteger(buildNumber_));
}

// The order must match the positions initWithCoder reads. Five values are appended with or without
// a date, so versions encoded one after another start at offsets 0, 5, 10 and so on.
void XNTVersion::encodeWithCoder(plist::Array& coder) const {
    coder.push_back(encodedInteger(verMajor_));
    coder.push_back(encodedInteger(verMinor_));
    coder.push_back(encodedInteger(verPatch_));
    coder.push_back(buildDate_ ? plist::Value(*buildDate_) : plist::Value(plist::Array{}));
    coder.push_back(encodedInteger(buildNumber_));
}

std::string XNTVersion::description() const {
    const Day day = localDayOf(buildDate_);
    // Roomy enough for the longest output: four 64-bit numbers of up to 20 characters, three ints
    // of up to 11 and three dots come to 116.
    char text[160];
    // Zero padding keeps the date at eight characters for four-digit years, as versionWithString
    // cuts it by position; the build number follows unpadded.
    std::snprintf(text, sizeof text, "%" PRId64 ".%" PRId64 ".%" PRId64 ".%04d%02d%02d%" PRId64,
                  static_cast<std::int64_t>(verMajor_), static_cast<std::int64_t>(verMinor_),
                  static_cast<std::int64_t>(verPatch_), day.year, day.month, day.day,
                  static_cast<std::int64_t>(buildNumber_));
    return text;
}

// Components compare as numbers, not text, so 1.2.9 comes before 1.10.0. A negative component,
// held as a huge unsigned value, sorts after the ordinary ones.
bool XNTVersion::isLessThan(const XNTVersion& other) const {
    if (verMajor_ != other.verMajor()) {
        return verMajor_ < other.verMajor();
    }
    if (verMinor_ != other.verMinor()) {
        return verMinor_ < other.verMinor();
    }
    if (verPatch_ != other.verPatch()) {
        return verPatch_ < other.verPatch();
    }
    // With no date counting as 0, an undated version sorts before one built after 1970 when the
    // three numbers are equal.
    const double date = buildDate_ ? buildDate_->secondsSince1970 : 0;
    const double otherDate = other.buildDate() ? other.buildDate()->secondsSince1970 : 0;
    if (date != otherDate) {
        return date < otherDate;
    }
    return buildNumber_ < other.buildNumber();
}
