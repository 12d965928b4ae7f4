#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "TempDir.h"
#include "install/DTApplicationPlacement.h"
#include "sandbox/SandboxProcess.h"

namespace {

namespace fs = std::filesystem;
using namespace DTApplicationPlacement;

const std::string kAwkwardNames[] = {
    "Zentu.app",     "with space.app",
    "quote\"d'.app", "semi;colon && echo hi.app",
    "new\nline.app", "-rf",
    "--help",        "$(touch pwned)`id`.app",
};

void makeApp(const std::string& path) {
    writeText(path + "/Contents/Info.plist", "info");
    writeText(path + "/Contents/MacOS/exe", "binary");
    ::chmod((path + "/Contents/MacOS/exe").c_str(), 0755);
    fs::create_symlink("MacOS/exe", path + "/Contents/link");
}

void expectApp(const std::string& path) {
    EXPECT_EQ(readText(path + "/Contents/Info.plist"), "info") << path;
    EXPECT_EQ(readText(path + "/Contents/MacOS/exe"), "binary") << path;
    struct stat st {};
    ASSERT_EQ(::stat((path + "/Contents/MacOS/exe").c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(fs::read_symlink(path + "/Contents/link"), "MacOS/exe");
}

TEST(DTApplicationPlacementTest, RemoveTreeNeverFollowsLinksOut) {
    TempDir dir;
    writeText(dir / "outside/keep", "keep");
    writeText(dir / "tree/a/b/c", "x");
    fs::create_symlink(dir / "outside", dir / "tree/a/linkdir");
    fs::create_symlink(dir / "outside/keep", dir / "tree/linkfile");
    fs::create_symlink(dir / "nowhere", dir / "tree/dangling");
    ::chmod((dir / "tree/a/b").c_str(), 0);  // root removes it anyway; others get an error
    Error error;
    const bool ok = removePath(dir / "tree", &error);
    if (::geteuid() == 0) {
        EXPECT_TRUE(ok) << error.describe();
        EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "tree")));
    }
    EXPECT_EQ(readText(dir / "outside/keep"), "keep");

    fs::create_symlink(dir / "outside", dir / "toplink");
    EXPECT_TRUE(removePath(dir / "toplink"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "toplink")));
    EXPECT_EQ(readText(dir / "outside/keep"), "keep");
}

TEST(DTApplicationPlacementTest, RemoveMissingAndAwkwardPaths) {
    TempDir dir;
    Error error;
    EXPECT_TRUE(removePath(dir / "missing", &error));
    EXPECT_TRUE(removePath(dir / "missing/deeper"));
    EXPECT_TRUE(removePath(""));
    writeText(dir / "pwned-guard", "");
    for (const auto& name : kAwkwardNames) {
        makeApp(dir / name);
        writeText(dir / (name + "-sibling"), "s");
        EXPECT_TRUE(removePath(dir / name)) << name;
        EXPECT_FALSE(fs::exists(dir / name)) << name;
        EXPECT_TRUE(fs::exists(dir / (name + "-sibling"))) << name;
    }
    EXPECT_FALSE(fs::exists("pwned"));
}

// Names that stand for the root or for a folder above the one they seem to end in. The root
// cases run in a child confined to a scratch root, so a regression empties only that.
TEST(DTApplicationPlacementTest, RemoveRefusesTheRootAndDotNames) {
    TempDir dir;
    writeText(dir / "root/keep", "keep");
    writeText(dir / "root/sub/inner", "inner");
    fs::create_symlink("/", dir / "root/link");
    for (const std::string& path :
         {dir / "root/sub/..", dir / "root/sub/../", dir / "root/sub/.", dir / "root/sub/./"}) {
        SCOPED_TRACE(path);
        Error error;
        EXPECT_FALSE(removePath(path, &error));
        EXPECT_EQ(error, Error::posix(EINVAL, path));
        EXPECT_EQ(readText(dir / "root/keep"), "keep");
        EXPECT_EQ(readText(dir / "root/sub/inner"), "inner");
    }
    if (::geteuid() != 0) {
        GTEST_SKIP() << "the root cases need chroot";
    }
    const char* const rootPaths[] = {"/", "///", "/link/", "/link//", "/sub/..", ".", ".."};
    SandboxProcess::Options options;
    options.capture = SandboxProcess::Capture::Inherit;
    const auto child = SandboxProcess::runFunction(
        [&] {
            if (::chroot((dir / "root").c_str()) != 0 || ::chdir("/") != 0) {
                ::_exit(100);
            }
            int status = 0;
            for (const char* path : rootPaths) {
                ++status;
                Error error;
                if (removePath(path, &error) || error != Error::posix(EINVAL, path)) {
                    ::_exit(status);
                }
            }
            ::_exit(0);
            return 0;
        },
        options);
    EXPECT_EQ(child.status, 0) << "the n-th root path was accepted (100: no chroot)";
    EXPECT_EQ(readText(dir / "root/keep"), "keep");
    EXPECT_EQ(readText(dir / "root/sub/inner"), "inner");
    EXPECT_TRUE(removePath(dir / "root/link"));  // the link itself is an ordinary entry
    EXPECT_TRUE(fs::exists(dir / "root/keep"));
}

TEST(DTApplicationPlacementTest, MoveOnOneVolume) {
    TempDir dir;
    fs::create_directories(dir / "Applications");
    fs::create_directories(dir / "Trash");
    for (const auto& name : kAwkwardNames) {
        makeApp(dir / ("Trash/" + name));
        // Into an existing folder, under the item's own name.
        EXPECT_TRUE(movePath(dir / ("Trash/" + name), dir / "Applications")) << name;
        expectApp(dir / ("Applications/" + name));
        EXPECT_FALSE(fs::exists(dir / ("Trash/" + name))) << name;
    }
    // To a new name.
    EXPECT_TRUE(movePath(dir / "Applications/Zentu.app", dir / "Renamed.app"));
    expectApp(dir / "Renamed.app");
    Error error;
    EXPECT_FALSE(movePath(dir / "Trash/missing.app", dir / "Applications", &error));
    EXPECT_EQ(error.code, ENOENT);
    EXPECT_EQ(error.filePath(), dir / "Trash/missing.app");
}

TEST(DTApplicationPlacementTest, MoveAcrossVolumesCopiesThenRemoves) {
    struct stat tmp {};
    struct stat shm {};
    if (::stat("/dev/shm", &shm) != 0 || ::stat(fs::temp_directory_path().c_str(), &tmp) != 0 ||
        tmp.st_dev == shm.st_dev) {
        GTEST_SKIP() << "needs /dev/shm on a volume of its own";
    }
    TempDir here;
    TempDir there("/dev/shm");
    for (const auto& name : {std::string("semi;colon \"q\".app"), std::string("-rf")}) {
        makeApp(here / name);
        EXPECT_TRUE(movePath(here / name, there.path())) << name;
        expectApp(there / name);
        EXPECT_FALSE(fs::exists(here / name));
    }
    // Onto an existing file: replaced, as the move command does.
    writeText(here / "file", "new");
    writeText(there / "file", "old");
    EXPECT_TRUE(movePath(here / "file", there / "file"));
    EXPECT_EQ(readText(there / "file"), "new");
    // Onto a non-empty folder of the same name inside the destination: refused, source kept.
    makeApp(here / "Busy.app");
    writeText(there / "Busy.app/other", "other");
    Error error;
    EXPECT_FALSE(movePath(here / "Busy.app", there.path(), &error));
    expectApp(here / "Busy.app");
    EXPECT_EQ(readText(there / "Busy.app/other"), "other");
    std::size_t leftovers = 0;
    for (const auto& entry : fs::directory_iterator(there.path())) {
        leftovers += entry.path().filename().string().starts_with(".") ? 1 : 0;
    }
    EXPECT_EQ(leftovers, 0u);
}

// A user swaps her Trash for a link to a root-only folder before root acts on a path in it:
// move (to this volume and to another) and remove are refused with ELOOP, nothing of root's
// moves or goes.
TEST(DTApplicationPlacementTest, LinksInAUsersFoldersAreNeverFollowed) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to give a folder to a user";
    }
    TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    writeText(dir / "etc/passwd", "root's");
    fs::create_directories(dir / "home");
    fs::create_directories(dir / "Applications");
    fs::create_directory_symlink(dir / "etc", dir / "home/.Trash");
    ASSERT_EQ(::chown((dir / "home").c_str(), 1000, 1000), 0);
    TempDir there("/dev/shm");
    const std::string source = dir / "home/.Trash/passwd";
    for (const std::string& destination : {dir / "Applications", there.path()}) {
        Error error;
        EXPECT_FALSE(movePath(source, destination, &error)) << destination;
        EXPECT_EQ(error, Error::posix(ELOOP, source)) << destination;
    }
    Error error;
    EXPECT_FALSE(removePath(source, &error));
    EXPECT_EQ(error, Error::posix(ELOOP, source));
    EXPECT_EQ(readText(dir / "etc/passwd"), "root's");
    EXPECT_TRUE(fs::is_empty(dir / "Applications"));
    // The destination is resolved the same way: a user's link there is refused as well.
    writeText(dir / "home/own.app", "hers");
    fs::create_directory_symlink(dir / "etc", dir / "home/into");
    EXPECT_FALSE(movePath(dir / "home/own.app", dir / "home/into/own.app", &error));
    EXPECT_EQ(error.code, ELOOP);
    EXPECT_FALSE(fs::exists(dir / "etc/own.app"));
    // A destination that is itself the user's link: neither followed nor replaced.
    EXPECT_FALSE(movePath(dir / "home/own.app", dir / "home/into", &error));
    EXPECT_EQ(error.code, ELOOP);
    EXPECT_TRUE(fs::is_symlink(dir / "home/into"));
    EXPECT_EQ(readText(dir / "home/own.app"), "hers");
}

}  // namespace
