/*
 * Runs DTTreeRemover on real trees in temporary folders, through open folder descriptors:
 * removeEntry takes a parent and one name, removeContents the folder to empty. Both return a value
 * that is false on success and otherwise carries an errno code, so EXPECT_FALSE here means the
 * removal worked. The depth test runs in a child process because it lowers a process-wide limit.
 * The mount test skips itself where tmpfs cannot be mounted.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "TempDir.h"
#include "files/DTTreeRemover.h"
#include "platform/base/UniqueFd.h"
#include "sandbox/SandboxProcess.h"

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
    // The target never exists, so a removal that followed links would find nothing here and leave
    // the link behind.
    fs::create_symlink("missing", temp / "tree/dangling");
    const UniqueFd top = openFolder(temp.path());

    EXPECT_FALSE(DTTreeRemover::removeEntry(top.get(), "tree", temp / "tree"));
    // symlink_status does not follow links, so even a dangling link left under this name would
    // count as existing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(temp / "tree")));
    EXPECT_EQ(readText(temp / "outside/kept.txt"), "kept");
    // Nothing there is nothing to do; a name that is not one entry is refused.
    EXPECT_FALSE(DTTreeRemover::removeEntry(top.get(), "tree", temp / "tree"));
    // The file does exist, as the read above shows, so the error comes from the slash in the name;
    // a missing entry would give success.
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

// Folders nested levels deep in the folder open at top, the deepest holding "last".
bool makeDeepTree(int top, int levels) {
    // A duplicate, so that the loop can close its current folder while the caller's descriptor
    // stays open.
    UniqueFd folder(::fcntl(top, F_DUPFD_CLOEXEC, 0));
    for (int level = 0; level < levels; ++level) {
        UniqueFd next;
        // Fails if "d" already exists, so top must hold none when this is called.
        if (::mkdirat(folder.get(), "d", 0755) == 0) {
            next.reset(::openat(folder.get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        }
        if (!next) {
            return false;
        }
        // The move closes the parent, so the loop holds two descriptors at most and 600 levels fit
        // under a limit of 64.
        folder = std::move(next);
    }
    return ::mkdirat(folder.get(), "last", 0755) == 0;
}

TEST(DTTreeRemoverTest, TreesDeeperThanTheDescriptorLimitAreRemovedWhole) {
    TempDir temp;
    fs::create_directory(temp / "top");
    // A removal that held a descriptor per level would run out long before the bottom.
    SandboxProcess::Options options;
    options.capture = SandboxProcess::Capture::Inherit;
    const auto child = SandboxProcess::runFunction(
        [&] {
            // Both soft and hard limit, which an unprivileged process could not raise again.
            const rlimit few{64, 64};
            ::setrlimit(RLIMIT_NOFILE, &few);
            const UniqueFd top = openFolder(temp / "top");
            if (!makeDeepTree(top.get(), 600) ||
                DTTreeRemover::removeContents(top.get(), temp / "top") ||
                !fs::is_empty(temp / "top")) {
                ::_exit(1);
            }
            // Building a second "d" works only because the first removal emptied top.
            if (!makeDeepTree(top.get(), 600) ||
                DTTreeRemover::removeEntry(top.get(), "d", temp / "top/d") ||
                !fs::is_empty(temp / "top")) {
                ::_exit(2);
            }
            ::_exit(0);
            // Not reached, as _exit does not return; it gives the lambda its int return type.
            return 0;
        },
        options);
    EXPECT_EQ(child.status, 0) << "1: emptying failed, 2: removing failed";
}

TEST(DTTreeRemoverTest, AnotherMountIsNeverEnteredAndTheRestStillGoes) {
    TempDir temp;
    writeText(temp / "tree/before", "x");
    writeText(temp / "tree/z-after", "x");
    fs::create_directories(temp / "tree/mnt");
    if (::mount("tmpfs", (temp / "tree/mnt").c_str(), "tmpfs", 0, "size=1m") != 0) {
        GTEST_SKIP() << "no tmpfs mount here: " << std::strerror(errno);
    }
    // Written after the mount, so the file lies on the tmpfs and not in the folder beneath it.
    writeText(temp / "tree/mnt/mounted", "kept");
    const UniqueFd top = openFolder(temp.path());
    const auto failure = DTTreeRemover::removeEntry(top.get(), "tree", temp / "tree");
    EXPECT_EQ(readText(temp / "tree/mnt/mounted"), "kept");
    EXPECT_FALSE(fs::exists(temp / "tree/before"));
    EXPECT_FALSE(fs::exists(temp / "tree/z-after"));
    ASSERT_TRUE(failure);
    // The code rmdir gives for a folder that is a mount point.
    EXPECT_EQ(failure->code, EBUSY);
    // Nor is one named itself.
    const UniqueFd tree = openFolder(temp / "tree");
    // The tree folder is still there to open because the mount point inside it could not be
    // removed.
    const auto refused = DTTreeRemover::removeEntry(tree.get(), "mnt", temp / "tree/mnt");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->code, EXDEV);
    EXPECT_EQ(readText(temp / "tree/mnt/mounted"), "kept");
    ::umount2((temp / "tree/mnt").c_str(), MNT_DETACH);
}

}  // namespace
