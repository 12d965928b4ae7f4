// The kext policy reader against real SQLite files made here: which reader the first use
// picks, the rows it delivers, the stop flag, failures, bad rows and its log lines.
#include <gtest/gtest.h>
#include <syslog.h>

#include "kext/KextTestSupport.h"
#include "kext/SQLITE/NGLog.h"
#include "kext/XNTKextPolicyDB.h"
#include "kext/XNTKextPolicyDBDummy.h"

namespace {

using kexttest::ownLogLines;
using kexttest::PolicyDatabase;
using kexttest::TempFolder;

// The log test spells this value out inside its expected lines, and the ordering test uses its
// lower-case form, so a change here has to be made there too.
constexpr const char* kTeam = "K2W9Q4R7M5";
constexpr const char* kGuard = "com.zentu.kext.ZentuMonitor";
constexpr const char* kGate = "com.zentu.kext.ZentuNetMonitor";
// Ends in a space because the tests append the parenthesised error directly to it.
const std::string kPrepareFailure =
    "Failed to prepare statement SELECT bundle_id, allowed FROM kext_policy WHERE team_id=? ";

struct Row {
    std::string bundleID;
    bool allowed;
    friend bool operator==(const Row&, const Row&) = default;
    // Lets gtest print a mismatch readably. Names over 80 characters are cut, since one test
    // delivers a bundle ID of a million characters.
    friend std::ostream& operator<<(std::ostream& out, const Row& row) {
        return out << (row.bundleID.size() > 80 ? row.bundleID.substr(0, 80) + "..." : row.bundleID)
                   << (row.allowed ? " allowed" : " refused");
    }
};

// Every row, or only those up to the one whose index is stopAt.
std::vector<Row> rowsOf(XNTKextPolicyReader& reader, std::size_t stopAt = SIZE_MAX) {
    std::vector<Row> rows;
    reader.enumirateKexts([&](const std::string& bundleID, bool allowed, bool& stop) {
        // The reader has to hand in a cleared flag with every row, including the first row after
        // an enumeration that was stopped.
        EXPECT_FALSE(stop);
        rows.push_back({bundleID, allowed});
        // The row is stored before the check, so the row at index stopAt is still part of the
        // result: with stopAt 0 the first push makes the size 1, and 1 > 0 stops there. The
        // default SIZE_MAX is never exceeded, so all rows come through.
        stop = rows.size() > stopAt;
    });
    return rows;
}

TEST(XNTKextPolicyDBTest, WithoutAFileTheSubstituteAllowsTheProductsKexts) {
    TempFolder folder;
    auto reader = XNTKextPolicyDB::initSharedInstance(folder / "KextPolicy");
    ASSERT_TRUE(reader);
    // The factory returns the common interface, so the cast is how a test tells which reader was
    // picked.
    EXPECT_TRUE(dynamic_cast<XNTKextPolicyDBDummy*>(reader.get()));
    EXPECT_EQ(rowsOf(*reader), (std::vector<Row>{{kGuard, true}, {kGate, true}}));
    EXPECT_EQ(rowsOf(*reader, 0), (std::vector<Row>{{kGuard, true}}));
    // A path below something that is no folder has nothing either.
    std::filesystem::create_directories(folder / "db");
    // This makes db/file a regular file, so the lookup below fails because a parent is no folder,
    // which is a different failure from a missing name.
    PolicyDatabase file(folder / "db/file");
    EXPECT_TRUE(dynamic_cast<XNTKextPolicyDBDummy*>(
        XNTKextPolicyDB::initSharedInstance(folder / "db/file/KextPolicy").get()));
}

TEST(XNTKextPolicyDBTest, DeliversTheTeamsRowsInOrderAndStartsAfreshAfterAStop) {
    TempFolder folder;
    PolicyDatabase database(folder / "KextPolicy");
    database.add(kTeam, kGuard, 0);
    database.add("OTHERTEAM1", kGate, 1);
    database.add(kTeam, kGate, 1);
    database.add(kTeam, "com.zentu.kext.Other", 1);
    database.add("k2w9q4r7m5", kGuard, 1);  // the team is matched exactly
    // Repeats the kext of the first row with the opposite answer. Rows are not merged by bundle
    // ID, so both are expected, refused first and allowed last.
    database.add(kTeam, kGuard, 1);
    auto reader = XNTKextPolicyDB::initSharedInstance(folder / "KextPolicy");
    ASSERT_TRUE(reader);
    auto* policy = dynamic_cast<XNTKextPolicyDB*>(reader.get());
    ASSERT_TRUE(policy);
    NGSQLiteStatement* query = policy->query();
    EXPECT_EQ(policy->query(), query);  // prepared once
    const std::vector<Row> all = {
        {kGuard, false}, {kGate, true}, {"com.zentu.kext.Other", true}, {kGuard, true}};
    // The query has no ORDER BY, so this order comes from how SQLite walks the table: here, the
    // order of insertion.
    EXPECT_EQ(rowsOf(*reader), all);
    EXPECT_EQ(rowsOf(*reader, 0), (std::vector<Row>{all[0]}));
    // Follows an enumeration stopped after one row. It must begin with all[0] again; a statement
    // left where it stopped would go on with all[1].
    EXPECT_EQ(rowsOf(*reader, 1), (std::vector<Row>{all[0], all[1]}));
    EXPECT_EQ(rowsOf(*reader), all);
    // A change by the system shows at the next enumeration.
    database.exec("DELETE FROM kext_policy WHERE allowed = 0");
    // The rows were deleted through another connection while the reader stayed open, so this fails
    // if the reader keeps rows between enumerations.
    EXPECT_EQ(rowsOf(*reader), (std::vector<Row>{all[1], all[2], all[3]}));
    database.exec("DELETE FROM kext_policy");
    EXPECT_TRUE(rowsOf(*reader).empty());
}

TEST(XNTKextPolicyDBTest, AFileItCannotQueryLeavesNoReaderAndSaysWhy) {
    KEXT_NEEDS_SYSTEM_LOG();
    TempFolder folder;
    { PolicyDatabase withoutTable(folder / "NoTable", false); }
    std::FILE* text = std::fopen((folder / "Text").c_str(), "w");
    std::fputs(std::string(600, 'x').c_str(), text);
    std::fclose(text);
    PolicyDatabase locked(folder / "Locked");
    // Preparing the query has to read the schema, which this open transaction prevents. It must
    // last until the reader for this file has been tried.
    locked.exec("BEGIN EXCLUSIVE");
    std::filesystem::create_directories(folder / "Folder");

    // Each of these paths exists, so the result is a null reader and not the substitute. The order
    // of the four calls is the order of the log lines compared below.
    EXPECT_FALSE(XNTKextPolicyDB::initSharedInstance(folder / "NoTable"));
    EXPECT_FALSE(XNTKextPolicyDB::initSharedInstance(folder / "Text"));
    EXPECT_FALSE(XNTKextPolicyDB::initSharedInstance(folder / "Locked"));
    EXPECT_FALSE(XNTKextPolicyDB::initSharedInstance(folder / "Folder"));
    locked.exec("COMMIT");
    EXPECT_EQ(
        ownLogLines(),
        (std::vector<std::string>{
            kPrepareFailure + "(Error Domain=NGSQLiteErrorDomain Code=1 \"SQL logic error\")",
            kPrepareFailure +
                "(Error Domain=NGSQLiteErrorDomain Code=26 \"file is not a database\")",
            kPrepareFailure + "(Error Domain=NGSQLiteErrorDomain Code=5 \"database is locked\")",
            "Failed to connect to database " + (folder / "Folder") +
                " (Error Domain=NGSQLiteErrorDomain Code=10 \"disk I/O error\")",
        }));
}

// A writer holding the file after the query was prepared: that enumeration delivers nothing
// and says why; the next one, once the writer is done, reads again.
TEST(XNTKextPolicyDBTest, ALockedDatabaseEndsTheEnumerationUntilTheWriterIsDone) {
    KEXT_NEEDS_SYSTEM_LOG();
    TempFolder folder;
    PolicyDatabase database(folder / "KextPolicy");
    database.add(kTeam, kGuard, 1);
    auto reader = XNTKextPolicyDB::initSharedInstance(folder / "KextPolicy");
    ASSERT_TRUE(reader);
    database.exec("BEGIN EXCLUSIVE");
    // Part of the open transaction, so this row becomes visible to the reader only with the
    // COMMIT.
    database.add(kTeam, kGate, 1);
    ASSERT_TRUE(SandboxLog::clearLogs());
    EXPECT_TRUE(rowsOf(*reader).empty());
    const auto lines = ownLogLines();
    // Searches for the one line instead of comparing the whole log, as an enumeration logs other
    // lines too. The text, spelling included, must match exactly.
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "Feiled to fetch rows! (Error Domain=NGSQLiteErrorDomain Code=5 \"database "
                        "is locked\")"),
              lines.end())
        << testing::PrintToString(lines);
    database.exec("COMMIT");
    // Uses the same reader as the failed enumeration, so its prepared statement has to be usable
    // again after the lock error.
    EXPECT_EQ(rowsOf(*reader), (std::vector<Row>{{kGuard, true}, {kGate, true}}));
}

// Rows the system would not write: a bundle_id that is no text names no kext and is left
// out; allowed reads as true only for a nonzero number. Nothing crashes on any of them.
TEST(XNTKextPolicyDBTest, RowsOfOddShapeGetClearAnswers) {
    TempFolder folder;
    PolicyDatabase database(folder / "KextPolicy");
    // Columns without a declared type have no affinity, so SQLite stores each value with the type
    // it was inserted with: '1' stays text and 42 stays an integer.
    database.exec("CREATE TABLE loose (team_id, bundle_id, allowed)");
    database.exec("DROP TABLE kext_policy");
    database.exec("ALTER TABLE loose RENAME TO kext_policy");
    const std::string t = std::string("'") + kTeam + "'";
    for (const std::string& values : {
             t + ", NULL, 1",
             t + ", x'636f6d2e7a656e74752e6b6578742e5a656e74754d6f6e69746f72', 1",
             t + ", 42, 1",
             t + ", 'text allowed', 'yes'",
             t + ", 'text one', '1'",
             t + ", 'null allowed', NULL",
             t + ", 'blob allowed', x'01'",
             t + ", 'half', 0.5",
             t + ", 'zero', 0.0",
             t + ", 'large', 9223372036854775807",
             t + ", printf('%.*c', 1000000, 'k'), 1",
             t + ", 'com.zentu.kext.ZentuMonitor', 1",
         }) {
        database.exec("INSERT INTO kext_policy VALUES (" + values + ")");
    }
    auto reader = XNTKextPolicyDB::initSharedInstance(folder / "KextPolicy");
    ASSERT_TRUE(reader);
    // Nine of the twelve rows arrive; the first three have a NULL, a blob and an integer as
    // bundle_id. Text '1' reads as false because its type counts, not what it converts to, and 0.5
    // reads as true, which cutting it to an integer would lose.
    EXPECT_EQ(rowsOf(*reader), (std::vector<Row>{
                                   {"text allowed", false},
                                   {"text one", false},
                                   {"null allowed", false},
                                   {"blob allowed", false},
                                   {"half", true},
                                   {"zero", false},
                                   {"large", true},
                                   {std::string(1000000, 'k'), true},
                                   {kGuard, true},
                               }));
}

TEST(XNTKextPolicyDBTest, ManyRowsOfOtherTeamsAreNeverDelivered) {
    TempFolder folder;
    PolicyDatabase database(folder / "KextPolicy");
    // One statement makes 100000 rows, TEAM000001 to TEAM100000, with allowed alternating between
    // 1 and 0. The names are ten characters long like kTeam, but none equals it.
    database.exec(
        "INSERT INTO kext_policy SELECT printf('TEAM%06d', n), printf('com.vendor%d.kext', n), "
        "n % 2 FROM (WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < "
        "100000) SELECT n FROM c)");
    database.add(kTeam, kGate, 1);
    auto reader = XNTKextPolicyDB::initSharedInstance(folder / "KextPolicy");
    ASSERT_TRUE(reader);
    EXPECT_EQ(rowsOf(*reader), (std::vector<Row>{{kGate, true}}));
}

// Every line of one enumeration, byte for byte, as the system log received them.
TEST(XNTKextPolicyDBTest, AnEnumerationLogsTheLayersLinesAndNothingElse) {
    KEXT_NEEDS_SYSTEM_LOG();
    TempFolder folder;
    PolicyDatabase database(folder / "KextPolicy");
    database.add(kTeam, kGuard, 1);
    auto reader = XNTKextPolicyDB::initSharedInstance(folder / "KextPolicy");
    ASSERT_TRUE(reader);
    auto* policy = dynamic_cast<XNTKextPolicyDB*>(reader.get());
    // Clearing after the reader exists leaves only the lines of the two enumerations to compare.
    ASSERT_TRUE(SandboxLog::clearLogs());
    rowsOf(*reader);
    rowsOf(*reader);

    const std::string query(XNTKextPolicyDB::kQuery);
    // The lines carry object addresses that differ from run to run, so the expected text is built
    // from the live objects.
    const std::string tag = "<NGSQLiteStatement:" + nglog::address(policy->query()) + ">";
    const std::string uuid = policy->dataBase()->logUUID();
    EXPECT_EQ(uuid, "<NGSQLiteConnector:" + nglog::address(policy->dataBase()) + ":" +
                        nglog::address(policy->query()->dbhandle()) + ":KextPolicy>");
    // The lines for a table with one matching row. Only the trace shows the bound team in place of
    // the question mark; the profile line keeps the query as written.
    const std::vector<std::string> once = {
        tag + " binding " + query + " ( K2W9Q4R7M5 )",
        tag + ": executing query " + query,
        "SQLite Trace:\n" + uuid +
            ": SELECT bundle_id, allowed FROM kext_policy WHERE team_id='K2W9Q4R7M5'",
        tag + ": executing query " + query,
        "SQLIte Profile:\n" + uuid + ": " + query + " (0 ms)",
    };
    std::vector<std::string> twice = once;
    twice.insert(twice.end(), once.begin(), once.end());
    auto lines = ownLogLines();
    // The running time is the engine's: compare everything else.
    for (std::string& line : lines) {
        // Cuts at the last " (" and puts a fixed time there, so a line ending in "(3 ms)" compares
        // as "(0 ms)".
        if (line.starts_with("SQLIte Profile:") && line.ends_with(" ms)")) {
            line = line.substr(0, line.rfind(" (")) + " (0 ms)";
        }
    }
    EXPECT_EQ(lines, twice);
}

}  // namespace
