/*
 * Translates between job labels and the names of their generated units. unitStem escapes a label
 * byte by byte, and labelOfUnit undoes that after taking off the prefix and the suffix. The
 * backslash is itself escaped, so in a generated name it can only begin an escape.
 */
#include "launchd/LaunchdNames.h"

namespace launchd {

namespace {

bool keptAsIs(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ':' ||
           c == '_' || c == '.' || c == '-';
}

// Only lower-case digits count, as unitStem writes them; "\x2F" is therefore refused.
int hexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

}  // namespace

std::optional<std::string> unitStem(std::string_view label) {
    if (label.empty()) {
        return std::nullopt;
    }
    constexpr char kHex[] = "0123456789abcdef";
    std::string stem(kUnitPrefix);
    for (const char c : label) {
        const auto byte = static_cast<unsigned char>(c);
        if (keptAsIs(byte)) {
            stem += c;
        } else {
            // The byte's upper and lower halves pick the digits: '/' is 0x2f, so "a/b" becomes
            // "launchd-a\x2fb".
            stem += "\\x";
            stem += kHex[byte >> 4];
            stem += kHex[byte & 0xf];
        }
    }
    // ".service" is longer than ".timer", so a stem that passes, at most 247 characters, fits
    // both.
    if (stem.size() + std::string_view(".service").size() > kMaxUnitName) {
        return std::nullopt;
    }
    return stem;
}

std::optional<std::string> labelOfUnit(std::string_view unit) {
    if (!unit.starts_with(kUnitPrefix)) {
        return std::nullopt;
    }
    unit.remove_prefix(kUnitPrefix.size());
    if (unit.ends_with(".service")) {
        unit.remove_suffix(std::string_view(".service").size());
    } else if (unit.ends_with(".timer")) {
        unit.remove_suffix(std::string_view(".timer").size());
    } else {
        return std::nullopt;
    }
    std::string label;
    for (std::size_t i = 0; i < unit.size(); ++i) {
        if (unit[i] != '\\') {
            label += unit[i];
            continue;
        }
        if (i + 3 >= unit.size()) {
            return std::nullopt;
        }
        const int high = unit[i + 1] == 'x' ? hexValue(unit[i + 2]) : -1;
        const int low = high >= 0 ? hexValue(unit[i + 3]) : -1;
        if (low < 0) {
            return std::nullopt;
        }
        // For "2f" this is 2 * 16 + 15 = 47, the '/'. The loop's own step passes the fourth
        // character.
        label += static_cast<char>(high * 16 + low);
        i += 3;
    }
    return label.empty() ? std::nullopt : std::optional(label);
}

}  // namespace launchd
