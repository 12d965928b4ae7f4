#include "kext/SQLITE/NGSQLiteConnector.h"

#include <syslog.h>

#include <cstring>
#include <exception>
#include <filesystem>
#include <system_error>

#include "kext/SQLITE/NGLog.h"
#include "kext/SQLITE/NGSQLiteAssertion.h"
#include "kext/SQLITE/NGSQLiteError.h"
#include "kext/SQLITE/NGSQLiteStatement.h"

namespace {

constexpr std::string_view kClassName = "NGSQLiteConnector";

// The engine reads sqlite3_temp_directory whenever a connection makes a temporary file, and
// the setting is process-wide: whatever it points at must live for as long as it points
// there, not only while the connector that set it stays open. This keeps the copy the
// setting refers to, and takes the setting back before letting that copy go.
class EngineTemporaryDirectory {
  public:
    static EngineTemporaryDirectory& shared() {
        static EngineTemporaryDirectory setting;
        return setting;
    }

    void pointAt(std::shared_ptr<char[]> copy) {
        sqlite3_temp_directory = copy.get();
        held_ = std::move(copy);
    }

    ~EngineTemporaryDirectory() {
        if (held_ && sqlite3_temp_directory == held_.get()) {
            sqlite3_temp_directory = nullptr;
        }
    }

  private:
    EngineTemporaryDirectory() = default;
    std::shared_ptr<char[]> held_;
};

// The last component of a path, as a file name: trailing slashes do not count.
std::string lastPathComponent(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') {
        path.remove_suffix(1);
    }
    const std::size_t slash = path.rfind('/');
    if (slash == std::string_view::npos || path.size() == 1) {
        return std::string(path);
    }
    return std::string(path.substr(slash + 1));
}

std::string objectName(const void* object) {
    return "<" + std::string(kClassName) + ": " + nglog::address(object) + ">";
}

// What exec's row callback hands on to the block; an exception thrown by the block must not
// unwind through the engine's C frames, so it is kept and thrown again once exec returns.
struct ExecContext {
    const NGSQLiteConnector::ExecBlock* block;
    std::exception_ptr failure;
};

int execRow(void* context, int columnCount, char** values, char** names) {
    auto* exec = static_cast<ExecContext*>(context);
    try {
        return (*exec->block)(columnCount, values, names);
    } catch (...) {
        exec->failure = std::current_exception();
        return 1;
    }
}

}  // namespace

std::unique_ptr<NGSQLiteConnector> NGSQLiteConnector::initWithDatabase(
    std::optional<std::string_view> path, bool shouldCreate, Error* error) {
    if (!path) {
        return nullptr;
    }
    std::unique_ptr<NGSQLiteConnector> connector(new NGSQLiteConnector());
    connector->sqliteTmpDirectory();
    EngineTemporaryDirectory::shared().pointAt(connector->m_SQLiteTemporaryDirecory);
    // The engine takes a C string: a path with a NUL in it would open some other file.
    if (path->find('\0') != std::string_view::npos) {
        setError(error, errorWithSQLiteErrorCode(SQLITE_CANTOPEN));
        return nullptr;
    }
    const std::string file(*path);
    const int result = sqlite3_open_v2(file.c_str(), &connector->m_DB,
                                       shouldCreate ? kCreateFlags : kReadOnlyFlags, nullptr);
    if (result != SQLITE_OK) {
        setError(error, errorWithSQLiteErrorCode(result));
        return nullptr;  // the destructor closes whatever handle the engine returned
    }
    connector->dbName_ = lastPathComponent(*path);
    // One callback for both: the engine's older trace and profile calls each switch the
    // other off.
    sqlite3_trace_v2(connector->m_DB, SQLITE_TRACE_STMT | SQLITE_TRACE_PROFILE,
                     &NGSQLiteConnector::traced, connector.get());
    return connector;
}

std::unique_ptr<NGSQLiteConnector> NGSQLiteConnector::initWithDatabase(
    std::optional<std::string_view> path, Error* error) {
    return initWithDatabase(path, false, error);
}

NGSQLiteConnector::~NGSQLiteConnector() {
    close();
}

const char* NGSQLiteConnector::sqliteTmpDirectory() {
    if (m_SQLiteTemporaryDirecory) {
        return m_SQLiteTemporaryDirecory.get();
    }
    std::error_code failed;
    const std::string directory = std::filesystem::temp_directory_path(failed).string();
    NGSQLiteAssertion::check(!failed && !directory.empty(),
                             "-[NGSQLiteConnector _sqliteTmpDirectory]", objectName(this),
                             kSourceFile, "Cannot get App temporary direcory!");
    std::shared_ptr<char[]> copy(new (std::nothrow) char[directory.size() + 1]());
    NGSQLiteAssertion::check(copy != nullptr, "-[NGSQLiteConnector _sqliteTmpDirectory]",
                             objectName(this), kSourceFile,
                             "App temporary directory for sqlite is NULL!");
    std::memcpy(copy.get(), directory.data(), directory.size());
    m_SQLiteTemporaryDirecory = std::move(copy);
    return m_SQLiteTemporaryDirecory.get();
}

const std::string& NGSQLiteConnector::logUUID() {
    if (m_LogUUID.empty()) {
        m_LogUUID =
            nglog::format("<%@:%p:%p:%@>", {std::string(kClassName), nglog::address(this),
                                            nglog::address(m_DB), isOpen() ? dbName_ : "NULL"});
    }
    return m_LogUUID;
}

std::unique_ptr<NGSQLiteStatement> NGSQLiteConnector::prepare(std::string_view sql, Error* error) {
    const std::string text(sql);
    sqlite3_stmt* handle = nullptr;
    const int result = sqlite3_prepare_v2(m_DB, text.c_str(), -1, &handle, nullptr);
    if (result != SQLITE_OK) {
        sqlite3_finalize(handle);
        setError(error, errorWithSQLiteErrorCode(result));
        return nullptr;
    }
    return std::make_unique<NGSQLiteStatement>(handle);
}

bool NGSQLiteConnector::exec(std::string_view sql, const ExecBlock& block, Error* error) {
    const std::string text(sql);
    ExecContext context{&block, nullptr};
    const int result = sqlite3_exec(m_DB, text.c_str(), block ? &execRow : nullptr,
                                    block ? &context : nullptr, nullptr);
    if (context.failure) {
        std::rethrow_exception(context.failure);
    }
    if (result != SQLITE_OK) {
        setError(error, errorWithSQLiteErrorCode(result));
        return false;
    }
    return true;
}

void NGSQLiteConnector::close() {
    if (!isOpen()) {
        return;
    }
    // The engine's setting may still point at the copy; then it keeps it (see above).
    m_SQLiteTemporaryDirecory.reset();
    sqlite3_close_v2(m_DB);
    m_DB = nullptr;
}

int NGSQLiteConnector::traced(unsigned event, void* context, void* statement, void* detail) {
    auto* connector = static_cast<NGSQLiteConnector*>(context);
    auto* prepared = static_cast<sqlite3_stmt*>(statement);
    try {
        if (event == SQLITE_TRACE_STMT) {
            // The text as the engine starts it, with the bound values in place; a trigger's
            // program comes as the engine's own comment line.
            const char* text = static_cast<const char*>(detail);
            char* expanded = text != nullptr && std::strncmp(text, "--", 2) == 0
                                 ? nullptr
                                 : sqlite3_expanded_sql(prepared);
            NGLog(LOG_ERR, "SQLite Trace:\n%@: %s", connector->logUUID(),
                  expanded != nullptr ? expanded : text);
            sqlite3_free(expanded);
        } else if (event == SQLITE_TRACE_PROFILE) {
            const auto nanoseconds = *static_cast<const sqlite3_int64*>(detail);
            NGLog(LOG_ERR, "SQLIte Profile:\n%@: %s (%llu ms)", connector->logUUID(),
                  sqlite3_sql(prepared), static_cast<unsigned long long>(nanoseconds / 1000000));
        }
    } catch (...) {
        // Out of memory while logging; the statement goes on all the same.
    }
    return 0;
}
