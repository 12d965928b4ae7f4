/*
 * Builds JSON text directly as strings, without an intermediate tree. fromValue dispatches on the
 * type a property-list value holds and calls itself for nested items, through Object for
 * dictionaries. Strings, keys, base64 data and dates all pass through quote, the one place where
 * escaping is done. Object keeps its text open, without the closing brace, so that members can be
 * appended one after another.
 */
#include "client/JsonText.h"

#include <cmath>
#include <cstdio>
#include <ctime>

#include "platform/base/Utf8.h"

namespace json {

namespace {

// The length of the valid UTF-8 sequence at the start of text, or 0.
std::size_t sequenceLength(std::string_view text) {
    // The text must not be empty, as its first byte is read unchecked; quote's loop condition
    // ensures that.
    if (static_cast<unsigned char>(text[0]) < 0x80) {
        return 1;
    }
    // The shortest valid prefix is exactly one character, so lengths are tried upwards: for E2 82
    // AC, two bytes fail and three succeed. A sequence cut off by the end of the text gives 0.
    for (std::size_t length = 2; length <= 4 && length <= text.size(); ++length) {
        if (utf8::isValid(text.substr(0, length))) {
            return length;
        }
    }
    return 0;
}

void appendEscape(std::string& out, unsigned codePoint) {
    // Six characters and the terminating null fit as long as the code point has at most four hex
    // digits; the largest passed here is DCFF.
    char buffer[8];
    std::snprintf(buffer, sizeof buffer, "\\u%04x", codePoint);
    out += buffer;
}

std::string base64(const std::vector<std::uint8_t>& bytes) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::size_t left = bytes.size() - i;
        // Missing bytes count as zero bits, and '=' replaces the digits that would hold only
        // those. The single byte 4D becomes 4D0000, whose first two digits are 19 and 16, giving
        // "TQ==".
        const unsigned chunk = (unsigned{bytes[i]} << 16) |
                               (left > 1 ? unsigned{bytes[i + 1]} << 8 : 0) |
                               (left > 2 ? unsigned{bytes[i + 2]} : 0);
        out += kAlphabet[(chunk >> 18) & 63];
        out += kAlphabet[(chunk >> 12) & 63];
        out += left > 1 ? kAlphabet[(chunk >> 6) & 63] : '=';
        out += left > 2 ? kAlphabet[chunk & 63] : '=';
    }
    return out;
}

std::string isoDate(double secondsSince1970) {
    if (!std::isfinite(secondsSince1970)) {
        return "null";
    }
    // floor rounds down before 1970 too, where a plain cast would round towards zero: -0.5 becomes
    // -1, that is 1969-12-31T23:59:59Z.
    const auto whole = static_cast<std::time_t>(std::floor(secondsSince1970));
    std::tm parts{};
    char buffer[64];
    if (::gmtime_r(&whole, &parts) == nullptr ||
        std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &parts) == 0) {
        return "null";
    }
    return quote(buffer);
}

std::string number(double value) {
    if (!std::isfinite(value)) {
        return "null";
    }
    char buffer[32];
    // 17 significant digits are enough to read back the same double, at the price of longer text:
    // 0.1 is written as 0.10000000000000001.
    std::snprintf(buffer, sizeof buffer, "%.17g", value);
    return buffer;
}

}  // namespace

std::string quote(std::string_view bytes) {
    std::string out = "\"";
    out.reserve(bytes.size() + 2);
    while (!bytes.empty()) {
        const auto c = static_cast<unsigned char>(bytes[0]);
        const std::size_t length = sequenceLength(bytes);
        if (length == 0) {
            appendEscape(out, 0xDC00 + c);
            bytes.remove_prefix(1);
            continue;
        }
        if (length > 1) {
            out.append(bytes.substr(0, length));
        } else if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c < 0x20 || c == 0x7F) {
            appendEscape(out, c);
        } else {
            out += static_cast<char>(c);
        }
        bytes.remove_prefix(length);
    }
    out += '"';
    return out;
}

std::string fromValue(const plist::Value& value) {
    struct Writer {
        std::string operator()(bool b) const { return b ? "true" : "false"; }
        std::string operator()(std::int64_t i) const { return std::to_string(i); }
        std::string operator()(std::uint64_t u) const { return std::to_string(u); }
        std::string operator()(double d) const { return number(d); }
        std::string operator()(const std::string& s) const { return quote(s); }
        std::string operator()(const plist::Data& d) const { return quote(base64(d.bytes)); }
        std::string operator()(const plist::Date& d) const { return isoDate(d.secondsSince1970); }
        std::string operator()(const plist::Array& a) const {
            std::string out = "[";
            for (const auto& item : a) {
                // Every item writes at least one character, so a length above 1 means that an item
                // already follows the bracket.
                if (out.size() > 1) {
                    out += ',';
                }
                out += fromValue(item);
            }
            return out + "]";
        }
        std::string operator()(const plist::Dictionary& d) const {
            Object object;
            for (const auto& [key, item] : d) {
                object.add(key, item);
            }
            return object.str();
        }
    };
    return std::visit(Writer{}, value.storage());
}

Object& Object::add(std::string_view key, const plist::Value& value) {
    return addRaw(key, fromValue(value));
}

Object& Object::addNull(std::string_view key) {
    return addRaw(key, "null");
}

// The key is quoted but json is inserted unchecked, so it must be one complete JSON value. Keys
// aren't compared: adding the same one twice writes two members.
Object& Object::addRaw(std::string_view key, std::string_view json) {
    if (text_.size() > 1) {
        text_ += ',';
    }
    text_ += quote(key);
    text_ += ':';
    text_ += json;
    return *this;
}

}  // namespace json
