#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "TempDir.h"
#include "files/DTRoomCheck.h"

namespace {

namespace fs = std::filesystem;

// A file that claims size bytes and takes no room: its copy writes them all.
void writeSparse(const std::string& path, off_t size) {
    fs::create_directories(fs::path(path).parent_path());
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
}

TEST(DTRoomCheckTest, ATreeNeedsWholeBlocksAndAnInodePerObject) {
    TempDir temp;
    writeText(temp / "tree/a", "1");
    writeText(temp / "tree/sub/b", std::string(5000, 'b'));
    fs::create_symlink("short", temp / "tree/near");
    fs::create_symlink(std::string(100, 'x'), temp / "tree/far");
    const DTRoomCheck::Need need = DTRoomCheck::needOf(temp / "tree", 4096);
    // tree, sub (a block each), a (one block), b (two), near (in its inode), far (one).
    EXPECT_EQ(need.inodes, 6u);
    EXPECT_EQ(need.bytes, 6u * 4096);
    EXPECT_EQ(DTRoomCheck::needOf(temp / "missing", 4096).inodes, 0u);
}

// Whatever the disk holds, a copy of the sparse 8 TiB file does not fit on it; the cases
// differ in what the run does before and around that copy.
TEST(DTRoomCheckTest, CopiesAreChargedInTheRunsOrderAndTheOneThatDoesNotFitIsNamed) {
    TempDir temp;
    writeText(temp / "small/file", "small");
    writeSparse(temp / "huge/file", off_t{1} << 43);
    writeText(temp / "there/old", "old");
    using Step = DTRoomCheck::Step;
    struct Case {
        const char* what;
        std::vector<Step> steps;
        std::string refused;  // the path named, or empty
    };
    const Case cases[] = {
        {"nothing to copy", {}, ""},
        {"room enough", {Step::copy(temp / "small", temp / "dst/small")}, ""},
        {"a source that is missing counts nothing",
         {Step::copy(temp / "missing", temp / "dst/missing")},
         ""},
        // The destination folder does not exist yet: its nearest existing folder tells the
        // file system.
        {"too much, named by the copy that does not fit, not the first on that file system",
         {Step::copy(temp / "small", temp / "new/folder/small"),
          Step::copy(temp / "huge", temp / "dst/huge")},
         temp / "dst/huge"},
        {"a copy onto something there needs nothing: it fails without writing",
         {Step::copy(temp / "huge", temp / "there")},
         ""},
        {"deleted first, the copy onto it is charged",
         {Step::remove(temp / "there"), Step::copy(temp / "huge", temp / "there")},
         temp / "there"},
        {"a delete of something inside what is deleted already changes nothing",
         {Step::remove(temp / "there/old"), Step::remove(temp / "there"),
          Step::copy(temp / "huge", temp / "there/")},
         temp / "there"},
        {"what a copy made is not in the way of a later copy below it",
         {Step::copy(temp / "small", temp / "dst"), Step::copy(temp / "huge", temp / "dst/huge")},
         temp / "dst/huge"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto error = DTRoomCheck::check(c.steps);
        if (c.refused.empty()) {
            EXPECT_EQ(error, std::nullopt) << error->describe();
            continue;
        }
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->domain, NSPOSIXErrorDomain);
        EXPECT_EQ(error->code, ENOSPC);
        EXPECT_EQ(error->filePath(), c.refused);
        const auto* missing =
            plist::find<std::int64_t>(error->userInfo, DTRoomCheckMissingBytesKey);
        ASSERT_NE(missing, nullptr);
        EXPECT_GT(*missing, std::int64_t{1} << 40);
        const auto* words = plist::find<std::string>(error->userInfo, "NSLocalizedDescription");
        ASSERT_NE(words, nullptr);
        EXPECT_TRUE(words->starts_with("No space left on device (")) << *words;
        EXPECT_NE(words->find(" GiB more needed)"), std::string::npos) << *words;
    }
}

}  // namespace
