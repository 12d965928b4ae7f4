/*
 * Carries one prepared statement from binding through stepping to finalizing. Both bind calls log
 * their values first and then pass each one to bindValue, which picks the engine call by the kind
 * of value. fetchRowRaiseErro steps once and copies the columns out through valueFromColumn;
 * fetchRowsUsingBlock repeats that and resets at the end. The engine refuses new bindings on a
 * statement that was stepped and not reset, so the order between uses is reset, unbind if wanted,
 * bind, fetch.
 */
#include "kext/SQLITE/NGSQLiteStatement.h"

#include <syslog.h>

#include <algorithm>
#include <climits>

#include "kext/SQLITE/NGLog.h"
#include "kext/SQLITE/NGSQLiteAssertion.h"
#include "kext/SQLITE/NGSQLiteError.h"
#include "platform/base/Utf8.h"

namespace {

constexpr std::string_view kClassName = "NGSQLiteStatement";
// bindValue returns this itself, without calling the engine, for a value that has no SQLite
// counterpart (a date).
constexpr int kUnsupportedValue = SQLITE_ABORT;  // result code 4

// Resets the statement when a fetch loop ends, also when its block throws.
class ResetOnExit {
  public:
    explicit ResetOnExit(NGSQLiteStatement& statement) : statement_(statement) {}
    ResetOnExit(const ResetOnExit&) = delete;
    ResetOnExit& operator=(const ResetOnExit&) = delete;
    ~ResetOnExit() { statement_.reset(); }

  private:
    NGSQLiteStatement& statement_;
};

}  // namespace

// A name's position in m_Parameters must stay its parameter number minus one, because
// bindDictionary computes the number from it. That is why the loop stops at a nameless parameter
// instead of skipping it: for (:a, ?, :b) only ":a" is kept. A null handle has no parameters and
// gives an empty list.
NGSQLiteStatement::NGSQLiteStatement(sqlite3_stmt* handle) : m_PreparedStatement(handle) {
    const int count = sqlite3_bind_parameter_count(m_PreparedStatement);
    for (int index = 1; index <= count; ++index) {
        const char* name = sqlite3_bind_parameter_name(m_PreparedStatement, index);
        if (name == nullptr) {
            break;
        }
        m_Parameters.emplace_back(name);
    }
}

NGSQLiteStatement::~NGSQLiteStatement() {
    closeStatement();
}

// Values bound before a failure stay bound: three values for a two-parameter statement bind the
// first two, and the third returns SQLITE_RANGE. With fewer values than parameters, the remaining
// ones keep what they held.
bool NGSQLiteStatement::bind(const std::vector<NGSQLiteValue>& values, Error* error) {
    std::string valueList = "(";
    for (const NGSQLiteValue& value : values) {
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
// GCC 12 at -O3 sees overlapping copies in a literal prefixed to a string, which cannot
// overlap: a known false -Wrestrict of that compiler.
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
        valueList += " " + value.description() + ",";
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
    }
    // The last comma makes way for the closing parenthesis: 1 and the null marker log as "( 1,
    // <null> )".
    valueList.pop_back();
    valueList += " )";
    logBinding(valueList);
    for (std::size_t position = 0; position < values.size(); ++position) {
        // Engine indexes are ints counted from 1. The test keeps both the cast and the + 1 in
        // range, since the largest position let through is INT_MAX - 1.
        const int result = position < INT_MAX
                               ? bindValue(values[position], static_cast<int>(position) + 1)
                               : SQLITE_RANGE;
        if (result != SQLITE_OK) {
            setError(error, errorWithSQLiteErrorCode(result));
            return false;
        }
    }
    setError(error, Error{});
    return true;
}

// Values are logged and bound in the map's name order, not in statement order. Success leaves
// *error as it was, so callers go by the return value.
bool NGSQLiteStatement::bindDictionary(const NGSQLiteDictionary& values, Error* error) {
    std::string valueList = "(";
    for (const auto& [name, value] : values) {
        valueList += " " + name + "=" + value.description() + ",";
    }
    valueList.pop_back();
    valueList += " )";
    logBinding(valueList);
    for (const auto& [name, value] : values) {
        // The whole name is compared, prefix included: ":id" finds the parameter :id, "id" does
        // not.
        const auto found = std::find(m_Parameters.begin(), m_Parameters.end(), name);
        if (found == m_Parameters.end()) {
            NGSQLiteAssertion::fail(
                "-[NGSQLiteStatement bindDictionary:error:]",
                "<" + std::string(kClassName) + ": " + nglog::address(this) + ">", kSourceFile,
                "Invalid parameter " + name);
        }
        const int result = bindValue(value, static_cast<int>(found - m_Parameters.begin()) + 1);
        if (result != SQLITE_OK) {
            setError(error, errorWithSQLiteErrorCode(result));
            return false;
        }
    }
    return true;
}

std::optional<NGSQLiteRow> NGSQLiteStatement::fetchRowRaiseErro(Error* error) {
    NGLog(LOG_ERR, "<%@:%p>: executing query %s", kClassName, this, sqlText());
    const int result = sqlite3_step(m_PreparedStatement);
    if (result == SQLITE_DONE) {
        return std::nullopt;
    }
    if (result == SQLITE_ROW) {
        NGSQLiteRow row;
        const int count = sqlite3_column_count(m_PreparedStatement);
        for (int column = 0; column < count; ++column) {
            const char* name = sqlite3_column_name(m_PreparedStatement, column);
            // A later column of the same name wins.
            row.insert_or_assign(name != nullptr ? std::string(name) : std::string(),
                                 valueFromColumn(column));
        }
        return row;
    }
    // Handled apart from other failures because a null statement also ends here, and it has no
    // connection to ask for an error code.
    if (result == SQLITE_MISUSE) {
        const Error misuse = errorWithSQLiteErrorCode(SQLITE_MISUSE);
        setError(error, misuse);
        NGLog(LOG_DEBUG, "<%@:%p>: %@", kClassName, this, misuse);
        return std::nullopt;
    }
    setError(error, errorWithSQLiteErrorCode(sqlite3_errcode(dbhandle())));
    return std::nullopt;
}

// The row and error pointers given to block refer to locals of one round and are valid only during
// that call. An empty block still steps through all rows.
void NGSQLiteStatement::fetchRowsUsingBlock(const RowsBlock& block) {
    const ResetOnExit resetAtTheEnd(*this);
    for (;;) {
        // A fresh Error each round: an empty domain is what tells the end of the rows from a
        // failure, as both return no row.
        Error error;
        const std::optional<NGSQLiteRow> row = fetchRowRaiseErro(&error);
        const bool failed = !error.domain.empty();
        // At the normal end neither row nor failed is set, so block is not called. After a failure
        // the loop ends whatever block returns.
        if ((row || failed) && block && !block(row ? &*row : nullptr, failed ? &error : nullptr)) {
            return;
        }
        if (!row) {
            return;
        }
    }
}

// Bindings survive a reset. sqlite3_reset returns the failure of the preceding step again, so an
// error logged here need not come from the reset itself.
void NGSQLiteStatement::reset() {
    logResetResult(sqlite3_reset(m_PreparedStatement));
}

// Parameters read as NULL afterwards, until they are bound again.
void NGSQLiteStatement::unbind() {
    // Unlike the other entry points, clearing the bindings of no statement is not safe.
    if (m_PreparedStatement != nullptr) {
        logResetResult(sqlite3_clear_bindings(m_PreparedStatement));
    }
}

int NGSQLiteStatement::bindValue(const NGSQLiteValue& value, int index) {
    if (const std::string* text = value.text()) {
        return bindText(*text, index);
    }
    if (const NGSQLiteNumber* number = value.number()) {
        return bindNumber(*number, index);
    }
    if (const plist::Data* data = value.data()) {
        return bindData(*data, index);
    }
    if (value.isNull()) {
        return bindNullAtIndex(index);
    }
    return kUnsupportedValue;
}

// The engine takes the length as an int, hence the size check. SQLITE_TRANSIENT makes it copy the
// bytes, so the caller's string may go away before the statement is stepped.
int NGSQLiteStatement::bindText(const std::string& text, int index) {
    if (text.size() > INT_MAX) {
        return SQLITE_TOOBIG;
    }
    return sqlite3_bind_text(m_PreparedStatement, index, text.data(), static_cast<int>(text.size()),
                             SQLITE_TRANSIENT);
}

int NGSQLiteStatement::bindNumber(const NGSQLiteNumber& number, int index) {
    if (number.isFloatingPoint()) {
        return sqlite3_bind_double(m_PreparedStatement, index, number.doubleValue());
    }
    // Goes by the stored type, not the magnitude: an int64_t 5 takes the 64-bit call, an int32_t 5
    // the 32-bit one.
    if (number.storedSize() > 4) {
        return sqlite3_bind_int64(m_PreparedStatement, index, number.int64Value());
    }
    return sqlite3_bind_int(m_PreparedStatement, index, number.int32Value());
}

int NGSQLiteStatement::bindData(const plist::Data& data, int index) {
    if (data.bytes.size() > INT_MAX) {
        return SQLITE_TOOBIG;
    }
    // The engine binds NULL for a null pointer; empty data is an empty blob.
    static constexpr std::uint8_t kNoBytes = 0;
    const void* bytes = data.bytes.empty() ? &kNoBytes : data.bytes.data();
    return sqlite3_bind_blob(m_PreparedStatement, index, bytes, static_cast<int>(data.bytes.size()),
                             SQLITE_TRANSIENT);
}

int NGSQLiteStatement::bindNullAtIndex(int index) {
    return sqlite3_bind_null(m_PreparedStatement, index);
}

// Valid only while the statement stands on a row. The engine's column pointers die with the next
// step or reset, so text and blobs are copied here.
NGSQLiteValue NGSQLiteStatement::valueFromColumn(int column) {
    switch (sqlite3_column_type(m_PreparedStatement, column)) {
        case SQLITE_INTEGER:
            // Integers come back as int64_t whatever type was bound. Equality of NGSQLiteNumber
            // also compares the stored type, so a fetched 5 does not equal one made from an int.
            return NGSQLiteNumber(sqlite3_column_int64(m_PreparedStatement, column));
        case SQLITE_FLOAT:
            return NGSQLiteNumber(sqlite3_column_double(m_PreparedStatement, column));
        case SQLITE_BLOB: {
            const auto* bytes =
                static_cast<const std::uint8_t*>(sqlite3_column_blob(m_PreparedStatement, column));
            const int length = sqlite3_column_bytes(m_PreparedStatement, column);
            plist::Data data;
            // The engine returns a null pointer for a zero-length blob; that gives empty Data, not
            // the null marker.
            if (bytes != nullptr && length > 0) {
                data.bytes.assign(bytes, bytes + length);
            }
            return data;
        }
        case SQLITE_NULL:
            return NGSQLiteNull{};
        default: {
            const int length = sqlite3_column_bytes(m_PreparedStatement, column);
            const unsigned char* text = sqlite3_column_text(m_PreparedStatement, column);
            if (text == nullptr) {
                return NGSQLiteNull{};
            }
            // Built with the byte count, so a zero byte inside the text does not cut it short.
            std::string decoded(reinterpret_cast<const char*>(text),
                                static_cast<std::size_t>(length));
            // Bytes that are not UTF-8 make no string; the column reads as the null marker.
            if (!utf8::isValid(decoded)) {
                return NGSQLiteNull{};
            }
            return decoded;
        }
    }
}

void NGSQLiteStatement::logBinding(const std::string& valueList) {
    NGLog(LOG_ERR, "<%@:%p> binding %s %@", kClassName, this, sqlText(), valueList);
}

void NGSQLiteStatement::logResetResult(int result) {
    if (result != SQLITE_OK && result != SQLITE_ROW && result != SQLITE_DONE) {
        NGLog(LOG_DEBUG, "<%@:%p>: reset error (%@)", kClassName, this,
              errorWithSQLiteErrorCode(result));
    }
}

// Gives the text as prepared, with its placeholders and not the bound values; a null statement
// yields "(null)".
std::string NGSQLiteStatement::sqlText() const {
    const char* sql = sqlite3_sql(m_PreparedStatement);
    return sql != nullptr ? std::string(sql) : std::string("(null)");
}

// Finalizing a null handle does nothing. The ignored result would only repeat the last step's
// failure.
void NGSQLiteStatement::closeStatement() {
    sqlite3_finalize(m_PreparedStatement);
    m_PreparedStatement = nullptr;
}
