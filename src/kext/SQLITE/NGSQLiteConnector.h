// NGSQLiteConnector: one SQLite connection. It opens a database file (read-only, or
// read-write and created when asked), prepares statements on it, runs statement text, and
// logs every statement the engine runs, with its running time, under the connector's log tag.
//
// Before it opens, every connector points the engine's process-wide temporary-directory
// setting at its own copy of the process's temporary directory, so the last one opened
// decides the setting. The copy stays alive for as long as the setting refers to it, also
// after this connector has closed.
//
// Threading: connections are opened without the engine's mutexes; a connector and its
// statements belong to one thread at a time (the main thread in this daemon). The
// temporary-directory setting is process-wide: open connectors on one thread only.
#pragma once

#include <sqlite3.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/Error.h"

class NGSQLiteStatement;

class NGSQLiteConnector {
  public:
    static constexpr std::string_view kSourceFile = "Source/SQLITE/NGSQLiteConnector";
    static constexpr int kCreateFlags =
        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;              // 0x8006
    static constexpr int kReadOnlyFlags = SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX;  // 0x8001

    // One result row of exec: the column count, the values as text (null for NULL) and the
    // column names. A nonzero result stops the execution.
    using ExecBlock = std::function<int(int columnCount, char** values, char** names)>;

    // An open connector, or null with *error set to the engine's result code. No path at all
    // gives null and leaves *error alone.
    static std::unique_ptr<NGSQLiteConnector> initWithDatabase(std::optional<std::string_view> path,
                                                               bool shouldCreate,
                                                               Error* error = nullptr);
    static std::unique_ptr<NGSQLiteConnector> initWithDatabase(std::optional<std::string_view> path,
                                                               Error* error = nullptr);

    NGSQLiteConnector(const NGSQLiteConnector&) = delete;
    NGSQLiteConnector& operator=(const NGSQLiteConnector&) = delete;
    ~NGSQLiteConnector();

    // The whole of sql compiled into a statement, or null with *error set.
    std::unique_ptr<NGSQLiteStatement> prepare(std::string_view sql, Error* error = nullptr);
    // Runs sql, calling block (when set) for every result row; false with *error set when
    // the engine reports a failure (also when block stopped it).
    bool exec(std::string_view sql, const ExecBlock& block, Error* error = nullptr);
    // Closes the connection; nothing when it is not open. The engine finishes the close once
    // the statements made on it are finalized.
    void close();

    bool isOpen() const { return m_DB != nullptr; }
    // "<NGSQLiteConnector:ADDRESS:HANDLE:NAME>", made on first use and then unchanged.
    const std::string& logUUID();
    const std::string& dbName() const { return dbName_; }
    void setDbName(std::string name) { dbName_ = std::move(name); }
    // This connector's copy of the process's temporary directory, made on first need.
    const char* sqliteTmpDirectory();

  private:
    NGSQLiteConnector() = default;
    // Logs each statement as the engine starts it, and its running time when it ends.
    static int traced(unsigned event, void* context, void* statement, void* detail);

    sqlite3* m_DB = nullptr;
    std::shared_ptr<char[]> m_SQLiteTemporaryDirecory;
    std::string m_LogUUID;
    std::string dbName_;
};
