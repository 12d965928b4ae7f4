#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include "TempDir.h"
#include "files/DTCopyFolders.h"
#include "files/DTTemporaries.h"
#include "platform/plist/PlistFile.h"

namespace {

namespace fs = std::filesystem;

std::vector<std::string> onDisk(const std::string& state) {
    std::vector<std::string> folders;
    if (const auto value = plist::readFile(state + "/" + std::string(DTCopyFolders::kFileName))) {
        for (const auto& entry : *value->array()) {
            folders.push_back(*entry.string());
        }
    }
    return folders;
}

// A copy's folder is on disk before the copy goes on, once however many copies go there; a
// later start takes the list in, sweeps what died there and keeps only the folders a copy is
// still in.
TEST(DTCopyFoldersTest, FoldersAreListedBeforeTheCopyAndSweptAtTheNextStart) {
    TempDir temp;
    const std::string state = temp / "state";
    fs::create_directories(state);
    const std::string home = temp / "home/Applications";
    const std::string other = temp / "other";
    fs::create_directories(home);
    fs::create_directories(other);

    DTCopyFolders unopened;
    { const auto ignored = unopened.copyStarts(home); }
    EXPECT_TRUE(unopened.listed().empty());  // nothing is kept before open

    {
        DTCopyFolders earlier;
        earlier.open(state);
        const auto first = earlier.copyStarts(home);
        EXPECT_EQ(onDisk(state), std::vector<std::string>{home});
        const auto second = earlier.copyStarts(home);
        const auto relative = earlier.copyStarts("relative/folder");
        const auto third = earlier.copyStarts(other);
        EXPECT_EQ(onDisk(state), (std::vector<std::string>{home, other}));
        EXPECT_EQ(earlier.lastWriteError(), std::nullopt);
        // The daemon dies here: its copies' temporaries stay, unlocked.
    }
    writeText(home + "/" + DTTemporaries::makeName("Zentu.app") + "/Contents/Info.plist", "cut");
    writeText(other + "/" + DTTemporaries::makeName("Other.app"), "cut");
    writeText(other + "/Kept.app", "kept");

    DTCopyFolders later;
    later.open(state);
    EXPECT_EQ(later.listed(), (std::vector<std::string>{home, other}));
    const auto inHome = later.copyStarts(home);  // a copy of the new start, already at work
    EXPECT_EQ(later.sweepListed(), (std::vector<std::string>{home, other}));
    EXPECT_TRUE(fs::is_empty(home));
    EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(other), fs::directory_iterator()),
              std::vector<fs::path>{other + "/Kept.app"});
    EXPECT_EQ(later.listed(), std::vector<std::string>{home});
    EXPECT_EQ(onDisk(state), std::vector<std::string>{home});
}

// The list stays small: past the bound, folders no copy is in make room; when every place
// is taken by a copy at work, a further folder goes unlisted. An unwritable list is told.
TEST(DTCopyFoldersTest, TheListIsBoundedAndItsWriteFailuresAreKept) {
    TempDir temp;
    DTCopyFolders list;
    list.open(temp.path());
    std::vector<DTCopyFolders::InProgress> busy;
    for (std::size_t i = 0; i < DTCopyFolders::kMaxFolders; ++i) {
        const auto ended = list.copyStarts("/ended/" + std::to_string(i));
    }
    EXPECT_EQ(list.listed().size(), DTCopyFolders::kMaxFolders);
    for (std::size_t i = 0; i < DTCopyFolders::kMaxFolders; ++i) {
        busy.push_back(list.copyStarts("/busy/" + std::to_string(i)));
    }
    EXPECT_EQ(list.listed().size(), DTCopyFolders::kMaxFolders);
    const auto unlisted = list.copyStarts("/one/more");
    const auto listed = list.listed();
    EXPECT_EQ(std::count(listed.begin(), listed.end(), "/one/more"), 0);
    EXPECT_EQ(onDisk(temp.path()).size(), DTCopyFolders::kMaxFolders);

    DTCopyFolders broken;
    broken.open(temp / "no/such/folder");
    const auto copy = broken.copyStarts("/somewhere");
    ASSERT_TRUE(broken.lastWriteError().has_value());
    EXPECT_EQ(broken.lastWriteError()->code, ENOENT);
}

}  // namespace
