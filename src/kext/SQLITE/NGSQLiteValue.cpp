/*
 * Converts numbers from their stored C type to the types the engine calls take, and renders values
 * as text for the log. Number conversions visit the storage variant, and floating-point values
 * pass through truncated before becoming integers. NGSQLiteValue::description picks a formatter by
 * the kind of value held. Nothing here changes a value, and the helpers share no state.
 */
#include "kext/SQLITE/NGSQLiteValue.h"

#include <charconv>
#include <cmath>
#include <ctime>
#include <limits>
#include <system_error>

namespace {

// Without a precision, to_chars writes the fewest digits that read back as the same value of type
// T. Keeping float as float matters: 0.1f gives "0.1", while the same value widened to double
// would show many more digits.
template <class T>
std::string shortestText(T value) {
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return result.ec == std::errc() ? std::string(buffer, result.ptr) : std::string();
}

std::string hexGroups(const plist::Data& data) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text = "<";
    // Four bytes take eight digits and a space, hence 9 / 4 per byte; the rest covers the
    // brackets. Bytes 01 02 03 04 05 become "<01020304 05>".
    text.reserve(2 + data.bytes.size() * 9 / 4 + 1);
    for (std::size_t i = 0; i < data.bytes.size(); ++i) {
        if (i != 0 && i % 4 == 0) {
            text += ' ';
        }
        text += kDigits[data.bytes[i] >> 4];
        text += kDigits[data.bytes[i] & 0xf];
    }
    text += '>';
    return text;
}

// A C cast of a floating-point value outside the range of the target is undefined.
template <class Integer, class Float>
Integer truncated(Float value) {
    // The int64_t maximum rounds up to 2^63 in float and double, so >= shuts out the first value
    // that does not fit, while -2^63 itself fits and passes. NaN, infinities and values out of
    // range give 0.
    constexpr auto kLimit = static_cast<Float>(std::numeric_limits<std::int64_t>::max());
    if (!std::isfinite(value) || value >= kLimit || value < -kLimit) {
        return 0;
    }
    return static_cast<Integer>(static_cast<std::int64_t>(value));
}

std::string utcDate(const plist::Date& date) {
    // Rounds down, not toward zero, so times before 1970 land in the right second: -0.5 becomes
    // -1, printed as 1969-12-31 23:59:59 +0000.
    const auto seconds = static_cast<std::time_t>(std::floor(date.secondsSince1970));
    std::tm parts{};
    char buffer[64];
    if (::gmtime_r(&seconds, &parts) == nullptr ||
        std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S +0000", &parts) == 0) {
        // A date whose year the calendar conversion cannot represent is printed as its plain
        // number of seconds.
        return shortestText(date.secondsSince1970);
    }
    return buffer;
}

}  // namespace

bool NGSQLiteNumber::isFloatingPoint() const {
    return std::holds_alternative<float>(storage_) || std::holds_alternative<double>(storage_);
}

std::size_t NGSQLiteNumber::storedSize() const {
    return std::visit([](auto value) { return sizeof(value); }, storage_);
}

double NGSQLiteNumber::doubleValue() const {
    return std::visit([](auto value) { return static_cast<double>(value); }, storage_);
}

std::int64_t NGSQLiteNumber::int64Value() const {
    return std::visit(
        [](auto value) {
            if constexpr (std::is_floating_point_v<decltype(value)>) {
                return truncated<std::int64_t>(value);
            } else {
                return static_cast<std::int64_t>(value);
            }
        },
        storage_);
}

std::int32_t NGSQLiteNumber::int32Value() const {
    return std::visit(
        [](auto value) {
            using T = decltype(value);
            if constexpr (std::is_floating_point_v<T>) {
                // Truncates to 64 bits first and then keeps the low 32: 4294967297.0 gives 1, and
                // -1.5 gives -1.
                return static_cast<std::int32_t>(truncated<std::uint32_t>(value));
            } else {
                // Two's complement wrap, as the C conversion does on every target we build for.
                return static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
            }
        },
        storage_);
}

bool NGSQLiteNumber::boolValue() const {
    return std::visit([](auto value) { return value != 0; }, storage_);
}

std::string NGSQLiteNumber::description() const {
    return std::visit(
        [](auto value) -> std::string {
            using T = decltype(value);
            if constexpr (std::is_same_v<T, bool>) {
                return value ? "1" : "0";
            } else if constexpr (std::is_floating_point_v<T>) {
                return shortestText(value);
            } else {
                // One-byte integers are promoted to int here, so an int8_t 65 prints as "65", not
                // as a letter.
                return std::to_string(value);
            }
        },
        storage_);
}

std::string NGSQLiteValue::description() const {
    // One overload per alternative of the storage; a new alternative that none of them accepts
    // stops the build at the visit below.
    struct Describe {
        std::string operator()(NGSQLiteNull) const { return "<null>"; }
        std::string operator()(const std::string& text) const { return text; }
        std::string operator()(const NGSQLiteNumber& number) const { return number.description(); }
        std::string operator()(const plist::Data& data) const { return hexGroups(data); }
        std::string operator()(const plist::Date& date) const { return utcDate(date); }
    };
    return std::visit(Describe{}, storage_);
}
