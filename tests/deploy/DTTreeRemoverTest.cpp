/*
 * Runs the remover on real temporary trees, addressed by an open descriptor of a folder and, for a
 * single entry, its name. Each test builds a tree, opens the folder, calls the remover and then
 * reads the file system to see what went and what stayed. A result that tests false means success,
 * while a true one carries an error code.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "TempDir.h"
#include "deploy/DTTreeRemover.h"
#include "platform/UniqueFd.h"

namespace {

namespace fs = std::filesystem;

UniqueFd openFolder(const std::string& path) {
    return UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

TEST(DTTreeRemoverTest, RemovesLinksThemselvesAndLeavesWhatTheyPointAt) {
    TempDir temp;
    writeText(temp / "outside/kept.txt", "kept");
    writeText(temp / "tree/a/b/file", "x");
    fs::create_directory_symlink(temp / "outside", temp / "tree/a/to-folder");
    fs::create_symlink(temp / "outside/kept.txt", temp / "tree/a/b/to-file");
    fs::create_symlink("missing", temp / "tree/dangling");
    const UniqueFd top = openFolder(temp.path());

    EXPECT_FALSE(DTTreeRemover::removeEntry(top.get(), "tree", temp / "tree"));
    // symlink_status does not follow links, so even a dangling link left under this name would
    // count as still there.
    EXPECT_FALSE(fs::exists(fs::symlink_status(temp / "tree")));
    EXPECT_EQ(readText(temp / "outside/kept.txt"), "kept");
    // Nothing there is nothing to do; a name that is not one entry is refused.
    EXPECT_FALSE(DTTreeRemover::removeEntry(top.get(), "tree", temp / "tree"));
    EXPECT_TRUE(DTTreeRemover::removeEntry(top.get(), "outside/kept.txt", "x"));
    EXPECT_TRUE(DTTreeRemover::removeEntry(top.get(), "..", "x"));
}

TEST(DTTreeRemoverTest, ContentsGoAndTheFolderStays) {
    TempDir temp;
    writeText(temp / "folder/a/b", "x");
    writeText(temp / "folder/c", "x");
    const UniqueFd folder = openFolder(temp / "folder");
    EXPECT_FALSE(DTTreeRemover::removeContents(folder.get(), temp / "folder"));
    EXPECT_TRUE(fs::is_directory(temp / "folder"));
    EXPECT_TRUE(fs::is_empty(temp / "folder"));
}

TEST(DTTreeRemoverTest, TreeDeeperThanTheDescriptorLimitIsRemovedWhole) {
    TempDir temp;
    // Far above the 64 descriptors the child is allowed below, so holding one open per level would
    // fail after about a tenth of the way down.
    constexpr int kLevels = 600;
    {
        UniqueFd folder = openFolder(temp.path());
        for (int level = 0; level < kLevels; ++level) {
            ASSERT_EQ(::mkdirat(folder.get(), "d", 0755), 0);
            UniqueFd next(::openat(folder.get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            ASSERT_TRUE(next);
            folder = std::move(next);
        }
        ASSERT_EQ(::mkdirat(folder.get(), "last", 0755), 0);
    }
    // A removal that held a descriptor per level would run out long before the bottom.
    const pid_t child = ::fork();
    if (child == 0) {
        // The limit applies to a whole process, so it is lowered in a forked child and the test
        // runner keeps its own. The child leaves through _exit, which skips the destructor of temp
        // and leaves the tree for the parent to check.
        const rlimit few{64, 64};
        ::setrlimit(RLIMIT_NOFILE, &few);
        const UniqueFd top = openFolder(temp.path());
        const auto failure = DTTreeRemover::removeEntry(top.get(), "d", temp / "d");
        ::_exit(failure ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // WIFEXITED comes first because the exit code means nothing for a child that a signal ended.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_FALSE(fs::exists(temp / "d"));
}

TEST(DTTreeRemoverTest, AnotherMountIsNeverEnteredAndTheRestStillGoes) {
    TempDir temp;
    writeText(temp / "tree/before", "x");
    writeText(temp / "tree/z-after", "x");
    fs::create_directories(temp / "tree/mnt");
    // Mounting needs privileges that an ordinary test run may lack, so a refusal skips the test.
    if (::mount("tmpfs", (temp / "tree/mnt").c_str(), "tmpfs", 0, "size=1m") != 0) {
        GTEST_SKIP() << "no tmpfs mount here: " << std::strerror(errno);
    }
    writeText(temp / "tree/mnt/mounted", "kept");
    const UniqueFd top = openFolder(temp.path());
    const auto failure = DTTreeRemover::removeEntry(top.get(), "tree", temp / "tree");
    EXPECT_EQ(readText(temp / "tree/mnt/mounted"), "kept");
    EXPECT_FALSE(fs::exists(temp / "tree/before"));
    EXPECT_FALSE(fs::exists(temp / "tree/z-after"));
    ASSERT_TRUE(failure);
    // The mount point cannot be deleted while something is mounted on it, so the run reports EBUSY
    // although the siblings are gone.
    EXPECT_EQ(failure->code, EBUSY);
    ::umount2((temp / "tree/mnt").c_str(), MNT_DETACH);
}

}  // namespace
