// Whether a text has a given shape, for log lines that carry addresses and times: literal
// characters, with "{hex}" standing for one or more hex digits (lower case) and "{digits}"
// for one or more decimal digits. (Plain code rather than std::regex: GCC 12 warns falsely
// inside libstdc++'s regex compiler when it builds with the sanitizers.)
#pragma once

#include <string_view>

namespace textshape {

namespace detail {

inline bool isHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

inline bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

inline bool matches(std::string_view text, std::string_view shape) {
    for (;;) {
        if (shape.empty()) {
            return text.empty();
        }
        bool (*accepts)(char) = nullptr;
        std::string_view rest;
        if (shape.starts_with("{hex}")) {
            accepts = isHex;
            rest = shape.substr(5);
        } else if (shape.starts_with("{digits}")) {
            accepts = isDigit;
            rest = shape.substr(8);
        }
        if (accepts == nullptr) {
            if (text.empty() || text.front() != shape.front()) {
                return false;
            }
            text.remove_prefix(1);
            shape.remove_prefix(1);
            continue;
        }
        // One or more of the class, as many as leave the rest matching.
        std::size_t run = 0;
        while (run < text.size() && accepts(text[run])) {
            ++run;
        }
        for (; run > 0; --run) {
            if (matches(text.substr(run), rest)) {
                return true;
            }
        }
        return false;
    }
}

}  // namespace detail

inline bool hasShape(std::string_view text, std::string_view shape) {
    return detail::matches(text, shape);
}

}  // namespace textshape
