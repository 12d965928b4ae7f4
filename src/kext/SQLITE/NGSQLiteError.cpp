/*
 * Turns SQLite result codes into Error values and formats such errors for the log.
 */
#include "kext/SQLITE/NGSQLiteError.h"

#include <sqlite3.h>

Error errorWithSQLiteErrorCode(int resultCode) {
    Error error{std::string(NGSQLiteErrorDomain), resultCode, {}};
    // The lookup needs only the code, no connection, so the text is generic and names no table or
    // statement.
    const char* text = sqlite3_errstr(resultCode);
    error.userInfo.emplace(std::string(NSLocalizedDescriptionKey),
                           std::string(text != nullptr ? text : "unknown error"));
    return error;
}

std::string errorDescription(const Error& error) {
    const auto* text = plist::find<std::string>(error.userInfo, NSLocalizedDescriptionKey);
    return "Error Domain=" + error.domain + " Code=" + std::to_string(error.code) + " \"" +
           (text != nullptr ? *text : std::string("(null)")) + "\"";
}
