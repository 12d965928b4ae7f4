// NGSQLiteStatement: one prepared statement. It binds values by position or by name, steps
// the statement and turns every result row into a dictionary from column name to value,
// logging each binding and each fetch. Its owner resets and unbinds it between uses.
//
// Threading: the thread that uses its connector (see NGSQLiteConnector).
#pragma once

#include <sqlite3.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kext/SQLITE/NGSQLiteValue.h"
#include "platform/base/Error.h"

class NGSQLiteStatement {
  public:
    static constexpr std::string_view kSourceFile = "Source/SQLITE/NGSQLiteStatement";

    // Called for every row or error of fetchRowsUsingBlock, with exactly one of them set;
    // false stops the fetching.
    using RowsBlock = std::function<bool(const NGSQLiteRow* row, const Error* error)>;

    // Takes ownership of handle (null for a statement text that held no statement) and
    // collects the parameter names, up to the first one without a name.
    explicit NGSQLiteStatement(sqlite3_stmt* handle);
    NGSQLiteStatement(const NGSQLiteStatement&) = delete;
    NGSQLiteStatement& operator=(const NGSQLiteStatement&) = delete;
    ~NGSQLiteStatement();

    // Binds values[k] to parameter k + 1. At the first failure: false with *error set, the
    // later parameters untouched. On success *error is cleared (set to an empty Error).
    bool bind(const std::vector<NGSQLiteValue>& values, Error* error = nullptr);
    // Binds each value to the parameter of its name (":name", "@name", "$name" as written in
    // the statement). A name the statement lacks is a contract violation (NGSQLiteAssertion).
    bool bindDictionary(const NGSQLiteDictionary& values, Error* error = nullptr);

    // Steps once: the next row, or nullopt at the end of the rows (error untouched) or on a
    // failure (*error set).
    std::optional<NGSQLiteRow> fetchRowRaiseErro(Error* error = nullptr);
    // Fetches every row into block until the rows end, a failure is reported or block
    // returns false; then resets the statement.
    void fetchRowsUsingBlock(const RowsBlock& block);

    void reset();
    void unbind();

    const std::vector<std::string>& parameters() const { return m_Parameters; }
    // The connection the statement belongs to.
    sqlite3* dbhandle() const { return sqlite3_db_handle(m_PreparedStatement); }

  private:
    int bindValue(const NGSQLiteValue& value, int index);
    int bindText(const std::string& text, int index);
    int bindNumber(const NGSQLiteNumber& number, int index);
    int bindData(const plist::Data& data, int index);
    int bindNullAtIndex(int index);
    NGSQLiteValue valueFromColumn(int column);
    void logBinding(const std::string& valueList);
    void logResetResult(int result);
    std::string sqlText() const;
    void closeStatement();

    sqlite3_stmt* m_PreparedStatement = nullptr;
    std::vector<std::string> m_Parameters;
};
