/*
 * Runs DTCopyEngine on real trees in a temporary folder and judges it by the statuses it reported
 * and by what the file system shows afterwards. Apart from the test of refused arguments, the
 * tests go through copy(), which sets up a fresh engine from a Knobs value and spins this thread's
 * loop until that engine stops. A status hook runs inside that loop, between the engine's steps,
 * so a test can change the source or the destination in mid-copy; this needs an interval of zero,
 * while an interval of an hour leaves little but the final status. Checks on foreign owners depend
 * on running as root.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "AclFixture.h"
#include "CopyRun.h"
#include "TempDir.h"
#include "files/DTCopyEngine.h"
#include "platform/loop/RunLoop.h"

namespace {

namespace fs = std::filesystem;
using Stage = DTCopyEngine::Stage;

using copytest::Copy;
using copytest::setTimes;

// Default options of Knobs, so a copy keeps owners, set-id bits and the like unless a test passes
// options of its own; the test of untrusted sources builds them from plain Options instead.
DTCopyEngine::Options trusted() {
    DTCopyEngine::Options options;
    options.trustedSource = true;
    return options;
}

// Tests fill this by position, as in {copyFileRange, true}, where the omitted options fall back to
// trusted(). Keep the field order: swapping the two bools would still compile and quietly send the
// tests down other paths.
struct Knobs {
    bool copyFileRange = true;
    bool unnamedFiles = true;
    DTCopyEngine::Options options = trusted();
};

// The engine's reference to path, which must exist.
DTCopyEngine::ItemRef refTo(const std::string& path) {
    Expected<DTCopyEngine::ItemRef> ref = DTCopyEngine::makeRef(path);
    EXPECT_TRUE(ref) << path;
    // ASSERT_ macros need a function that returns void, so a missing path is recorded as a failure
    // above and an empty reference goes back to the caller, which carries on with it.
    return std::move(ref).value_or({});
}

// Copies source into folder/name on this thread's loop and gathers every status.
Copy copy(const std::string& source, const std::string& folder, const std::string& name,
          std::chrono::microseconds interval, Knobs knobs = {},
          std::function<void(const DTCopyEngine::Status&)> onStatus = nullptr) {
    // A new engine for each call, so no setting or leftover state passes from one copy to the
    // next. Both switches are set before run() schedules and starts it.
    DTCopyEngine engine;
    engine.setUseCopyFileRange(knobs.copyFileRange);
    engine.setUseUnnamedFiles(knobs.unnamedFiles);
    copytest::StatusHandler handler;
    // Without a hook the handler has to stay empty, because copytest::run tests it before calling.
    // Wrapping an empty onStatus in the lambda would make the handler look set, and the first
    // status would throw std::bad_function_call.
    if (onStatus) {
        // Capturing onStatus by reference is enough: the handler is called from the loop that
        // run() spins, and run() returns before this function's parameters go away.
        handler = [&](DTCopyEngine&, const DTCopyEngine::Status& status) { onStatus(status); };
    }
    return copytest::run(engine, refTo(source), refTo(folder), name, knobs.options, interval,
                         handler);
}

// Uses lstat, so a symbolic link is described itself and a dangling one works too. If the call
// fails, the failure is recorded and the caller gets an all-zero struct.
struct stat statOf(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info;
}

// Compares type and permission bits together through st_mode, then owner, group and modification
// time to the nanosecond. Content is compared for regular files and the target text for links;
// folders and fifos end with the metadata, and opening a fifo to read it would block. Access times
// are left out, since reading the files here may move them.
void expectSameObject(const std::string& a, const std::string& b) {
    const struct stat x = statOf(a);
    const struct stat y = statOf(b);
    EXPECT_EQ(x.st_mode, y.st_mode) << b;
    EXPECT_EQ(x.st_uid, y.st_uid) << b;
    EXPECT_EQ(x.st_gid, y.st_gid) << b;
    EXPECT_EQ(x.st_mtim.tv_sec, y.st_mtim.tv_sec) << b;
    EXPECT_EQ(x.st_mtim.tv_nsec, y.st_mtim.tv_nsec) << b;
    if (S_ISREG(x.st_mode)) {
        EXPECT_EQ(readText(a), readText(b)) << b;
    } else if (S_ISLNK(x.st_mode)) {
        EXPECT_EQ(fs::read_symlink(a), fs::read_symlink(b)) << b;
    }
}

// A 32 MiB file holding 8 KiB of data: a hole first, two data blocks (one not block aligned)
// and a hole to the end.
constexpr off_t kSparseSize = off_t{32} << 20;
// Writing past the end leaves the gap unallocated, and ftruncate then stretches the file to 32 MiB
// without adding data. O_TRUNC first drops what was there, so a call on a file that was cut short
// restores it in full.
void makeSparse(const std::string& path) {
    fs::create_directories(fs::path(path).parent_path());
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << path;
    const std::string block(4096, 'd');
    EXPECT_EQ(::pwrite(fd, block.data(), block.size(), off_t{5} << 20), 4096);
    // The extra 123 bytes make this write straddle two 4 KiB blocks: 3973 bytes land in the first
    // and 123 in the second. A copy that assumes data starts and ends on block boundaries would
    // lose or shift some of it.
    EXPECT_EQ(::pwrite(fd, block.data(), block.size(), (off_t{17} << 20) + 123), 4096);
    EXPECT_EQ(::ftruncate(fd, kSparseSize), 0);
    ::close(fd);
}

// st_blocks counts units of 512 bytes, whatever the block size of the file system. With 4 KiB
// blocks the sparse file takes three of them, 24 units or 12288 bytes, far below the 1 MiB the
// tests allow, while st_size says 32 MiB.
off_t allocatedBytes(const std::string& path) {
    return statOf(path).st_blocks * 512;
}

// The whole file at once (reading a 32 MiB file a character at a time takes seconds under
// the sanitizers).
std::string readWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::string data(static_cast<std::size_t>(fs::file_size(path)), '\0');
    in.read(data.data(), static_cast<std::streamsize>(data.size()));
    // The buffer starts out as zeros, and the sparse file ends in a hole that also reads as zeros.
    // A short read would therefore compare equal, so the count has to be checked.
    EXPECT_EQ(in.gcount(), static_cast<std::streamsize>(data.size())) << path;
    return data;
}

// A tree of every kind of object, with modes, owners and times worth keeping.
std::vector<std::string> makeSource(const std::string& src) {
    writeText(src + "/small", "small");
    writeText(src + "/empty", "");
    // The 7 bytes past 20 MiB keep the size off any block boundary, so the last piece is a short
    // one, and the file is big enough to be copied in several slices.
    writeText(src + "/nested/deeper/big", std::string((std::size_t{20} << 20) + 7, 'z'));
    writeText(src + "/readonly/inside", "inside");
    // The first link resolves to src/small from inside nested, the second to nothing. Both have to
    // be copied as links with their text unchanged; following them would give a second file or an
    // error.
    fs::create_symlink("../small", src + "/nested/link");
    fs::create_symlink("/nonexistent", src + "/dangling");
    EXPECT_EQ(::mkfifo((src + "/fifo").c_str(), 0640), 0);
    ::chmod((src + "/small").c_str(), 04751);
    ::chmod((src + "/readonly/inside").c_str(), 0400);
    ::chmod((src + "/readonly").c_str(), 0555);
    // Giving objects to another owner takes root; for other users the tree keeps their own ids and
    // the owner comparison still holds. The link needs lchown, as chown would follow it and change
    // small instead.
    if (::geteuid() == 0) {
        EXPECT_EQ(::lchown((src + "/nested/link").c_str(), 4242, 4343), 0);
        EXPECT_EQ(::chown((src + "/nested/deeper").c_str(), 4242, 4343), 0);
        EXPECT_EQ(::chown((src + "/small").c_str(), 4242, 4343), 0);
        ::chmod((src + "/small").c_str(), 04751);  // chown cleared it
    }
    // Paths relative to src, with the empty string for src itself. A folder stands before what it
    // holds, which the reversed loop below relies on, so a new object belongs after its parent.
    std::vector<std::string> objects = {"",
                                        "/small",
                                        "/empty",
                                        "/nested",
                                        "/nested/deeper",
                                        "/nested/deeper/big",
                                        "/nested/link",
                                        "/readonly",
                                        "/readonly/inside",
                                        "/dangling",
                                        "/fifo"};
    // Deepest first, so that setting a time is not undone by a change inside.
    for (auto it = objects.rbegin(); it != objects.rend(); ++it) {
        // Gives the objects times one second apart, so a time put on the wrong object shows. The
        // fifo, last in the list, gets access time 1000000000 and src, ten places on, gets
        // 1000000010; setTimes puts the modification time another ten seconds later.
        setTimes(src + *it, 1000000000 + static_cast<long>(it - objects.rbegin()));
    }
    return objects;
}

// Runs the same tree through both ways of moving data, since metadata must come out alike
// whichever is used.
TEST(DTCopyEngineTest, CopiesEveryKindOfObjectWithItsMetadata) {
    for (const bool copyFileRange : {true, false}) {
        SCOPED_TRACE(copyFileRange ? "copy_file_range" : "read/write");
        TempDir temp;
        const std::string src = temp / "src";
        const auto objects = makeSource(src);
        fs::create_directory(temp / "dst");
        const Copy result =
            copy(src, temp / "dst", "copy", std::chrono::hours(1), {copyFileRange, true});
        ASSERT_EQ(result.started, 0);
        ASSERT_EQ(result.statuses.size(), 1u);  // nothing but the end within the interval
        EXPECT_EQ(result.statuses.back().stage, Stage::Complete);
        EXPECT_EQ(result.statuses.back().statusCode, 0);
        EXPECT_FALSE(result.offThread);
        for (const std::string& object : objects) {
            // The 111 ns is what setTimes gave the access time, against 222 for the modification
            // time, so mixing up the two would show. The check has to come before
            // expectSameObject, which reads the copied file and may move its access time.
            if (::geteuid() == 0) {  // only root reads the source without touching it
                EXPECT_EQ(statOf(temp / "dst/copy" + object).st_atim.tv_nsec, 111) << object;
            }
            expectSameObject(src + object, temp / "dst/copy" + object);
        }
    }
}

// Here the source is a lone file or link instead of a folder. The link must arrive as a link that
// still says "file", although nothing of that name exists in dst, and not as a copy of the data it
// points to.
TEST(DTCopyEngineTest, SingleObjectsAreCopiedUnderTheNewName) {
    TempDir temp;
    writeText(temp / "file", "data");
    ::chmod((temp / "file").c_str(), 0604);
    setTimes(temp / "file", 1234567890);
    fs::create_symlink("file", temp / "link");
    fs::create_directory(temp / "dst");
    for (const char* name : {"file", "link"}) {
        SCOPED_TRACE(name);
        const Copy result = copy(temp / name, temp / "dst", std::string(name) + "-copy",
                                 std::chrono::microseconds(0));
        ASSERT_EQ(result.started, 0);
        EXPECT_EQ(result.statuses.back().stage, Stage::Complete);
        expectSameObject(temp / name, temp / "dst/" + name + "-copy");
    }
}

// Only the data is copied: the holes stay holes, the size and the content are the same.
TEST(DTCopyEngineTest, SparseFilesKeepTheirHoles) {
    struct Case {
        const char* what;
        bool copyFileRange;
        bool unnamedFiles;
        bool inTree;
    };
    // The rows vary how data is moved, how the new file is created and whether the file stands
    // alone or in a tree, so that holes are checked on different routes through the engine.
    const Case cases[] = {
        {"file, copy_file_range, unnamed", true, true, false},
        {"file, read/write, named temporary", false, false, false},
        {"in a tree, copy_file_range", true, true, true},
        {"in a tree, read/write", false, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir temp;
        const std::string sparse = temp / "src/sparse";
        makeSparse(sparse);
        // A precondition on the test's own file: if the file system had allocated the holes, the
        // same limit on the copy would say nothing about the engine.
        ASSERT_LT(allocatedBytes(sparse), off_t{1} << 20) << "the file system keeps no holes";
        fs::create_directory(temp / "dst");
        const std::string source = c.inTree ? temp / "src" : sparse;
        const Copy result = copy(source, temp / "dst", "copy", std::chrono::microseconds(0),
                                 {c.copyFileRange, c.unnamedFiles, trusted()});
        ASSERT_EQ(result.started, 0);
        ASSERT_EQ(result.statuses.back().statusCode, 0);
        // Progress counts holes as done: it ends at the full 33554432 bytes, though just 8 KiB of
        // data was there to move. Counting data alone would leave the copy short of its total.
        EXPECT_EQ(result.statuses.back().completedBytes, static_cast<std::uint64_t>(kSparseSize));
        EXPECT_EQ(result.statuses.back().totalBytes, static_cast<std::uint64_t>(kSparseSize));
        const std::string copied = c.inTree ? temp / "dst/copy/sparse" : temp / "dst/copy";
        EXPECT_EQ(statOf(copied).st_size, kSparseSize);
        EXPECT_LT(allocatedBytes(copied), off_t{1} << 20);
        // Compared with == inside EXPECT_TRUE, so that a mismatch does not print two strings of 32
        // MiB.
        EXPECT_TRUE(readWhole(copied) == readWhole(sparse)) << "the content differs";
    }
}

TEST(DTCopyEngineTest, StatusGoesFromPreflightingToRunningToComplete) {
    TempDir temp;
    const std::string src = temp / "src";
    makeSource(src);
    fs::create_directory(temp / "dst");
    const Copy result = copy(src, temp / "dst", "copy", std::chrono::microseconds(0));
    ASSERT_EQ(result.started, 0);
    // The bytes of small (5), big (20971520 + 7) and inside (6), 20971538 in all. The empty file,
    // the folders, the links and the fifo add nothing.
    const std::uint64_t total = 5 + (std::uint64_t{20} << 20) + 7 + 6;
    ASSERT_GE(result.statuses.size(), 3u);
    EXPECT_EQ(result.statuses.front().stage, Stage::Preflighting);
    EXPECT_EQ(result.statuses.back().stage, Stage::Complete);
    EXPECT_FALSE(result.statuses.back().currentItem);
    EXPECT_EQ(result.statuses.back().completedBytes, total);
    std::uint64_t completed = 0;
    int stage = 0;
    bool sawBigFile = false;
    // Stage and byte count may repeat from one status to the next but must not go back. Comparing
    // stages as integers relies on the enumerators being declared in the order in which a copy
    // passes through them.
    for (const DTCopyEngine::Status& status : result.statuses) {
        EXPECT_EQ(status.statusCode, 0);
        EXPECT_GE(static_cast<int>(status.stage), stage);
        stage = static_cast<int>(status.stage);
        EXPECT_GE(status.completedBytes, completed);
        completed = status.completedBytes;
        // While running, the total is already the final sum, so progress can be shown against it.
        // rfind(src, 0) tests for a prefix: the item is named by its path in the source, not in
        // the hidden copy.
        if (status.stage == Stage::Running) {
            EXPECT_EQ(status.totalBytes, total);
            EXPECT_LE(status.completedBytes, total);
            ASSERT_TRUE(status.currentItem);
            EXPECT_EQ(status.currentItem->rfind(src, 0), 0u) << *status.currentItem;
            sawBigFile |= *status.currentItem == src + "/nested/deeper/big" &&
                          status.completedBytes > 0 && status.completedBytes < total;
        }
    }
    EXPECT_TRUE(sawBigFile) << "a large file is copied in slices, with status between them";
}

// Folders add no bytes, so 0 of 0 is a valid count from the first status to the last. The copy
// must still reach Complete and make the folders, and whoever computes a percentage has to allow
// for a zero total.
TEST(DTCopyEngineTest, EmptyTreeHasNoBytesToCount) {
    TempDir temp;
    fs::create_directories(temp / "src/a/b");
    fs::create_directory(temp / "dst");
    const Copy result = copy(temp / "src", temp / "dst", "copy", std::chrono::microseconds(0));
    ASSERT_EQ(result.started, 0);
    for (const auto& status : result.statuses) {
        EXPECT_EQ(status.totalBytes, 0u);
        EXPECT_EQ(status.completedBytes, 0u);
    }
    EXPECT_EQ(result.statuses.back().stage, Stage::Complete);
    EXPECT_TRUE(fs::is_directory(temp / "dst/copy/a/b"));
}

// The tree is built under a hidden name and appears whole or not at all.
TEST(DTCopyEngineTest, FailureReportsTheItemAndLeavesNothingOfTheTree) {
    TempDir temp;
    writeText(temp / "src/sub/file", "new");
    writeText(temp / "src/sub/zzz", "later");
    ::chmod((temp / "src/sub").c_str(), 0750);
    fs::create_directory(temp / "dst");
    // Once the copy has made its hidden tree's sub, something takes the file's place there.
    std::optional<std::string> hidden;
    // The zero interval matters: the hook needs a status between the making of the hidden sub
    // folder and the creation of the file in it. Planting a file there makes the engine's own
    // creation fail with EEXIST.
    const Copy result =
        copy(temp / "src", temp / "dst", "copy", std::chrono::microseconds(0), {},
             [&](const DTCopyEngine::Status& status) {
                 EXPECT_FALSE(fs::exists(temp / "dst/copy")) << "in place before it is whole";
                 // The hidden tree is the one entry dst can hold during this copy, so its full
                 // name, with a suffix the test cannot predict, is learned by listing the folder.
                 for (const auto& entry : fs::directory_iterator(temp / "dst")) {
                     hidden = entry.path().string();
                 }
                 // currentItem is optional; when it is empty it compares unequal to the path, so
                 // such a status is passed over without a separate test.
                 if (hidden && status.currentItem == temp / "src/sub" &&
                     fs::is_directory(*hidden + "/sub") && !fs::exists(*hidden + "/sub/file")) {
                     writeText(*hidden + "/sub/file", "in the way");
                 }
             });
    ASSERT_EQ(result.started, 0);
    ASSERT_TRUE(hidden);
    EXPECT_TRUE(fs::path(*hidden).filename().string().starts_with(".copy.dtcopy-")) << *hidden;
    const DTCopyEngine::Status& last = result.statuses.back();
    EXPECT_EQ(last.statusCode, EEXIST);
    EXPECT_EQ(last.currentItem, temp / "src/sub/file");
    // The planted file sits inside the hidden tree, so the clean-up has to remove it along with
    // what the engine made itself.
    EXPECT_TRUE(fs::is_empty(temp / "dst"));
    // The error is reported once, in the last status; no earlier one carries a code and none
    // follows it.
    EXPECT_EQ(std::count_if(result.statuses.begin(), result.statuses.end(),
                            [](const auto& s) { return s.statusCode != 0; }),
              1);
}

// What another process puts at the copy's name while the copy runs is never replaced: the
// copy ends with EEXIST and the other object stays as it was.
TEST(DTCopyEngineTest, WhatAppearsAtTheNameMidCopyIsKept) {
    struct Case {
        const char* what;
        bool tree;  // else a single file
        bool unnamedFiles;
    };
    const Case cases[] = {
        {"a folder where a tree goes", true, true},
        {"a file where an unnamed file goes", false, true},
        {"a file where a file under a temporary name goes", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir temp;
        // Large enough to be copied in several steps, with status between them.
        writeText(temp / "src/big", std::string((std::size_t{20} << 20) + 7, 'z'));
        fs::create_directory(temp / "dst");
        const std::string source = c.tree ? temp / "src" : temp / "src/big";
        const std::string name = temp / "dst/copy";
        // Holds the inode of the planted object and also marks that the hook has acted, so it
        // plants one object per copy. An inode shows a replacement that equal content would hide.
        std::optional<ino_t> theirs;
        const Copy result =
            copy(source, temp / "dst", "copy", std::chrono::microseconds(0),
                 {true, c.unnamedFiles, trusted()}, [&](const DTCopyEngine::Status& status) {
                     if (theirs || status.stage != Stage::Running) {
                         return;
                     }
                     // Past the check for the name: the tree is begun, or data of the file is in.
                     if (c.tree ? fs::is_empty(temp / "dst") : status.completedBytes == 0) {
                         return;
                     }
                     // An empty folder is the telling case for a tree: a plain rename() of a
                     // folder onto an empty one succeeds and replaces it without an error, just as
                     // renaming a file onto a file does.
                     if (c.tree) {
                         fs::create_directory(name);
                     } else {
                         writeText(name, "theirs");
                     }
                     theirs = statOf(name).st_ino;
                 });
        ASSERT_EQ(result.started, 0);
        ASSERT_TRUE(theirs) << "the copy ended before anything appeared";
        EXPECT_EQ(result.statuses.back().statusCode, EEXIST);
        EXPECT_EQ(statOf(name).st_ino, *theirs);
        if (c.tree) {
            EXPECT_TRUE(fs::is_empty(name));
        } else {
            EXPECT_TRUE(readText(name) == "theirs") << "replaced";
        }
        std::size_t entries = 0;
        // The planted object should be the one entry left; a hidden temporary that was not removed
        // would make it two.
        for ([[maybe_unused]] const auto& entry : fs::directory_iterator(temp / "dst")) {
            ++entries;
        }
        EXPECT_EQ(entries, 1u) << "the copy's temporary was left";
    }
}

// Depth counts folders below src, and the file in the deepest one adds no level, so kMaxDepth
// folders with a file at the bottom still copy. With one more folder the copy ends in
// ENAMETOOLONG, naming that folder, while still preflighting.
TEST(DTCopyEngineTest, TreesNestedPastTheDepthBoundAreRefusedWhole) {
    // Folders down to the bound are copied; one level more and nothing is made.
    for (const std::size_t levels : {DTCopyEngine::kMaxDepth, DTCopyEngine::kMaxDepth + 1}) {
        TempDir temp;
        std::string deepest = temp / "src";
        for (std::size_t level = 0; level < levels; ++level) {
            deepest += "/d";
        }
        writeText(deepest + "/file", "bottom");
        fs::create_directory(temp / "dst");
        const Copy result = copy(temp / "src", temp / "dst", "copy", std::chrono::seconds(1));
        ASSERT_EQ(result.started, 0);
        const DTCopyEngine::Status& last = result.statuses.back();
        if (levels == DTCopyEngine::kMaxDepth) {
            EXPECT_EQ(last.statusCode, 0);
            // Cutting the length of the src path off the front of deepest leaves the chain of "/d"
            // parts, which is then looked up under the copy.
            EXPECT_EQ(readText(temp / "dst/copy" + deepest.substr((temp / "src").size()) + "/file"),
                      "bottom");
        } else {
            EXPECT_EQ(last.statusCode, ENAMETOOLONG);
            EXPECT_EQ(last.currentItem, deepest);
            EXPECT_EQ(last.stage, Stage::Preflighting) << "refused while copying, not before";
            EXPECT_TRUE(fs::is_empty(temp / "dst"));
        }
    }
}

// Bad arguments are refused by the return value of start(), an errno code, and leave the engine
// idle and ready for another start. That is why one engine can serve for all the attempts here.
TEST(DTCopyEngineTest, RefusesToStartOnBadArguments) {
    TempDir temp;
    fs::create_directories(temp / "src/inner");
    writeText(temp / "dst/taken", "old");
    const DTCopyEngine::ItemRef source = refTo(temp / "src");
    const DTCopyEngine::ItemRef folder = refTo(temp / "dst");
    const DTCopyEngine::ItemRef inner = refTo(temp / "src/inner");
    const DTCopyEngine::ItemRef file = refTo(temp / "dst/taken");
    // A bad path shows up when the reference is made, before any engine is involved. The error
    // names the path if there is one; the empty string gives ENOENT with no path attached.
    const auto missing = DTCopyEngine::makeRef(temp / "missing");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), Error::posix(ENOENT, temp / "missing"));
    const auto empty = DTCopyEngine::makeRef("");
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error(), Error::posix(ENOENT));

    DTCopyEngine engine;
    const auto ignore = [](DTCopyEngine&, const DTCopyEngine::Status&) {};
    const auto never = std::chrono::hours(1);
    EXPECT_EQ(engine.start(source, folder, "x", {}, ignore, never), EINVAL) << "not scheduled";
    engine.schedule(RunLoop::current());
    // The name must be a single new entry of the folder. An empty name and the dot names mean no
    // new entry, and a slash would reach into another folder.
    for (const char* name : {"", ".", "..", "a/b"}) {
        EXPECT_EQ(engine.start(source, folder, name, {}, ignore, never), EINVAL) << name;
    }
    // Copying a tree into itself or into a folder below it is refused, as the copy would become
    // part of what is being copied.
    EXPECT_EQ(engine.start(source, inner, "x", {}, ignore, never), EINVAL);
    EXPECT_EQ(engine.start(source, source, "x", {}, ignore, never), EINVAL);
    EXPECT_EQ(engine.start(source, file, "x", {}, ignore, never), ENOTDIR);
    EXPECT_FALSE(engine.isRunning());

    // The loop has not run yet, but the engine counts as running from the moment start() returns
    // 0. A second start gets EBUSY and leaves the first copy in place, which cancel() then ends at
    // once.
    ASSERT_EQ(engine.start(source, folder, "copy", {}, ignore, never), 0);
    EXPECT_TRUE(engine.isRunning());
    EXPECT_EQ(engine.start(source, folder, "other", {}, ignore, never), EBUSY);
    engine.cancel();  // before the loop ran: nothing copied
    EXPECT_FALSE(engine.isRunning());
    EXPECT_FALSE(fs::exists(temp / "dst/copy"));
    EXPECT_EQ(readText(temp / "dst/taken"), "old");
}

// Gives nullopt when getxattr fails, which covers an absent attribute but also a value longer than
// the 256-byte buffer, so compared values have to fit. The string is built with its length because
// binary values such as a capability contain zero bytes.
std::optional<std::string> attribute(const std::string& path, const char* name) {
    char value[256];
    const ssize_t length = ::getxattr(path.c_str(), name, value, sizeof value);
    if (length < 0) {
        return std::nullopt;
    }
    return std::string(value, static_cast<std::size_t>(length));
}

// File capability cap_net_raw+ep: revision 2 with the effective flag (0x02000001), then
// the permitted set's low word with bit 13 (CAP_NET_RAW), all little-endian.
std::string capability() {
    // Twenty bytes are one 4-byte header and two sets of two 4-byte words. Bit 13 is bit 5 of the
    // second byte in the word that starts at offset 4, hence 0x20 at index 5.
    std::string cap(20, '\0');
    cap[0] = 0x01;
    cap[3] = 0x02;
    cap[5] = 0x20;
    return cap;
}

// What a source root does not own alone is copied without what would give a user power:
// set-id bits, foreign owners, ACLs, capabilities, device nodes; user.* attributes stay.
TEST(DTCopyEngineTest, UntrustedSourceKeepsNothingThatGivesPower) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "owners, capabilities and device nodes need root";
    }
    TempDir temp;
    const std::string src = temp / "src";
    writeText(src + "/helper", "#!/bin/sh\n");
    writeText(src + "/sub/data", "data");
    // The owner has to be changed first: chown clears set-id bits and drops a file capability, so
    // the mode and the capability are set after it.
    ASSERT_EQ(::chown((src + "/helper").c_str(), 4242, 4343), 0);
    ASSERT_EQ(::chmod((src + "/helper").c_str(), 06755), 0);
    ASSERT_EQ(::chmod((src + "/sub").c_str(), 02775), 0);
    ASSERT_EQ(::setxattr((src + "/helper").c_str(), "user.origin", "image", 5, 0), 0);
    // Some file systems refuse this attribute or the ACL below. The two flags record whether they
    // were really stored, so that the trusted copy is asked to keep just what the source has.
    const bool capabilities = ::setxattr((src + "/helper").c_str(), "security.capability",
                                         capability().data(), capability().size(), 0) == 0;
    const std::string acl = aclNamingUser(4242);
    const bool acls = ::setxattr((src + "/sub/data").c_str(), "system.posix_acl_access", acl.data(),
                                 acl.size(), 0) == 0;
    fs::create_directory(temp / "dst");
    DTCopyEngine::Options untrusted;
    untrusted.owner = 0;
    untrusted.group = 0;

    const Copy copied =
        copy(src, temp / "dst", "copy", std::chrono::hours(1), {true, true, untrusted});
    ASSERT_EQ(copied.statuses.back().statusCode, 0);
    for (const char* object : {"", "/helper", "/sub", "/sub/data"}) {
        SCOPED_TRACE(object);
        const struct stat info = statOf(temp / "dst/copy" + object);
        EXPECT_EQ(info.st_uid, 0u);
        EXPECT_EQ(info.st_gid, 0u);
        EXPECT_EQ(info.st_mode & (S_ISUID | S_ISGID), 0u);
    }
    // From 06755 the set-id bits go and 0755 stays: the mode is reduced, not replaced by a
    // default.
    EXPECT_EQ(statOf(temp / "dst/copy/helper").st_mode & 07777, 0755u);
    EXPECT_EQ(attribute(temp / "dst/copy/helper", "user.origin"), "image");
    EXPECT_FALSE(attribute(temp / "dst/copy/helper", "security.capability"));
    EXPECT_FALSE(attribute(temp / "dst/copy/sub/data", "system.posix_acl_access"));

    // The same tree, trusted, keeps all of it, as cp -a does.
    const Copy kept = copy(src, temp / "dst", "kept", std::chrono::hours(1));
    ASSERT_EQ(kept.statuses.back().statusCode, 0);
    EXPECT_EQ(statOf(temp / "dst/kept/helper").st_mode & 07777, 06755u);
    EXPECT_EQ(statOf(temp / "dst/kept/helper").st_uid, 4242u);
    EXPECT_EQ(statOf(temp / "dst/kept/sub").st_mode & 07777, 02775u);
    EXPECT_EQ(attribute(temp / "dst/kept/helper", "user.origin"), "image");
    if (capabilities) {
        EXPECT_EQ(attribute(temp / "dst/kept/helper", "security.capability"), capability());
    }
    if (acls) {
        EXPECT_EQ(attribute(temp / "dst/kept/sub/data", "system.posix_acl_access"), acl);
    }

    // Device nodes, fifos and sockets are refused before anything is copied.
    for (const mode_t type : {S_IFCHR, S_IFIFO, S_IFSOCK}) {
        SCOPED_TRACE(type);
        const std::string special = src + "/sub/special";
        // The device number counts for the character device alone and is ignored for the other
        // types. The node is unlinked at the end of each round, so the refusal is for the type
        // under test and not for one left from before.
        ASSERT_EQ(::mknod(special.c_str(), type | 0666, type == S_IFCHR ? makedev(1, 3) : 0), 0);
        const Copy refused =
            copy(src, temp / "dst", "refused", std::chrono::hours(1), {true, true, untrusted});
        EXPECT_EQ(refused.statuses.back().statusCode, EPERM);
        EXPECT_EQ(refused.statuses.back().currentItem, special);
        EXPECT_EQ(refused.statuses.back().stage, Stage::Preflighting)
            << "refused while copying, not before";
        EXPECT_EQ(refused.statuses.back().completedBytes, 0u);
        EXPECT_FALSE(fs::exists(temp / "dst/refused"));
        ::unlink(special.c_str());
    }
}

// Three names of one inode must come out as three names of one new inode, not as three files with
// equal content. The link count of 3 also shows that no further name, such as a temporary one, is
// left on it.
TEST(DTCopyEngineTest, HardLinksInsideTheTreeStayHardLinks) {
    TempDir temp;
    const std::string src = temp / "src";
    writeText(src + "/a", "shared");
    writeText(src + "/alone", "alone");
    writeText(temp / "outside", "outside");
    fs::create_directories(src + "/sub/deeper");
    fs::create_hard_link(src + "/a", src + "/b");
    fs::create_hard_link(src + "/a", src + "/sub/deeper/c");
    fs::create_hard_link(temp / "outside", src + "/sub/in");
    fs::create_directory(temp / "dst");
    const Copy result = copy(src, temp / "dst", "copy", std::chrono::hours(1));
    ASSERT_EQ(result.statuses.back().statusCode, 0);
    const std::string dst = temp / "dst/copy";
    const ino_t a = statOf(dst + "/a").st_ino;
    EXPECT_EQ(statOf(dst + "/b").st_ino, a);
    EXPECT_EQ(statOf(dst + "/sub/deeper/c").st_ino, a);
    EXPECT_EQ(statOf(dst + "/a").st_nlink, 3u);
    EXPECT_NE(statOf(dst + "/alone").st_ino, a);
    EXPECT_EQ(statOf(dst + "/sub/in").st_nlink, 1u);  // its other link is not copied
    EXPECT_EQ(readText(dst + "/sub/deeper/c"), "shared");
    // However names of a shared file are counted, the total worked out beforehand and the progress
    // made while copying must agree, or the copy would end short of or beyond its total.
    EXPECT_EQ(result.statuses.back().completedBytes, result.statuses.back().totalBytes);
}

// A file whose copy fails midway is never left under its name, cut; nor is its temporary.
TEST(DTCopyEngineTest, FailedFileLeavesNothingHalfWritten) {
    struct Case {
        const char* what;
        bool unnamedFiles;
        bool copyFileRange;
        bool sizeLimit;  // else the source shrinks
        bool sparse;     // the 32 MiB file with 8 KiB of data, else 20 MiB of data
        int code;
    };
    const Case cases[] = {
        {"file size limit, unnamed", true, true, true, false, EFBIG},
        {"file size limit, named temporary", false, false, true, false, EFBIG},
        {"source shrinks, unnamed", true, true, false, false, ENODATA},
        {"source shrinks, named temporary, read/write", false, false, false, false, ENODATA},
        // Shrunk to a hole only: no read ever finds the end.
        {"sparse source shrinks, unnamed", true, true, false, true, ENODATA},
        {"sparse, file size limit, read/write", false, true, true, true, EFBIG},
    };
    // Writing past the file size limit raises SIGXFSZ, which by default ends the process. Once it
    // is ignored, the write fails with EFBIG instead, which the engine can report. The old handler
    // is put back at the end.
    const auto previous = std::signal(SIGXFSZ, SIG_IGN);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir temp;
        const std::string big = temp / "src/big";
        const auto makeBig = [&] {
            if (c.sparse) {
                makeSparse(big);
            } else {
                writeText(big, std::string((std::size_t{20} << 20) + 7, 'z'));
            }
        };
        writeText(temp / "src/small", "small");
        makeBig();
        fs::create_directory(temp / "dst");
        rlimit saved{};
        ::getrlimit(RLIMIT_FSIZE, &saved);
        // The limit is lowered after the source has been written, because 20 MiB would not fit
        // under 4 MiB either. Just the soft limit changes, so it can be raised again without
        // privileges. The sparse file exceeds it too, as its first data lies at 5 MiB.
        if (c.sizeLimit) {
            rlimit limit = saved;
            limit.rlim_cur = std::size_t{4} << 20;
            ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
        }
        Knobs knobs{c.copyFileRange, c.unnamedFiles, trusted()};
        // The same source is copied within its tree and then on its own; both must fail on big and
        // leave dst empty.
        for (const std::string& source : {temp / "src", big}) {
            const std::string name = source == big ? "big-copy" : "tree";
            bool shrunk = false;
            const Copy result = copy(source, temp / "dst", name, std::chrono::microseconds(0),
                                     knobs, [&](const DTCopyEngine::Status& status) {
                                         // Cuts the source to 1 MiB once, when the engine is at
                                         // big and has already counted some bytes, so that the
                                         // size it learned earlier no longer holds.
                                         if (!c.sizeLimit && !shrunk && status.currentItem == big &&
                                             status.completedBytes > 0) {
                                             shrunk = ::truncate(big.c_str(), 1 << 20) == 0;
                                         }
                                     });
            ASSERT_EQ(result.started, 0);
            EXPECT_EQ(result.statuses.back().statusCode, c.code);
            EXPECT_EQ(result.statuses.back().currentItem, big);
            // Restores the source for the second round. With the size limit in force shrunk stays
            // false, so the file is not rewritten under a limit it would not fit.
            if (shrunk) {
                makeBig();
            }
        }
        ::setrlimit(RLIMIT_FSIZE, &saved);
        EXPECT_TRUE(fs::is_empty(temp / "dst")) << "a cut file or a partial tree was left";
    }
    std::signal(SIGXFSZ, previous);
}

// Where no unnamed file can be made, a temporary name is used; one left by a copy that died
// is cleared when the same name is copied again, one that a live copy holds is not.
// A hidden temporary left by a copy that died is cleared when the same name is copied again;
// one that a live copy holds, and another name's, are not.
// Before it copies into a folder the engine sweeps what dead copies left there, of any name,
// and nothing else: not a live copy's, not a name without the mark, not through a link.
TEST(DTCopyEngineTest, UnlockedTemporariesInTheFolderAreSweptBeforeACopy) {
    TempDir temp;
    writeText(temp / "zentu.ini", "fresh");
    writeText(temp / "bin/tool", "tool");
    writeText(temp / "outside/kept", "kept");
    // A swept name is a dot, the target's name, ".dtcopy-" and six characters. The unmarked file
    // has five and must stay. The link has a fitting name but is not a temporary file or folder,
    // so it stays too, and what it points to is left alone.
    const std::string staleFile = temp / "dst/.zentu.ini.dtcopy-Ab12Cd";
    const std::string staleTree = temp / "dst/.bin.dtcopy-Ab12Cd";
    const std::string other = temp / "dst/.other.ini.dtcopy-Ab12Cd";
    const std::string live = temp / "dst/.zentu.ini.dtcopy-Zz99Yy";
    const std::string unmarked = temp / "dst/.other.ini.dtcopy-Ab12C";
    const std::string link = temp / "dst/.outside.dtcopy-Qq11Ww";
    for (const auto& path : {staleFile, live, other, unmarked, staleTree + "/deeper/tool"}) {
        writeText(path, "cut");
    }
    fs::create_symlink(temp / "outside", link);
    // A link inside a dead tree goes with the tree. The sweep must remove the link itself and not
    // descend into outside, which the later check of outside/kept confirms.
    fs::create_symlink(temp / "outside", staleTree + "/deeper/out");
    const UniqueFd holder(::open(live.c_str(), O_RDONLY | O_CLOEXEC));
    // The lock is what tells a live temporary from a dead one. inUse has to stay held through both
    // copies, as each of them sweeps dst; releasing it sooner would let the second copy remove the
    // file.
    UniqueFd inUse = DTTemporaries::takeInUseLock(holder.get());  // a live copy's
    ASSERT_TRUE(inUse);
    // Unnamed files are switched off, so this copy makes a marked temporary of its own in dst; the
    // final list shows that it is gone as well.
    const Copy file = copy(temp / "zentu.ini", temp / "dst", "zentu.ini", std::chrono::hours(1),
                           {true, false, trusted()});
    ASSERT_EQ(file.statuses.back().statusCode, 0);
    const Copy tree = copy(temp / "bin", temp / "dst", "bin", std::chrono::hours(1));
    ASSERT_EQ(tree.statuses.back().statusCode, 0);
    inUse.reset();
    EXPECT_EQ(readText(temp / "dst/zentu.ini"), "fresh");
    EXPECT_EQ(readText(temp / "dst/bin/tool"), "tool");
    EXPECT_EQ(readText(temp / "outside/kept"), "kept");
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(temp / "dst")) {
        names.insert(entry.path().filename().string());
    }
    // Comparing the whole set catches both a leftover and an entry removed by mistake. The dead
    // file, the dead tree and the dead temporary of another name are gone; the two copies, the
    // locked file, the short suffix and the link remain.
    EXPECT_EQ(names, (std::set<std::string>{"zentu.ini", "bin", ".zentu.ini.dtcopy-Zz99Yy",
                                            ".other.ini.dtcopy-Ab12C", ".outside.dtcopy-Qq11Ww"}));
}

}  // namespace
