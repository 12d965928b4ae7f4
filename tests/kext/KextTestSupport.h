// Fixtures for the kext tests: SQLite files written with the engine's own C interface (not
// the layer under test), shaped like the system's kext policy database, and the lines this
// process wrote to the sandbox's system log.
#pragma once

#include <errno.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "sandbox/SandboxLog.h"

namespace kexttest {

// A folder of its own for one test, removed with everything in it.
class TempFolder {
  public:
    TempFolder() {
        std::string pattern = std::filesystem::temp_directory_path().string() + "/kext-test.XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) {
            std::abort();
        }
        path_ = pattern;
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    ~TempFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// A database file with a kext_policy table of the three columns the reader relies on,
// written through a connection of its own. The connection stays open, so that a test can
// hold a lock on the file with it.
class PolicyDatabase {
  public:
    explicit PolicyDatabase(const std::string& path, bool withTable = true) {
        if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                            nullptr) != SQLITE_OK) {
            ADD_FAILURE() << "cannot create " << path;
        }
        // A reader (the daemon) holds the file while it enumerates; writes wait for it, as
        // the system's own would.
        sqlite3_busy_timeout(db_, 30000);
        exec(withTable ? "CREATE TABLE kext_policy (team_id TEXT, bundle_id TEXT, allowed INTEGER)"
                       : "CREATE TABLE other (x)");
    }
    PolicyDatabase(const PolicyDatabase&) = delete;
    PolicyDatabase& operator=(const PolicyDatabase&) = delete;
    ~PolicyDatabase() { sqlite3_close_v2(db_); }

    void exec(const std::string& sql) {
        char* message = nullptr;
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
            ADD_FAILURE() << sql << ": " << (message != nullptr ? message : "?");
        }
        sqlite3_free(message);
    }

    void add(const std::string& team, const std::string& bundleID, int allowed) {
        sqlite3_stmt* statement = nullptr;
        sqlite3_prepare_v2(db_, "INSERT INTO kext_policy VALUES (?, ?, ?)", -1, &statement,
                           nullptr);
        sqlite3_bind_text(statement, 1, team.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(statement, 2, bundleID.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int(statement, 3, allowed);
        if (sqlite3_step(statement) != SQLITE_DONE) {
            ADD_FAILURE() << "cannot add " << bundleID;
        }
        sqlite3_finalize(statement);
    }

    // Every row allowed or refused at once.
    void allowAll(bool allowed) {
        exec(std::string("UPDATE kext_policy SET allowed = ") + (allowed ? "1" : "0"));
    }

  private:
    sqlite3* db_ = nullptr;
};

// The messages this process sent to the sandbox's system log since the last clear.
inline std::vector<std::string> ownLogLines() {
    return SandboxLog::readSystemLogMessages(program_invocation_short_name);
}

// Skips the calling test outside the sandbox, where there is no system log to read.
#define KEXT_NEEDS_SYSTEM_LOG()                                       \
    do {                                                              \
        if (!SandboxLog::inSandbox()) {                               \
            GTEST_SKIP() << "needs tools/sandbox for its system log"; \
        }                                                             \
        ASSERT_TRUE(SandboxLog::clearLogs());                         \
    } while (false)

}  // namespace kexttest
