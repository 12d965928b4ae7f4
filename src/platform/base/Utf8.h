// UTF-8 validation for text that must travel as strings (bus arguments, paths, output), and
// the lossy form of text that is not UTF-8 (file names are bytes; D-Bus strings are not).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace utf8 {

// The length of the well-formed sequence that starts text[i], or 0 when none does. Strict
// UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
inline std::size_t sequenceLength(std::string_view text, std::size_t i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
        return 1;
    }
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        length = 3;
        low = c == 0xE0 ? 0xA0 : 0x80;
        high = c == 0xED ? 0x9F : 0xBF;
    } else if (c >= 0xF0 && c <= 0xF4) {
        length = 4;
        low = c == 0xF0 ? 0x90 : 0x80;
        high = c == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    if (text.size() - i < length) {
        return 0;
    }
    const auto second = static_cast<unsigned char>(text[i + 1]);
    if (second < low || second > high) {
        return 0;
    }
    for (std::size_t k = 2; k < length; ++k) {
        const auto next = static_cast<unsigned char>(text[i + k]);
        if (next < 0x80 || next > 0xBF) {
            return 0;
        }
    }
    return length;
}

inline bool isValid(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = sequenceLength(text, i);
        if (length == 0) {
            return false;
        }
        i += length;
    }
    return true;
}

inline constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";  // U+FFFD

// text with each byte that does not belong to a well-formed sequence replaced by U+FFFD;
// valid text comes back unchanged.
inline std::string lossy(std::string_view text) {
    std::string result;
    result.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = sequenceLength(text, i);
        if (length == 0) {
            result += kReplacementCharacter;
            ++i;
        } else {
            result.append(text.substr(i, length));
            i += length;
        }
    }
    return result;
}

// text as one line of valid UTF-8 at most maxBytes long, for a place where a newline or a
// control character would mean something (a status assignment, a unit's description):
// controls (C0, DEL, C1) become spaces, bytes that are not UTF-8 '?'; the cut falls between
// characters.
inline std::string oneLine(std::string_view text, std::size_t maxBytes) {
    std::string line;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = sequenceLength(text, i);
        const auto first = static_cast<unsigned char>(text[i]);
        const bool control =
            first < 0x20 || first == 0x7f ||
            (length == 2 && first == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0);
        const std::string_view piece = length == 0 ? std::string_view("?")
                                       : control   ? std::string_view(" ")
                                                   : text.substr(i, length);
        if (line.size() + piece.size() > maxBytes) {
            break;
        }
        line += piece;
        i += length == 0 ? 1 : length;
    }
    return line;
}

}  // namespace utf8
