#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "TempDir.h"
#include "install/DTApplicationPlacement.h"
#include "platform/base/UniqueFd.h"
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
    const std::optional<Error> error = removePath(dir / "tree");
    if (::geteuid() == 0) {
        EXPECT_FALSE(error) << error->describe();
        EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "tree")));
    }
    EXPECT_EQ(readText(dir / "outside/keep"), "keep");

    fs::create_symlink(dir / "outside", dir / "toplink");
    EXPECT_EQ(removePath(dir / "toplink"), std::nullopt);
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "toplink")));
    EXPECT_EQ(readText(dir / "outside/keep"), "keep");
}

TEST(DTApplicationPlacementTest, RemoveMissingAndAwkwardPaths) {
    TempDir dir;
    EXPECT_EQ(removePath(dir / "missing"), std::nullopt);
    EXPECT_EQ(removePath(dir / "missing/deeper"), std::nullopt);
    EXPECT_EQ(removePath(""), std::nullopt);
    writeText(dir / "pwned-guard", "");
    for (const auto& name : kAwkwardNames) {
        makeApp(dir / name);
        writeText(dir / (name + "-sibling"), "s");
        EXPECT_EQ(removePath(dir / name), std::nullopt) << name;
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
        EXPECT_EQ(removePath(path), Error::posix(EINVAL, path));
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
                if (removePath(path) != Error::posix(EINVAL, path)) {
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
    EXPECT_EQ(removePath(dir / "root/link"), std::nullopt);  // the link itself is an ordinary entry
    EXPECT_TRUE(fs::exists(dir / "root/keep"));
}

TEST(DTApplicationPlacementTest, MoveOnOneVolume) {
    TempDir dir;
    fs::create_directories(dir / "Applications");
    fs::create_directories(dir / "Trash");
    for (const auto& name : kAwkwardNames) {
        makeApp(dir / ("Trash/" + name));
        // Into an existing folder, under the item's own name.
        EXPECT_EQ(movePath(dir / ("Trash/" + name), dir / "Applications"), std::nullopt) << name;
        expectApp(dir / ("Applications/" + name));
        EXPECT_FALSE(fs::exists(dir / ("Trash/" + name))) << name;
    }
    // To a new name.
    EXPECT_EQ(movePath(dir / "Applications/Zentu.app", dir / "Renamed.app"), std::nullopt);
    expectApp(dir / "Renamed.app");
    const std::optional<Error> error = movePath(dir / "Trash/missing.app", dir / "Applications");
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, ENOENT);
    EXPECT_EQ(error->filePath(), dir / "Trash/missing.app");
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
        EXPECT_EQ(movePath(here / name, there.path()), std::nullopt) << name;
        expectApp(there / name);
        EXPECT_FALSE(fs::exists(here / name));
    }
    // Onto an existing file: replaced, as the move command does.
    writeText(here / "file", "new");
    writeText(there / "file", "old");
    EXPECT_EQ(movePath(here / "file", there / "file"), std::nullopt);
    EXPECT_EQ(readText(there / "file"), "new");
    // Onto a non-empty folder of the same name inside the destination: refused, source kept.
    makeApp(here / "Busy.app");
    writeText(there / "Busy.app/other", "other");
    EXPECT_TRUE(movePath(here / "Busy.app", there.path()).has_value());
    expectApp(here / "Busy.app");
    EXPECT_EQ(readText(there / "Busy.app/other"), "other");
    std::size_t leftovers = 0;
    for (const auto& entry : fs::directory_iterator(there.path())) {
        leftovers += entry.path().filename().string().starts_with(".") ? 1 : 0;
    }
    EXPECT_EQ(leftovers, 0u);
}

// What a user owned in her Trash arrives as root's: copied on the same volume too, set-id
// bits cleared, and nothing she held open or linked reaches it. Root's own is renamed.
TEST(DTApplicationPlacementTest, AMovedItemOfAUsersBecomesRoots) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to give a tree to a user";
    }
    constexpr uid_t kUser = 1000;
    TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    fs::create_directories(dir / "Applications");
    fs::create_directories(dir / "home/.Trash");
    makeApp(dir / "home/.Trash/Zentu.app");
    const std::string exe = dir / "home/.Trash/Zentu.app/Contents/MacOS/exe";
    ASSERT_EQ(::chmod(exe.c_str(), 06755), 0);
    ASSERT_EQ(::link(exe.c_str(), (dir / "home/kept-link").c_str()), 0);
    ASSERT_EQ(
        SandboxProcess::run({"chown", "-R", "-h", std::to_string(kUser), dir / "home"}).status, 0);
    ASSERT_EQ(::chmod(exe.c_str(), 06755), 0);  // chown cleared them
    // Her descriptor, opened for writing before the move.
    const UniqueFd held(::open(exe.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(held);

    ASSERT_EQ(movePath(dir / "home/.Trash/Zentu.app", dir / "Applications"), std::nullopt);
    EXPECT_FALSE(fs::exists(dir / "home/.Trash/Zentu.app"));
    const std::string placed = dir / "Applications/Zentu.app";
    for (const std::string& path : {placed, placed + "/Contents", placed + "/Contents/MacOS/exe",
                                    placed + "/Contents/Info.plist"}) {
        struct stat st {};
        ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
        EXPECT_EQ(st.st_uid, 0u) << path;
        EXPECT_EQ(st.st_gid, 0u) << path;
        EXPECT_EQ(st.st_mode & 07000, 0u) << path;
    }
    EXPECT_EQ(readText(placed + "/Contents/MacOS/exe"), "binary");
    ASSERT_EQ(::write(held.get(), "hers", 4), 4);
    EXPECT_EQ(readText(placed + "/Contents/MacOS/exe"), "binary");
    EXPECT_EQ(readText(dir / "home/kept-link"), "hersry");  // her own file, written over

    // Root's own tree, root's alone: the same inode, renamed.
    makeApp(dir / "Trash/Roots.app");
    ::chmod((dir / "Trash").c_str(), 0755);
    struct stat before {};
    ASSERT_EQ(::stat((dir / "Trash/Roots.app").c_str(), &before), 0);
    ASSERT_EQ(movePath(dir / "Trash/Roots.app", dir / "Applications"), std::nullopt);
    struct stat after {};
    ASSERT_EQ(::stat((dir / "Applications/Roots.app").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    expectApp(dir / "Applications/Roots.app");
    std::size_t hidden = 0;
    for (const auto& entry : fs::directory_iterator(dir / "Applications")) {
        hidden += entry.path().filename().string().starts_with(".") ? 1 : 0;
    }
    EXPECT_EQ(hidden, 0u);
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
        EXPECT_EQ(movePath(source, destination), Error::posix(ELOOP, source)) << destination;
    }
    EXPECT_EQ(removePath(source), Error::posix(ELOOP, source));
    EXPECT_EQ(readText(dir / "etc/passwd"), "root's");
    EXPECT_TRUE(fs::is_empty(dir / "Applications"));
    // The destination is resolved the same way: a user's link there is refused as well.
    writeText(dir / "home/own.app", "hers");
    fs::create_directory_symlink(dir / "etc", dir / "home/into");
    std::optional<Error> error = movePath(dir / "home/own.app", dir / "home/into/own.app");
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, ELOOP);
    EXPECT_FALSE(fs::exists(dir / "etc/own.app"));
    // A destination that is itself the user's link: neither followed nor replaced.
    error = movePath(dir / "home/own.app", dir / "home/into");
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, ELOOP);
    EXPECT_TRUE(fs::is_symlink(dir / "home/into"));
    EXPECT_EQ(readText(dir / "home/own.app"), "hers");
}

}  // namespace
