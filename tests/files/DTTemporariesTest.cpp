#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <thread>

#include "TempDir.h"
#include "files/DTOperationFlow.h"
#include "files/DTTemporaries.h"
#include "sandbox/SandboxProcess.h"

namespace {

namespace fs = std::filesystem;

std::set<std::string> namesIn(const std::string& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

TEST(DTTemporariesTest, TheMarkIsRecognisedAndNothingElse) {
    const std::string made = DTTemporaries::makeName("Zentu.app");
    EXPECT_TRUE(made.starts_with(".Zentu.app.dtcopy-")) << made;
    EXPECT_TRUE(DTTemporaries::isTemporaryName(made));
    EXPECT_TRUE(DTTemporaries::isTemporaryName(DTTemporaries::makeName(std::string(300, 'n'))));
    EXPECT_LE(DTTemporaries::makeName(std::string(300, 'n')).size(), 255u);
    for (const char* name :
         {"Zentu.app", ".Zentu.app.ABCD1234", ".dtcopy-Ab12Cd", ".a.dtcopy-Ab12C",
          ".a.dtcopy-Ab12C!", "a.dtcopy-Ab12Cd", ".a.dtcopy-Ab12Cd.plist"}) {
        EXPECT_FALSE(DTTemporaries::isTemporaryName(name)) << name;
    }
}

// A folder holding what copies left: the unlocked ones of the mark go, whole and without
// following their links; locked ones, other names, links and special files stay.
TEST(DTTemporariesTest, ASweepTakesUnlockedTemporariesOnly) {
    TempDir temp;
    const std::string folder = temp / "folder";
    writeText(temp / "outside/kept", "kept");
    writeText(folder + "/.Zentu.app.dtcopy-Ab12Cd/Contents/Info.plist", "cut");
    fs::create_directory_symlink(temp / "outside", folder + "/.Zentu.app.dtcopy-Ab12Cd/out");
    writeText(folder + "/.bases.dtcopy-Xy34Zw", "cut");
    writeText(folder + "/.live.dtcopy-Li11Ve/file", "live");
    writeText(folder + "/Zentu.app/Contents/Info.plist", "installed");
    writeText(folder + "/.Zentu.app.ABCD1234/file", "not ours");
    fs::create_directory_symlink(temp / "outside", folder + "/.link.dtcopy-Ln00Kk");
    ASSERT_EQ(::mkfifo((folder + "/.fifo.dtcopy-Ff00Oo").c_str(), 0600), 0);
    const UniqueFd live(
        ::open((folder + "/.live.dtcopy-Li11Ve").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    UniqueFd liveLock = DTTemporaries::takeInUseLock(live.get());
    ASSERT_TRUE(liveLock);

    EXPECT_EQ(DTTemporaries::sweep(std::vector<std::string>{folder, temp / "missing"}), 2u);
    EXPECT_EQ(namesIn(folder),
              (std::set<std::string>{".live.dtcopy-Li11Ve", "Zentu.app", ".Zentu.app.ABCD1234",
                                     ".link.dtcopy-Ln00Kk", ".fifo.dtcopy-Ff00Oo"}));
    EXPECT_EQ(readText(temp / "outside/kept"), "kept");

    liveLock.reset();  // its maker died
    EXPECT_EQ(DTTemporaries::sweep(folder), 1u);
    EXPECT_FALSE(fs::exists(folder + "/.live.dtcopy-Li11Ve"));
}

// A copy placed under a temporary name and moved on later keeps its lock until its maker
// lets go: a sweep meanwhile leaves it, one afterwards takes it.
TEST(DTTemporariesTest, ACopyHeldPastItsPlacingIsNotSwept) {
    TempDir temp;
    writeText(temp / "Zentu.app/Contents/Info.plist", "app");
    writeText(temp / "Tool", "tool");
    fs::create_directories(temp / "folder");
    for (const char* source : {"Zentu.app", "Tool"}) {
        SCOPED_TRACE(source);
        const std::string temporary = temp / ("folder/" + DTTemporaries::makeName(source));
        UniqueFd inUse;
        std::optional<Error> result;
        std::thread([&] {
            auto engine = DTOperationFlow::makeFSOperation();
            engine->setHoldLockWhenPlaced(true);
            result = DTOperationFlow::runCopyOperation(*engine, temp / source, temporary, {},
                                                       [](double, const auto&, const auto&) {}, {});
            inUse = engine->takePlacedLock();
            DTOperationFlow::releaseFSOperation(std::move(engine));
        }).join();
        ASSERT_EQ(result, std::nullopt);
        ASSERT_TRUE(inUse);
        EXPECT_EQ(DTTemporaries::sweep(temp / "folder"), 0u);
        EXPECT_TRUE(fs::exists(temporary));
        inUse.reset();
        EXPECT_EQ(DTTemporaries::sweep(temp / "folder"), 1u);
        EXPECT_FALSE(fs::exists(temporary));
    }
}

// The locks are root's own: a user's flocks on the folder and on a dead copy's leftover,
// which she can open, keep neither a sweep nor a copy waiting, and the leftover is swept.
TEST(DTTemporariesTest, AUsersFlocksOrderNothing) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root";
    }
    TempDir temp;
    const std::string folder = temp / "Applications";
    const std::string leftover = folder + "/.Zentu.app.dtcopy-Le55Ft";
    writeText(leftover + "/Contents/Info.plist", "cut");
    ::chmod(temp.path().c_str(), 0755);
    ::chmod(folder.c_str(), 0755);
    ::chmod(leftover.c_str(), 0755);
    SandboxProcess::Options options;
    options.user = &SandboxProcess::nobody();
    options.pipes = true;
    SandboxProcess::Child holder = SandboxProcess::spawnFunction(
        [&] {
            const int a = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
            const int b = ::open(leftover.c_str(), O_RDONLY | O_DIRECTORY);
            if (a < 0 || b < 0 || ::flock(a, LOCK_EX | LOCK_NB) != 0 ||
                ::flock(b, LOCK_EX | LOCK_NB) != 0) {
                return 2;
            }
            (void)::write(STDOUT_FILENO, "l", 1);
            char byte;
            (void)::read(STDIN_FILENO, &byte, 1);  // held until the test is done
            return 0;
        },
        options);
    ASSERT_EQ(holder.read(1, std::chrono::seconds(30)), "l");
    EXPECT_EQ(DTTemporaries::sweep(folder), 1u);
    EXPECT_FALSE(fs::exists(leftover));
    // A copy into the folder makes its temporary under the folder's lock, which is root's.
    writeText(temp / "Zentu.app/Contents/Info.plist", "app");
    std::optional<Error> result;
    std::thread([&] {
        auto engine = DTOperationFlow::makeFSOperation();
        result =
            DTOperationFlow::runCopyOperation(*engine, temp / "Zentu.app", folder + "/Zentu.app",
                                              {}, [](double, const auto&, const auto&) {}, {});
        DTOperationFlow::releaseFSOperation(std::move(engine));
    }).join();
    EXPECT_EQ(result, std::nullopt);
    EXPECT_EQ(readText(folder + "/Zentu.app/Contents/Info.plist"), "app");
    holder.closeInput();
    EXPECT_EQ(holder.wait(std::chrono::seconds(30)), 0);
}

// A sweep reaches its folder by the resolver: through a user's link above it, it reaches
// nothing, and root's marked file at the link's target stays.
TEST(DTTemporariesTest, ASweepFollowsNoUsersLink) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root";
    }
    TempDir temp;
    ::chmod(temp.path().c_str(), 0755);
    const std::string roots = temp / "Library/X";
    writeText(roots + "/.kept.dtcopy-Ro07Ot", "root's, unlocked");
    fs::create_directories(temp / "home");
    fs::create_directory_symlink(temp / "Library", temp / "home/Apps");
    ASSERT_EQ(::chown((temp / "home").c_str(), SandboxProcess::kNobody, SandboxProcess::kNobody),
              0);
    EXPECT_EQ(DTTemporaries::sweep(temp / "home/Apps/X"), 0u);
    EXPECT_TRUE(fs::exists(roots + "/.kept.dtcopy-Ro07Ot"));
    EXPECT_EQ(DTTemporaries::sweep(roots), 1u);  // reached by root's own path, it goes
}

}  // namespace
