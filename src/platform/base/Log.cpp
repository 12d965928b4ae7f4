/*
 * Formats printf-style messages and hands them to syslog, with a second copy for standard error
 * unless that already is the journal.
 */
#include "platform/base/Log.h"

#include <cstdarg>
#include <cstdio>
#include <string>

#include "platform/base/Journal.h"

void logMessage(int priority, std::string_view message) {
    const std::string line(message);
    ::syslog(priority, "%s", line.c_str());
}

void NSLog(const char* format, ...) {
    va_list args;
    va_start(args, format);
    // The measuring pass uses up the argument list it is given, so it gets a copy and args stays
    // fresh for the writing pass.
    va_list copy;
    va_copy(copy, args);
    const int size = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string line(size > 0 ? static_cast<std::size_t>(size) : 0, '\0');
    if (size > 0) {
        std::vsnprintf(line.data(), line.size() + 1, format, args);
    }
    va_end(args);
    logMessage(LOG_NOTICE, line);
    // Under the journal, standard error is the journal too: the line would be stored twice.
    static const bool standardErrorIsTheJournal = standardErrorIsJournal();
    if (!standardErrorIsTheJournal) {
        std::fprintf(stderr, "%s\n", line.c_str());
    }
}
