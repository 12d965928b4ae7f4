// The one mapping between the system's values and D-Bus types.
//
// Property-list values travel as variants: bool "b", signed "x", unsigned "t", real "d",
// string "s", data "ay", date "(d)" (seconds since 1970), array "av", dictionary "a{sv}".
// An error travels as "(sxa{sv})" (domain, code, user info) and a version as "(tttadt)"
// (major, minor, patch, build date, build number). Something absent travels as an empty
// array of its type, so an optional string is "as" and an optional error "a(sxa{sv})".
// Decoding is strict: anything but exactly these shapes is refused, so every decoded value
// encodes back to the same message.
//
// Text that is not UTF-8 (a file name is bytes) is sent lossily converted, each byte that
// does not belong to a well-formed sequence as U+FFFD (utf8::lossy): D-Bus carries only
// UTF-8, and refusing the text would fail every message that names such a file. A string
// holding a zero byte is still refused (-EINVAL): D-Bus strings end at the first one.
//
// Threading: plain functions over one message; any thread that owns the message.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/base/Error.h"
#include "platform/base/PlistValue.h"

struct sd_bus_message;

namespace bus {

// The version value by its five fields; the service and the client convert to XNTVersion.
struct VersionFields {
    std::uint64_t verMajor = 0;
    std::uint64_t verMinor = 0;
    std::uint64_t verPatch = 0;
    std::optional<plist::Date> buildDate;
    std::uint64_t buildNumber = 0;
    friend bool operator==(const VersionFields&, const VersionFields&) = default;
};

// An object path "o": an object exported by the caller on its own connection.
struct ObjectPath {
    std::string path;
    friend bool operator==(const ObjectPath&, const ObjectPath&) = default;
};

// The kinds of top-level arguments and results; each is the index of its alternative in
// Argument.
enum class Kind : std::size_t {
    Bool,                // "b"
    Int32,               // "i"
    UInt32,              // "u"
    String,              // "s"
    Bytes,               // "ay"
    Dictionary,          // "a{sv}"
    Value,               // "v"
    Object,              // "o"
    OptionalString,      // "as"
    OptionalStringList,  // "aas"
    OptionalVersion,     // "a(tttadt)"
    OptionalError,       // "a(sxa{sv})"
};

using Argument = std::variant<bool, std::int32_t, std::uint32_t, std::string, plist::Data,
                              plist::Dictionary, plist::Value, ObjectPath,
                              std::optional<std::string>, std::optional<std::vector<std::string>>,
                              std::optional<VersionFields>, std::optional<Error>>;

// One argument or result of a method: its name (for introspection), its kind and, for a
// string, data or object path, the most bytes it may hold (0: no bound of its own).
struct ArgumentSpec {
    ArgumentSpec(Kind k) : kind(k) {}  // NOLINT(google-explicit-constructor): unnamed
    ArgumentSpec(std::string_view n, Kind k, std::size_t max = 0)
        : name(n), kind(k), maxLength(max) {}

    std::string_view name;
    Kind kind;
    std::size_t maxLength = 0;
};

// One method of an interface: its name and its arguments and results.
struct MethodSpec {
    std::string_view name;
    std::vector<ArgumentSpec> in;
    std::vector<ArgumentSpec> out;
};

std::vector<Kind> kindsOf(std::span<const ArgumentSpec> declarations);

inline Kind kindOf(const Argument& argument) {
    return static_cast<Kind>(argument.index());
}
std::string signatureOf(Kind kind);
std::string signatureOf(std::span<const Kind> kinds);
std::string signatureOf(std::span<const ArgumentSpec> declarations);

// Whether values have exactly the kinds of declarations, one each.
bool kindsMatch(std::span<const Argument> values, std::span<const ArgumentSpec> declarations);
// A description of the first value longer than its declaration's maxLength, or nullopt when every
// value is within its bound. values must match declarations' kinds.
std::optional<std::string> boundViolation(std::span<const Argument> values,
                                          std::span<const ArgumentSpec> declarations);

// Appenders return 0 or a negative errno (for example -EINVAL for a string that is not
// UTF-8, which D-Bus cannot carry).
int appendValue(sd_bus_message* message, const plist::Value& value);
int appendDictionary(sd_bus_message* message, const plist::Dictionary& dictionary);
int appendArgument(sd_bus_message* message, const Argument& argument);
int appendArguments(sd_bus_message* message, std::span<const Argument> arguments);

// Property lists nest at most this deep (a scalar is depth 0): each level costs three of
// the 64 container levels the bus allows a message, so deeper ones could not be sent.
// Appending a deeper value fails with -EINVAL.
inline constexpr int kMaxDepth = 16;

// Readers return 0 or a negative errno; -EBADMSG when the message holds something other
// than the mapped shapes (including a duplicate dictionary key or nesting deeper than
// kMaxDepth).
int readValue(sd_bus_message* message, plist::Value& value);
int readDictionary(sd_bus_message* message, plist::Dictionary& dictionary);
int readArgument(sd_bus_message* message, Kind kind, Argument& argument);

// The whole body of message read as the given kinds; nullopt unless the body's signature
// is exactly theirs and every argument decodes.
std::optional<std::vector<Argument>> readArguments(sd_bus_message* message,
                                                   std::span<const Kind> kinds);
std::optional<std::vector<Argument>> readArguments(sd_bus_message* message,
                                                   std::span<const ArgumentSpec> declarations);

}  // namespace bus
