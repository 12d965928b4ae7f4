/*
 * Checks the journal entry that tells how an install or uninstall went: storing it, refusing what
 * is not one, and putting it into words. Reading has three outcomes, an entry, no entry, or an
 * error, while write and clear return an error or nullopt for success. The tests build their
 * dictionaries from entry(), and those that touch the disk keep the journal in a TempDir.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "TempDir.h"
#include "install/DTErrorValue.h"
#include "install/DTInstallJournal.h"

namespace {

namespace fs = std::filesystem;
using Journal = DTInstallJournal;

// Holds only what the entries built from it share. Tests add row, path or error with emplace,
// which would leave a key already set here unchanged.
plist::Dictionary entry(std::string_view state) {
    return {{std::string(Journal::kOperationKey), "install"},
            {std::string(Journal::kBundlePathKey), "/Applications/Zentu.app"},
            {std::string(Journal::kBundleVersionKey), "2.1"},
            {std::string(Journal::kStateKey), plist::Value(state)}};
}

// Written, read back exactly, rewritten, cleared (twice: nothing there is no error).
TEST(DTInstallJournalTest, AnEntryRoundTripsAndIsCleared) {
    TempDir temp;
    const Journal journal(temp.path());
    // Two layers are checked: value() requires that the read succeeded, and the nullopt inside it
    // means that there is no entry yet.
    EXPECT_EQ(journal.read().value(), std::nullopt);
    ASSERT_EQ(journal.write(entry(Journal::kStateRunning)), std::nullopt);
    // Only the write bits of group and others matter here: 0644 would pass, 0664 would leave
    // group_write set and fail.
    EXPECT_EQ(fs::status(journal.path()).permissions() &
                  (fs::perms::group_write | fs::perms::others_write),
              fs::perms::none);
    EXPECT_EQ(journal.read().value(), entry(Journal::kStateRunning));
    ASSERT_EQ(journal.write(entry(Journal::kStateStopped)), std::nullopt);
    EXPECT_EQ(journal.read().value(), entry(Journal::kStateStopped));
    EXPECT_EQ(journal.clear(), std::nullopt);
    EXPECT_FALSE(fs::exists(journal.path()));
    EXPECT_EQ(journal.clear(), std::nullopt);
    EXPECT_EQ(journal.read().value(), std::nullopt);
    // A missing folder makes write return an error.
    EXPECT_TRUE(Journal(temp / "missing").write(entry(Journal::kStateRunning)).has_value());
}

// What cannot be taken for an entry is an error, and is kept aside under a name of its own,
// never dropped.
TEST(DTInstallJournalTest, AnUnreadableJournalIsAnErrorAndIsKeptAside) {
    // The three fail at different depths: no property list at all, a valid one whose root is an
    // array, and a dictionary whose operation is "format" and which has no state.
    const char* const contents[] = {
        "not a property list",
        "<?xml version=\"1.0\"?><plist version=\"1.0\"><array/></plist>",
        "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>operation</key>"
        "<string>format</string></dict></plist>",
    };
    for (const char* text : contents) {
        SCOPED_TRACE(text);
        TempDir temp;
        const Journal journal(temp.path());
        writeText(journal.path(), text);
        EXPECT_FALSE(journal.read().has_value());
        const auto first = journal.keepAside();
        ASSERT_TRUE(first.has_value());
        EXPECT_TRUE(first->starts_with(journal.path() + ".unreadable-")) << *first;
        EXPECT_EQ(readText(*first), text);
        // Once set aside, the journal's own path is free again, so reading finds no entry rather
        // than an error.
        EXPECT_EQ(journal.read().value(), std::nullopt);
        // The same text is set aside twice, so a name derived from the contents alone would
        // collide; the second must get another name and leave the first file intact.
        writeText(journal.path(), text);
        const auto second = journal.keepAside();
        ASSERT_TRUE(second.has_value());
        EXPECT_NE(*second, *first);
        EXPECT_EQ(readText(*first), text);
    }
}

TEST(DTInstallJournalTest, DescriptionsSayWhatRanAndHowItEnded) {
    plist::Dictionary stopped = entry(Journal::kStateStopped);
    stopped.emplace(Journal::kRowKey, std::int64_t{14});
    stopped.emplace(Journal::kRowPathKey, "/Library/Application Support/Zentu/bases");
    plist::Dictionary failed = entry(Journal::kStateFailed);
    failed.emplace(Journal::kRowKey, std::int64_t{3});
    failed.emplace(Journal::kErrorKey, errorValue(Error::posix(EROFS, "/Library")));
    // The state selects the ending, and optional keys add their part only when present: row 14 has
    // a path in brackets, row 3 has none, and the uninstall entry without bundle keys loses the
    // whole "from ... (version ...)" part. The failed case also shows that an error survives being
    // stored as a property list value, since its text must equal that of the error put in.
    const struct {
        plist::Dictionary entry;
        std::string text;
    } cases[] = {
        {entry(Journal::kStateRunning),
         "install from /Applications/Zentu.app (version 2.1) did not end (the service ended "
         "during it)"},
        {stopped,
         "install from /Applications/Zentu.app (version 2.1) stopped before row 14 "
         "(/Library/Application Support/Zentu/bases)"},
        {failed, "install from /Applications/Zentu.app (version 2.1) failed in row 3: " +
                     Error::posix(EROFS, "/Library").describe()},
        {{{std::string(Journal::kStateKey), plist::Value(Journal::kStateUnreadable)},
          {std::string(Journal::kKeptAtKey), "/var/lib/x.unreadable-1"}},
         "a journal that cannot be read, kept as /var/lib/x.unreadable-1"},
        {{{std::string(Journal::kOperationKey), "uninstall"},
          {std::string(Journal::kStateKey), plist::Value(Journal::kStateRunning)}},
         "uninstall did not end (the service ended during it)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Journal::describe(c.entry), c.text);
    }
}

}  // namespace
