// The SQLite layer against real database files: opening, statements, binding, fetching,
// executing, closing, the temporary-directory setting and every log line it writes.
#include <gtest/gtest.h>
#include <syslog.h>

#include <cstring>

#include "TextShape.h"
#include "kext/KextTestSupport.h"
#include "kext/SQLITE/NGLog.h"
#include "kext/SQLITE/NGSQLiteAssertion.h"
#include "kext/SQLITE/NGSQLiteConnector.h"
#include "kext/SQLITE/NGSQLiteError.h"
#include "kext/SQLITE/NGSQLiteStatement.h"

namespace {

using kexttest::ownLogLines;
using kexttest::PolicyDatabase;
using kexttest::TempFolder;
using nglog::address;
using textshape::hasShape;

// Drives the connector and its statements against the real engine and compares values, errors and
// log lines with exact expectations. Most tests use a private in-memory database; files are used
// where opening modes, missing paths or the file name in the log matter. The usual path is
// prepare, bind, fetch, then reset, and a statement has to be reset before it takes new values.
// Log tests clear the sandbox's log first and recognise an object's lines by the address in its
// tag, so the object must stay alive until the lines are compared.
std::string statementTag(const NGSQLiteStatement& statement) {
    return "<NGSQLiteStatement:" + address(&statement) + ">";
}

// Each ":memory:" connection is a database of its own, so tests can reuse the table name t without
// seeing one another's rows.
std::unique_ptr<NGSQLiteConnector> memoryDatabase() {
    auto connector = NGSQLiteConnector::initWithDatabase(":memory:", true);
    EXPECT_TRUE(connector);
    return connector;
}

// The one row a statement yields.
NGSQLiteRow onlyRow(NGSQLiteStatement& statement) {
    // The second fetch must find nothing, which proves there was a single row. The reset then lets
    // the caller bind again, as the engine refuses to bind a statement that has been stepped and
    // not reset. A failed fetch is reported and gives an empty row.
    Error error;
    auto row = statement.fetchRowRaiseErro(&error);
    EXPECT_TRUE(row) << errorDescription(error);
    EXPECT_FALSE(statement.fetchRowRaiseErro());
    statement.reset();
    return row.value_or(NGSQLiteRow{});
}

TEST(NGSQLiteConnectorTest, OpensReadOnlyOrCreatesAndReportsTheEnginesErrors) {
    TempFolder folder;
    const std::string path = folder / "Policy.db";
    Error error;
    // Without the create flag a missing file is an error, and the attempt must not leave an empty
    // file behind.
    EXPECT_FALSE(NGSQLiteConnector::initWithDatabase(path, &error));
    EXPECT_EQ(error.domain, NGSQLiteErrorDomain);
    EXPECT_EQ(error.code, SQLITE_CANTOPEN);
    EXPECT_EQ(errorDescription(error),
              "Error Domain=NGSQLiteErrorDomain Code=14 \"unable to open database file\"");
    EXPECT_FALSE(std::filesystem::exists(path));

    auto created = NGSQLiteConnector::initWithDatabase(path, true, &error);
    ASSERT_TRUE(created);
    EXPECT_TRUE(created->isOpen());
    EXPECT_EQ(created->dbName(), "Policy.db");
    // The table makes the file a real database, which the read-only connection below can then fail
    // to write to.
    EXPECT_TRUE(created->exec("CREATE TABLE t (x)", {}));
    created->close();

    auto readOnly = NGSQLiteConnector::initWithDatabase(path, &error);
    ASSERT_TRUE(readOnly);
    EXPECT_FALSE(readOnly->exec("INSERT INTO t VALUES (1)", {}, &error));
    EXPECT_EQ(error.code, SQLITE_READONLY);

    // No path: nothing, and the error slot is left as it was.
    Error untouched{"marker", 7, {}};
    EXPECT_FALSE(NGSQLiteConnector::initWithDatabase(std::nullopt, true, &untouched));
    EXPECT_EQ(untouched, (Error{"marker", 7, {}}));
    // A NUL would end the name the engine sees early: refused, not opened elsewhere.
    EXPECT_FALSE(NGSQLiteConnector::initWithDatabase(path + std::string("\0x", 2), true, &error));
    EXPECT_EQ(error.code, SQLITE_CANTOPEN);

    // A file that is no database opens, and fails as soon as it is read.
    std::FILE* file = std::fopen((folder / "text").c_str(), "w");
    std::fputs("just some text, long enough to be more than a header would be...........", file);
    std::fclose(file);
    auto notADatabase = NGSQLiteConnector::initWithDatabase(folder / "text", &error);
    ASSERT_TRUE(notADatabase);
    EXPECT_FALSE(notADatabase->prepare("SELECT * FROM t", &error));
    EXPECT_EQ(error.code, SQLITE_NOTADB);
}

TEST(NGSQLiteConnectorTest, CloseClosesOnceAndKeepsTheLogTag) {
    auto connector = memoryDatabase();
    // Taken while open, because the tag holds the connection handle's address and must read the
    // same once that handle is gone. The doubled colon in the shape is the separator followed by
    // the name ":memory:".
    const std::string tag = connector->logUUID();
    EXPECT_TRUE(hasShape(tag, "<NGSQLiteConnector:0x{hex}:0x{hex}::memory:>")) << tag;
    EXPECT_EQ(tag.find("NGSQLiteConnector:" + address(connector.get()) + ":"), 1u);
    connector->close();
    EXPECT_FALSE(connector->isOpen());
    // A second close must do nothing, since the handle has already been given back.
    connector->close();
    EXPECT_EQ(connector->logUUID(), tag);
    // Nothing to run things on any more: clear errors, no crash.
    Error error;
    EXPECT_FALSE(connector->prepare("SELECT 1", &error));
    EXPECT_EQ(error.code, SQLITE_MISUSE);
    EXPECT_FALSE(connector->exec("SELECT 1", {}, &error));
    EXPECT_EQ(error.code, SQLITE_MISUSE);
}

TEST(NGSQLiteConnectorTest, ExecHandsEachRowToTheBlockUntilItStops) {
    auto connector = memoryDatabase();
    // One call runs both statements of the text. The rows mix types on purpose: the block gets
    // each value as text, and an SQL NULL as a null pointer, which collect has to test for.
    ASSERT_TRUE(
        connector->exec("CREATE TABLE t (a, b); INSERT INTO t VALUES (1, NULL), ('x', 2.5)", {}));
    std::vector<std::string> seen;
    auto collect = [&](int count, char** values, char** names) {
        for (int i = 0; i < count; ++i) {
            seen.push_back(std::string(names[i]) + "=" + (values[i] ? values[i] : "NULL"));
        }
        // Zero asks for the next row; anything else makes the engine stop with SQLITE_ABORT, as
        // the next call shows.
        return 0;
    };
    EXPECT_TRUE(connector->exec("SELECT a, b FROM t", collect));
    EXPECT_EQ(seen, (std::vector<std::string>{"a=1", "b=NULL", "a=x", "b=2.5"}));

    seen.clear();
    Error error;
    EXPECT_FALSE(connector->exec(
        "SELECT a, b FROM t",
        [&](int count, char** values, char** names) {
            collect(count, values, names);
            return 1;
        },
        &error));
    // Two entries are the two columns of the first row; the second row was not delivered.
    EXPECT_EQ(seen.size(), 2u);
    EXPECT_EQ(error.code, SQLITE_ABORT);
    EXPECT_FALSE(connector->exec("SELEKT", {}, &error));
    EXPECT_EQ(error.code, SQLITE_ERROR);
    // A block that throws does not unwind through the engine; its exception comes out here.
    EXPECT_THROW(connector->exec("SELECT a FROM t",
                                 [](int, char**, char**) -> int { throw std::runtime_error("x"); }),
                 std::runtime_error);
    // The connection still works after the exception has passed through exec.
    EXPECT_TRUE(connector->exec("SELECT 1", {}));
}

// The engine's setting always points at a live copy of the temporary directory: the last
// connector opened decides, and its copy outlives its close.
TEST(NGSQLiteConnectorTest, TemporaryDirectorySettingNeverPointsAtAReleasedCopy) {
    TempFolder folder;
    const char* saved = std::getenv("TMPDIR");
    // Copied at once, because the setenv calls below may overwrite or release the string getenv
    // returned. Afterwards the old pointer is only compared with null.
    const std::string original = saved != nullptr ? saved : "";
    const std::string first = folder / "first";
    const std::string second = folder / "second";
    std::filesystem::create_directories(first);
    std::filesystem::create_directories(second);

    ::setenv("TMPDIR", first.c_str(), 1);
    auto a = memoryDatabase();
    // Compares pointers, not text: the engine's setting, one for the whole process, must be the
    // very copy this connector reports.
    EXPECT_EQ(sqlite3_temp_directory, a->sqliteTmpDirectory());
    EXPECT_STREQ(sqlite3_temp_directory, first.c_str());
    ::setenv("TMPDIR", second.c_str(), 1);
    auto b = memoryDatabase();
    EXPECT_STREQ(sqlite3_temp_directory, second.c_str());
    b->close();
    b.reset();
    // Read after b's copy went (AddressSanitizer would see a released one).
    EXPECT_STREQ(sqlite3_temp_directory, second.c_str());
    // a's connection still makes temporary files through the setting.
    EXPECT_TRUE(
        a->exec("PRAGMA temp_store = FILE; CREATE TEMP TABLE t (x); "
                "INSERT INTO t SELECT randomblob(1000) FROM "
                "(WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c "
                "WHERE n < 5000) SELECT n FROM c)",
                {}));

    // No temporary directory at all: a contract violation naming what failed.
    ::setenv("TMPDIR", (folder / "missing").c_str(), 1);
    try {
        NGSQLiteConnector::initWithDatabase(":memory:", true);
        // Reached only if nothing was thrown; without it a missing assertion would pass unnoticed.
        ADD_FAILURE() << "no assertion";
    } catch (const NGSQLiteAssertion& assertion) {
        EXPECT_EQ(assertion.operation(), "-[NGSQLiteConnector _sqliteTmpDirectory]");
        EXPECT_EQ(assertion.file(), "Source/SQLITE/NGSQLiteConnector");
        EXPECT_EQ(assertion.description(), "Cannot get App temporary direcory!");
        EXPECT_EQ(assertion.object().rfind("<NGSQLiteConnector: 0x", 0), 0u);
    }
    // The failed open must leave the earlier setting in place.
    EXPECT_STREQ(sqlite3_temp_directory, second.c_str());
    if (saved != nullptr) {
        ::setenv("TMPDIR", original.c_str(), 1);
    } else {
        ::unsetenv("TMPDIR");
    }
}

TEST(NGSQLiteStatementTest, CollectsParameterNamesUpToTheFirstPlainQuestionMark) {
    auto connector = memoryDatabase();
    // Names are listed by parameter index. The repeated :a shares index 1 and appears once, and
    // "?2, ?1" comes out as ?1, ?2. A plain ? has no name and ends the list, so in "?, :a" the
    // name at index 2 is not reached.
    const struct {
        const char* sql;
        std::vector<std::string> names;
    } cases[] = {
        {"SELECT :a, @b, $c, :a", {":a", "@b", "$c"}},
        {"SELECT ?", {}},
        {"SELECT ?, :a", {}},
        {"SELECT :a, ?", {":a"}},
        {"SELECT ?2, ?1", {"?1", "?2"}},
        {"SELECT 1", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sql);
        auto statement = connector->prepare(c.sql);
        ASSERT_TRUE(statement);
        EXPECT_EQ(statement->parameters(), c.names);
    }
    Error error;
    // The engine looks tables up while preparing, so the unknown name fails here and not at the
    // first fetch.
    EXPECT_FALSE(connector->prepare("SELECT * FROM nowhere", &error));
    EXPECT_EQ(error.code, SQLITE_ERROR);
}

TEST(NGSQLiteStatementTest, BindsEachKindOfValueByItsStoredType) {
    auto connector = memoryDatabase();
    // Unsigned values are bound by their bits. The 32-bit 3000000000 comes back as 3000000000 -
    // 4294967296 = -1294967296, and the largest 64-bit value as -1, whereas the 16-bit 65535 fits
    // and stays positive. Empty data must stay a blob: the engine turns a null blob pointer into
    // NULL. The float 0.25 is exact in binary, so it equals the double.
    const struct {
        NGSQLiteValue value;
        NGSQLiteValue fetched;
        const char* type;
    } cases[] = {
        {"text", "text", "text"},
        {std::string("nul\0inside", 10), std::string("nul\0inside", 10), "text"},
        {NGSQLiteNumber(std::uint32_t{3000000000u}), NGSQLiteNumber(std::int64_t{-1294967296}),
         "integer"},
        {NGSQLiteNumber(std::int64_t{3000000000}), NGSQLiteNumber(std::int64_t{3000000000}),
         "integer"},
        {NGSQLiteNumber(std::uint64_t{18446744073709551615u}), NGSQLiteNumber(std::int64_t{-1}),
         "integer"},
        {NGSQLiteNumber(true), NGSQLiteNumber(std::int64_t{1}), "integer"},
        {NGSQLiteNumber(std::int8_t{-3}), NGSQLiteNumber(std::int64_t{-3}), "integer"},
        {NGSQLiteNumber(std::uint16_t{65535}), NGSQLiteNumber(std::int64_t{65535}), "integer"},
        {NGSQLiteNumber(1.5), NGSQLiteNumber(1.5), "real"},
        {NGSQLiteNumber(0.25f), NGSQLiteNumber(0.25), "real"},
        {plist::Data{{1, 2, 3}}, plist::Data{{1, 2, 3}}, "blob"},
        {plist::Data{}, plist::Data{}, "blob"},
        {NGSQLiteNull{}, NGSQLiteNull{}, "null"},
    };
    // Both columns use the one parameter ?1. typeof reports the type the engine stored, which the
    // fetched value alone would not prove.
    auto statement = connector->prepare("SELECT ?1 AS v, typeof(?1) AS t");
    ASSERT_TRUE(statement);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.description());
        // Starts with an old error, to show that success clears the slot and does not merely leave
        // it alone.
        Error error{"stale", 1, {}};
        ASSERT_TRUE(statement->bind({c.value}, &error));
        EXPECT_EQ(error, Error{});  // cleared on success
        const NGSQLiteRow row = onlyRow(*statement);
        EXPECT_EQ(row.at("v"), c.fetched);
        EXPECT_EQ(row.at("t"), NGSQLiteValue(c.type));
        statement->unbind();
    }
}

TEST(NGSQLiteStatementTest, BindingStopsAtTheFirstValueItCannotBind) {
    auto connector = memoryDatabase();
    auto statement = connector->prepare("SELECT ?, ?, ?");
    ASSERT_TRUE(statement);
    Error error;
    // A date is a kind that cannot be bound. The number before it stays bound, and the text after
    // it is not tried.
    EXPECT_FALSE(statement->bind({NGSQLiteNumber(1), plist::Date{0}, "later"}, &error));
    EXPECT_EQ(error.code, 4);
    // Rows are keyed by column name, so the three columns collapse into one entry. It is null
    // because the third parameter was left unbound.
    EXPECT_EQ((onlyRow(*statement)),
              (NGSQLiteRow{{"?", NGSQLiteNull{}}}));  // three columns named "?": the last wins
    // The same failure with distinct column names, so that each position can be seen: 1, null,
    // null.
    auto columns = connector->prepare("SELECT ? AS a, ? AS b, ? AS c");
    EXPECT_FALSE(columns->bind({NGSQLiteNumber(1), plist::Date{0}, "later"}, &error));
    EXPECT_EQ(onlyRow(*columns), (NGSQLiteRow{{"a", NGSQLiteNumber(std::int64_t{1})},
                                              {"b", NGSQLiteNull{}},
                                              {"c", NGSQLiteNull{}}}));
    // The fourth value has no parameter to go to, and the engine rejects index 4 as out of range.
    EXPECT_FALSE(columns->bind({"a", "b", "c", "one too many"}, &error));
    EXPECT_EQ(error.code, SQLITE_RANGE);
}

TEST(NGSQLiteStatementTest, BindsByNameAndAssertsOnANameItLacks) {
    auto connector = memoryDatabase();
    auto statement = connector->prepare("SELECT :a AS a, $c AS c, @b AS b");
    ASSERT_TRUE(statement);
    Error error;
    // Keys carry their prefix character, as in the statement. @b is given no value and reads as
    // NULL.
    ASSERT_TRUE(statement->bindDictionary({{":a", NGSQLiteNumber(7)}, {"$c", "x"}}, &error));
    EXPECT_EQ(
        onlyRow(*statement),
        (NGSQLiteRow{{"a", NGSQLiteNumber(std::int64_t{7})}, {"b", NGSQLiteNull{}}, {"c", "x"}}));
    // A value that cannot be bound is an ordinary error, unlike an unknown name, which throws.
    EXPECT_FALSE(statement->bindDictionary({{"@b", plist::Date{0}}}, &error));
    EXPECT_EQ(error.code, 4);

    // The plain ? has no name, so the parameter list is empty and no key can match.
    auto plain = connector->prepare("SELECT ?");
    try {
        plain->bindDictionary({{":a", NGSQLiteNumber(1)}});
        ADD_FAILURE() << "no assertion";
    } catch (const NGSQLiteAssertion& assertion) {
        EXPECT_EQ(assertion.operation(), "-[NGSQLiteStatement bindDictionary:error:]");
        EXPECT_EQ(assertion.object(), "<NGSQLiteStatement: " + address(plain.get()) + ">");
        EXPECT_EQ(assertion.file(), "Source/SQLITE/NGSQLiteStatement");
        EXPECT_EQ(assertion.description(), "Invalid parameter :a");
        EXPECT_NE(std::string(assertion.what()).find("Invalid parameter :a"), std::string::npos);
    }
}

TEST(NGSQLiteStatementTest, FetchesEveryColumnTypeAsItsValue) {
    auto connector = memoryDatabase();
    // Two columns test how text is read. The bytes C3 28 are not valid UTF-8, since C3 needs a
    // continuation byte after it and 28 is none; joining them to an empty string makes them text.
    // The cast of 61 00 gives a two-byte text ending in NUL, which is kept only if the length
    // comes from the engine and not from the terminator.
    auto statement = connector->prepare(
        "SELECT 9223372036854775807 AS i, 2.5 AS f, 'täxt' AS t, x'00ff10' AS b, NULL AS n, "
        "x'c328' || '' AS bad, CAST(x'6100' AS TEXT) AS nul, 1 AS same, 2 AS same");
    ASSERT_TRUE(statement);
    const NGSQLiteRow row = onlyRow(*statement);
    // Nine columns give eight entries: the two named "same" share a key and the later value, 2,
    // stays.
    EXPECT_EQ(row, (NGSQLiteRow{
                       {"i", NGSQLiteNumber(std::int64_t{9223372036854775807})},
                       {"f", NGSQLiteNumber(2.5)},
                       {"t", "täxt"},
                       {"b", plist::Data{{0x00, 0xff, 0x10}}},
                       {"n", NGSQLiteNull{}},
                       {"bad", NGSQLiteNull{}},  // not UTF-8: no string to give
                       {"nul", std::string("a\0", 2)},
                       {"same", NGSQLiteNumber(std::int64_t{2})},
                   }));
}

TEST(NGSQLiteStatementTest, FetchingAllRowsStopsWhenTheBlockSaysAndResetsAlways) {
    auto connector = memoryDatabase();
    ASSERT_TRUE(connector->exec("CREATE TABLE t (x); INSERT INTO t VALUES (1), (2), (3)", {}));
    auto statement = connector->prepare("SELECT x FROM t ORDER BY x");
    std::vector<NGSQLiteValue> seen;
    statement->fetchRowsUsingBlock([&](const NGSQLiteRow* row, const Error* error) {
        EXPECT_EQ(error, nullptr);
        // The row pointer is used without a check because no step of this query fails; on a
        // failure the block gets a null row and an error instead.
        seen.push_back(row->at("x"));
        // True asks for the next row and false ends the fetch, the reverse of the exec block's 0
        // and 1.
        return true;
    });
    EXPECT_EQ(seen.size(), 3u);
    seen.clear();
    statement->fetchRowsUsingBlock([&](const NGSQLiteRow* row, const Error*) {
        seen.push_back(row->at("x"));
        return false;
    });
    EXPECT_EQ(seen, std::vector<NGSQLiteValue>{NGSQLiteNumber(std::int64_t{1})});
    // Reset after the early stop: the next fetch starts at the first row again.
    EXPECT_EQ(statement->fetchRowRaiseErro()->at("x"), NGSQLiteNumber(std::int64_t{1}));
    statement->reset();

    // An empty result makes no call at all, so a caller gets no sign of the end through the block.
    auto none = connector->prepare("SELECT x FROM t WHERE x > 5");
    int calls = 0;
    none->fetchRowsUsingBlock([&](const NGSQLiteRow*, const Error*) {
        ++calls;
        return true;
    });
    EXPECT_EQ(calls, 0);
}

// A failing step hands the block the error once, after the rows before it, and ends.
TEST(NGSQLiteStatementTest, AFailingStepEndsTheFetchWithItsError) {
    KEXT_NEEDS_SYSTEM_LOG();
    auto connector = memoryDatabase();
    ASSERT_TRUE(connector->exec("CREATE TABLE t (x); INSERT INTO t VALUES (1), (2), (3)", {}));
    // The absolute value of the smallest 64-bit integer does not fit, so the engine fails on the
    // row where x is 2, after delivering the first. The third row is not reached although the
    // block asks for more.
    auto statement = connector->prepare(
        "SELECT CASE WHEN x = 2 THEN abs(-9223372036854775808) ELSE x END AS v FROM t");
    std::vector<std::string> calls;
    statement->fetchRowsUsingBlock([&](const NGSQLiteRow* row, const Error* error) {
        calls.push_back(row != nullptr ? row->at("v").description() : errorDescription(*error));
        return true;
    });
    // The text is the engine's general one for code 1, not a message about the overflow.
    const std::string failure = "Error Domain=NGSQLiteErrorDomain Code=1 \"SQL logic error\"";
    EXPECT_EQ(calls, (std::vector<std::string>{"1", failure}));

    // A statement text without a statement: every step is a misuse.
    auto empty = connector->prepare("  ");
    ASSERT_TRUE(empty);
    Error error;
    EXPECT_FALSE(empty->fetchRowRaiseErro(&error));
    EXPECT_EQ(error.code, SQLITE_MISUSE);
    empty->unbind();

    const std::string tag = statementTag(*statement);
    const std::string sql =
        "SELECT CASE WHEN x = 2 THEN abs(-9223372036854775808) ELSE x END AS v FROM t";
    const auto lines = ownLogLines();
    std::vector<std::string> statementLines;
    for (const auto& line : lines) {
        // Trace and profile lines also reach this log, so the statement's own lines are picked out
        // by their prefix.
        if (line.rfind("<NGSQLiteStatement:", 0) == 0) {
            statementLines.push_back(line);
        }
    }
    // Each step logs its query, hence two equal lines: one for the row delivered, one for the step
    // that failed. Resetting after a failed step returns that step's error again, which gives the
    // third line.
    EXPECT_EQ(statementLines,
              (std::vector<std::string>{
                  tag + ": executing query " + sql,
                  tag + ": executing query " + sql,
                  tag + ": reset error (" + failure + ")",
                  statementTag(*empty) + ": executing query (null)",
                  statementTag(*empty) +
                      ": Error Domain=NGSQLiteErrorDomain Code=21 \"bad parameter or other API "
                      "misuse\"",
              }));
}

// Every line one bound query writes, in order, as the system log received them.
TEST(NGSQLiteStatementTest, LogsBindingFetchingTraceAndProfileLines) {
    KEXT_NEEDS_SYSTEM_LOG();
    TempFolder folder;
    {
        // The inner scope closes the fixture's connection before the one under test opens the
        // file.
        PolicyDatabase fixture(folder / "KextPolicy");
        fixture.add("K2W9Q4R7M5", "com.example.kext", 1);
    }
    auto connector = NGSQLiteConnector::initWithDatabase(folder / "KextPolicy");
    ASSERT_TRUE(connector);
    const std::string sql = "SELECT bundle_id FROM kext_policy WHERE team_id=? AND ? = ?";
    auto statement = connector->prepare(sql);
    ASSERT_TRUE(statement);
    ASSERT_TRUE(statement->bind({"K2W9Q4R7M5", NGSQLiteNumber(2), NGSQLiteNumber(2)}));
    // An empty list clears nothing: the values bound above are still in place, as the trace line
    // below proves by showing them.
    ASSERT_TRUE(statement->bind({}));  // nothing to bind: logs " )"
    ASSERT_TRUE(
        statement->bindDictionary({}));  // the dictionary form logs its empty list the same way
    statement->fetchRowsUsingBlock([](const NGSQLiteRow*, const Error*) { return true; });
    // Binding again is possible without a reset here because fetching with a block has already
    // reset the statement.
    ASSERT_TRUE(
        statement->bind({plist::Data{{0, 1, 2, 3, 4}}, NGSQLiteNull{}, NGSQLiteNumber(0.5)}));
    statement->reset();

    const std::string uuid = connector->logUUID();
    EXPECT_EQ(uuid, "<NGSQLiteConnector:" + address(connector.get()) + ":" +
                        address(statement->dbhandle()) + ":KextPolicy>");
    const std::string tag = statementTag(*statement);
    const auto lines = ownLogLines();
    // Three bindings, the first step with its trace, the second step that finds the end with its
    // profile, and the last binding make eight. The test stops on another count, since the indexes
    // below rely on it.
    ASSERT_EQ(lines.size(), 8u) << testing::PrintToString(lines);
    EXPECT_EQ(lines[0], tag + " binding " + sql + " ( K2W9Q4R7M5, 2, 2 )");
    EXPECT_EQ(lines[1], tag + " binding " + sql + "  )");
    EXPECT_EQ(lines[2], tag + " binding " + sql + "  )");
    EXPECT_EQ(lines[3], tag + ": executing query " + sql);
    // The engine's trace shows the statement with its bound values in place.
    EXPECT_EQ(lines[4],
              "SQLite Trace:\n" + uuid +
                  ": SELECT bundle_id FROM kext_policy WHERE team_id='K2W9Q4R7M5' AND 2 = 2");
    EXPECT_EQ(lines[5], tag + ": executing query " + sql);
    // The time taken varies, so its digits are matched by shape. The profile line keeps the
    // question marks, unlike the trace.
    EXPECT_TRUE(hasShape(lines[6], "SQLIte Profile:\n" + uuid + ": " + sql + " ({digits} ms)"))
        << lines[6];
    // Data is written as hexadecimal in groups of four bytes, so five bytes become 00010203 and
    // 04.
    EXPECT_EQ(lines[7], tag + " binding " + sql + " ( <00010203 04>, <null>, 0.5 )");

    // Both kinds of line go at error priority; only failures go at debug priority.
    for (const auto& entry : SandboxLog::readSystemLog()) {
        EXPECT_EQ(entry.priority, LOG_USER | LOG_ERR) << entry.message;
    }
}

}  // namespace
