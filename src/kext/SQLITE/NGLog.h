// NGLog: the kext subsystem's log function. It formats the message first and writes it to the
// system log as one entry at the given priority (LOG_ERR or LOG_DEBUG), with the format "%s",
// under the daemon's own syslog identity.
//
// Formats use the placeholders %@ (an object's description: text, an error, a value), %s (C
// text), %p (an address), %llu and %d (numbers) and %% (a percent sign); each placeholder
// takes the next argument, whatever its letter, and prints it the way its kind prints.
//
// Threading: safe from any thread (syslog(3) is).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>

#include "kext/SQLITE/NGSQLiteValue.h"
#include "platform/base/Error.h"

namespace nglog {

// "0x" and the address in lower-case hexadecimal; "0x0" for null.
std::string address(const void* pointer);

inline std::string text(std::string_view value) {
    return std::string(value);
}
inline std::string text(const std::string& value) {
    return value;
}
inline std::string text(const char* value) {
    return value != nullptr ? std::string(value) : std::string("(null)");
}
inline std::string text(const void* pointer) {
    return address(pointer);
}
std::string text(const Error& error);
inline std::string text(const NGSQLiteValue& value) {
    return value.description();
}
template <class T>
requires std::is_integral_v<T> std::string text(T value) {
    return std::to_string(value);
}

// The format with each placeholder replaced by the next of arguments.
std::string format(std::string_view format, std::initializer_list<std::string> arguments);

}  // namespace nglog

// Writes one already formatted message.
void NGLogMessage(int priority, std::string_view message);

template <class... Arguments>
void NGLog(int priority, std::string_view format, const Arguments&... arguments) {
    NGLogMessage(priority, nglog::format(format, {nglog::text(arguments)...}));
}
