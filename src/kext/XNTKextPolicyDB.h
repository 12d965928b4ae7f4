// XNTKextPolicyDB: reads the system's record of kernel extensions and the user's approvals,
// the SQLite database at kDatabasePath, with one fixed query bound to the product maker's
// team identifier. Each result row reaches the caller as (bundle identifier, allowed).
//
// sharedDB() is decided once per process, on first use: the substitute when no file is at
// the path, a reader when the file opens and the query prepares, and absent (null) for the
// rest of the run when either fails (logged).
//
// Rows whose bundle_id is not text (NULL, a blob, a number) name no kext and are not
// delivered. allowed reads as true only for a nonzero number; NULL, text and blobs read as
// refused.
//
// Threading: main thread only.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "kext/SQLITE/NGSQLiteConnector.h"
#include "kext/SQLITE/NGSQLiteStatement.h"
#include "kext/XNTKextPolicyReader.h"

class XNTKextPolicyDB final : public XNTKextPolicyReader {
  public:
    static constexpr std::string_view kDatabasePath =
        "/private/var/db/SystemPolicyConfiguration/KextPolicy";
    static constexpr std::string_view kQuery =
        "SELECT bundle_id, allowed FROM kext_policy WHERE team_id=?";
    static constexpr std::string_view kTeamIdentifier = "K2W9Q4R7M5";

    // The process's reader, or null.
    static XNTKextPolicyReader* sharedDB();
    // The decision sharedDB() makes, for the database at path: the substitute when nothing
    // is there, a reader whose query is prepared, or null.
    static std::unique_ptr<XNTKextPolicyReader> initSharedInstance(
        std::string_view path = kDatabasePath);

    XNTKextPolicyDB(const XNTKextPolicyDB&) = delete;
    XNTKextPolicyDB& operator=(const XNTKextPolicyDB&) = delete;
    ~XNTKextPolicyDB() override;

    // The connection, opened read-only on first access; null (logged) when it cannot be
    // opened, and tried again at the next access.
    NGSQLiteConnector* dataBase();
    // The prepared query, prepared on first access; null (logged) when it cannot be, and
    // tried again at the next access.
    NGSQLiteStatement* query();

    void enumirateKexts(const Block& block) override;

  private:
    explicit XNTKextPolicyDB(std::string path) : path_(std::move(path)) {}

    std::string path_;
    std::unique_ptr<NGSQLiteConnector> dataBase_;
    std::unique_ptr<NGSQLiteStatement> query_;  // after dataBase_: released first
};
