// The system log. NSLog writes to syslog(3) at notice priority and the same line to
// standard error, unless standard error is the journal.
#pragma once

#include <syslog.h>

#include <string_view>

void NSLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

// One already formatted message at the given syslog priority (LOG_ERR, LOG_DEBUG, ...).
void logMessage(int priority, std::string_view message);
