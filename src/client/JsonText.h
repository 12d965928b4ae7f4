// JSON text for deployctl's --json output: strings, property-list values, and the small
// objects the commands print.
//
// Strings are bytes. Valid UTF-8 passes through with the escapes JSON requires; each byte
// that is not part of a valid UTF-8 sequence is written as the escape of the code point
// U+DC00 plus that byte (U+DC80..U+DCFF), the convention of Python's "surrogateescape", so
// paths that are not UTF-8 survive a round trip (strict parsers show U+FFFD instead).
//
// Threading: pure functions.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/PlistValue.h"

namespace json {

// A quoted JSON string.
std::string quote(std::string_view bytes);

// A property-list value as JSON: integers and reals as numbers (a real that is not finite
// as null), data as a base64 string, a date as an ISO 8601 string in UTC, arrays and
// dictionaries as arrays and objects.
std::string fromValue(const plist::Value& value);

// The JSON text of an object built member by member, in the order given.
class Object {
  public:
    Object& add(std::string_view key, const plist::Value& value);
    Object& addNull(std::string_view key);
    // json is already JSON text (an object, an array).
    Object& addRaw(std::string_view key, std::string_view json);
    std::string str() const { return text_ + "}"; }

  private:
    std::string text_ = "{";
};

}  // namespace json
