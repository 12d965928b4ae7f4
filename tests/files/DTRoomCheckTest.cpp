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

TEST(DTRoomCheckTest, CopiesToOneFileSystemAreAddedUpAndTheShortOneIsNamed) {
    TempDir temp;
    writeText(temp / "small/file", "small");
    // More than any disk here holds; the destination folder does not exist yet either, so
    // its nearest existing folder tells the file system.
    writeSparse(temp / "huge/file", off_t{1} << 43);
    struct Case {
        const char* what;
        std::vector<DTRoomCheck::Copy> copies;
        std::optional<Error> expected;
    };
    const Case cases[] = {
        {"nothing to copy", {}, std::nullopt},
        {"room enough", {{temp / "small", temp / "dst/small"}}, std::nullopt},
        {"a source that is missing counts nothing",
         {{temp / "missing", temp / "dst/missing"}},
         std::nullopt},
        {"too much, named by the first destination on that file system",
         {{temp / "small", temp / "new/folder/small"}, {temp / "huge", temp / "dst/huge"}},
         Error::posix(ENOSPC, temp / "new/folder/small")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(DTRoomCheck::check(c.copies), c.expected);
    }
}

}  // namespace
