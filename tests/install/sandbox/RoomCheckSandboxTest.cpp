// The room check on a small file system of its own (a tmpfs mounted in the sandbox): what a
// delete frees is counted for the copies after it, in the run's order, and only once.
#include <gtest/gtest.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "DeploySandbox.h"
#include "files/DTRoomCheck.h"

namespace {

namespace fs = std::filesystem;
using deploysandbox::Mount;
using Step = DTRoomCheck::Step;
constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

std::uint64_t freeBytes(const std::string& path) {
    struct statvfs room {};
    EXPECT_EQ(::statvfs(path.c_str(), &room), 0);
    return static_cast<std::uint64_t>(room.f_bavail) * room.f_frsize;
}

// count files of size bytes each in folder.
void writeTree(const std::string& folder, int count, std::size_t size) {
    fs::create_directories(folder);
    for (int i = 0; i < count; ++i) {
        productbundle::writeFile(folder + "/f" + std::to_string(i), std::string(size, 'x'), 0644);
    }
}

struct Case {
    const char* what;
    std::vector<Step> steps;
    std::string refused;  // the copy named, or empty
};

void expectCases(const std::vector<Case>& cases, bool inodes) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto error = DTRoomCheck::check(c.steps);
        if (c.refused.empty()) {
            EXPECT_EQ(error, std::nullopt) << error->describe();
            continue;
        }
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->code, ENOSPC);
        EXPECT_EQ(error->filePath(), c.refused);
        EXPECT_NE(plist::find<std::int64_t>(error->userInfo, inodes ? DTRoomCheckMissingInodesKey
                                                                    : DTRoomCheckMissingBytesKey),
                  nullptr);
    }
}

// 2 MiB installed, 2 MiB to copy, 1.5 MiB free: only a run that deletes the old tree first
// fits (the copy and its margin of 2% and 1 MiB need about 3.1 MiB), and a second copy of
// 2 MiB after it fits only if something is credited twice.
TEST(RoomCheckSandboxTest, ADeleteFreesRoomForTheCopiesAfterItOnlyOnce) {
    const std::string small = "/run/room-check";
    Mount mount("mount -t tmpfs -o size=8m room-check", small);
    if (!mount.mounted()) {
        GTEST_SKIP() << "no tmpfs mounts here";
    }
    const std::string source = "/run/room-check-source";
    writeTree(source, 2, kMiB);
    writeTree(small + "/old", 2, kMiB);
    // Files under a second name as well: deleting one of the names frees nothing.
    writeTree(small + "/shared", 2, kMiB);
    fs::create_directories(small + "/linked");
    for (const char* name : {"f0", "f1"}) {
        fs::create_hard_link(small + "/shared/" + name, small + "/linked/" + name);
    }
    const std::uint64_t filler = freeBytes(small) - kMiB * 3 / 2;
    productbundle::writeFile(small + "/filler", std::string(filler, 'f'), 0644);
    ASSERT_LT(freeBytes(small), kMiB * 8 / 5);

    expectCases(
        {
            {"no delete", {Step::copy(source, small + "/new")}, small + "/new"},
            {"the old tree deleted first",
             {Step::remove(small + "/old"), Step::copy(source, small + "/old")},
             ""},
            {"the delete after the copy",
             {Step::copy(source, small + "/new"), Step::remove(small + "/old")},
             small + "/new"},
            {"files with other links free nothing",
             {Step::remove(small + "/linked"), Step::copy(source, small + "/linked")},
             small + "/linked"},
            {"a tree deleted twice frees its room once",
             {Step::remove(small + "/old"), Step::remove(small + "/old"),
              Step::copy(source, small + "/a"), Step::copy(source, small + "/b")},
             small + "/b"},
            {"a delete of what the run copied frees nothing",
             {Step::remove(small + "/old"), Step::copy(source, small + "/old"),
              Step::remove(small + "/old"), Step::copy(source, small + "/b")},
             small + "/b"},
        },
        false);
    EXPECT_TRUE(fs::exists(small + "/old/f0")) << "the check changed something";
    fs::remove_all(source);
}

TEST(RoomCheckSandboxTest, InodesAreCountedTheSameWay) {
    const std::string small = "/run/room-check-inodes";
    Mount mount("mount -t tmpfs -o size=16m,nr_inodes=200 room-check", small);
    if (!mount.mounted()) {
        GTEST_SKIP() << "no tmpfs mounts here";
    }
    const std::string source = "/run/room-check-inodes-source";
    writeTree(source, 120, 1);
    writeTree(small + "/old", 120, 1);
    expectCases(
        {
            {"no delete", {Step::copy(source, small + "/new")}, small + "/new"},
            {"the old tree deleted first",
             {Step::remove(small + "/old"), Step::copy(source, small + "/old")},
             ""},
        },
        true);
    fs::remove_all(source);
}

}  // namespace
