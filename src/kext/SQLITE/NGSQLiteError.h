// Error values of the SQLite layer: domain NGSQLiteErrorDomain, code = the SQLite result code,
// the engine's text for the code under NSLocalizedDescriptionKey.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/Error.h"

inline constexpr std::string_view NGSQLiteErrorDomain = "NGSQLiteErrorDomain";
inline constexpr std::string_view NSLocalizedDescriptionKey = "NSLocalizedDescription";

Error errorWithSQLiteErrorCode(int resultCode);

// What the log lines print for an error: Error Domain=D Code=C "text", the text being the
// localized description, or (null) when there is none.
std::string errorDescription(const Error& error);
