/*
 * Turns a format and its already converted arguments into one message and passes that to the
 * system log, so the text is complete before the log sees it.
 */
#include "kext/SQLITE/NGLog.h"

#include <cstdio>

#include "kext/SQLITE/NGSQLiteError.h"
#include "platform/base/Log.h"

namespace nglog {

std::string address(const void* pointer) {
    // Room for "0x", two digits a byte and the closing NUL: 19 characters with 8-byte pointers.
    char buffer[2 + 2 * sizeof(void*) + 1];
    std::snprintf(buffer, sizeof buffer, "0x%jx",
                  static_cast<std::uintmax_t>(reinterpret_cast<std::uintptr_t>(pointer)));
    return buffer;
}

std::string text(const Error& error) {
    return errorDescription(error);
}

std::string format(std::string_view format, std::initializer_list<std::string> arguments) {
    static constexpr std::string_view kPlaceholders[] = {"%@", "%s", "%p", "%llu", "%d"};
    std::string message;
    message.reserve(format.size());
    const std::string* next = arguments.begin();
    std::size_t i = 0;
    while (i < format.size()) {
        if (format[i] != '%') {
            message += format[i++];
            continue;
        }
        // Tested before the placeholders and takes no argument; otherwise the second percent sign
        // of "%%d" would start a "%d".
        if (format.substr(i, 2) == "%%") {
            message += '%';
            i += 2;
            continue;
        }
        bool replaced = false;
        for (const std::string_view placeholder : kPlaceholders) {
            if (format.substr(i, placeholder.size()) == placeholder && next != arguments.end()) {
                message += *next++;
                i += placeholder.size();
                replaced = true;
                break;
            }
        }
        // An unknown letter or a placeholder with no argument left stays as written: "%@ %d" with
        // only "a" gives "a %d".
        if (!replaced) {
            message += format[i++];
        }
    }
    return message;
}

}  // namespace nglog

void NGLogMessage(int priority, std::string_view message) {
    logMessage(priority, message);
}
