/*
 * Runs the copy engine on trees in a temporary folder and compares the result with the source by
 * metadata, content and link target. The copy() helper schedules an engine on the current thread's
 * run loop, starts it and runs the loop until a status arrives with the engine no longer running;
 * the tests then judge the collected statuses. The interval decides how many there are: one hour
 * leaves just the final one, zero lets intermediate ones through. Foreign owners and access times
 * are covered only when the tests run as root.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "TempDir.h"
#include "deploy/DTCopyEngine.h"
#include "platform/RunLoop.h"

namespace {

namespace fs = std::filesystem;
using Stage = DTCopyEngine::Stage;

// What one copy() run observed. started stays -1 until start() has answered, and statuses stays
// empty if start() refused, so a test must assert started before it uses front() or back().
struct Copy {
    std::int32_t started = -1;
    std::vector<DTCopyEngine::Status> statuses;
    bool offThread = false;
};

// Copies source into folder/name on this thread's loop and gathers every status.
Copy copy(const std::string& source, const std::string& folder, const std::string& name,
          std::chrono::microseconds interval, bool copyFileRange = true,
          std::function<void(const DTCopyEngine::Status&)> onStatus = nullptr) {
    Copy result;
    DTCopyEngine::ItemRef sourceRef;
    DTCopyEngine::ItemRef folderRef;
    EXPECT_EQ(DTCopyEngine::makeRef(source, &sourceRef), 0);
    EXPECT_EQ(DTCopyEngine::makeRef(folder, &folderRef), 0);
    RunLoop& loop = RunLoop::current();
    DTCopyEngine engine;
    engine.setUseCopyFileRange(copyFileRange);
    engine.schedule(loop);
    const auto thread = std::this_thread::get_id();
    result.started = engine.start(
        sourceRef, folderRef, name,
        [&](DTCopyEngine& e, const DTCopyEngine::Status& status) {
            result.offThread |= std::this_thread::get_id() != thread;
            result.statuses.push_back(status);
            if (onStatus) {
                onStatus(status);
            }
            // The engine already counts as not running when it delivers its last status, after
            // success and failure alike; nothing else here stops the loop.
            if (!e.isRunning()) {
                loop.stop();
            }
        },
        interval);
    // After a refused start no status would come to stop the loop, and run() would not return.
    if (result.started == DTCopyEngine::kStatusOK) {
        loop.run();
    }
    engine.unschedule();
    return result;
}

// Uses lstat, so that a symlink is described itself and a dangling one still has a result. A
// failed call is recorded as a test failure and yields a zeroed struct.
struct stat statOf(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info;
}

// Sets the access time to seconds plus 111 ns and the modification time to ten seconds later plus
// 222 ns; the nanoseconds reveal a copy that keeps whole seconds only or mixes the two up. A link
// is stamped itself, not its target.
void setTimes(const std::string& path, long seconds) {
    const timespec times[2] = {{seconds, 111}, {seconds + 10, 222}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Compares file type and mode, owner, group, modification time to the nanosecond, and then content
// or link target. Access times are left out because reading the content here can change them.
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

// A tree of every kind of object, with modes, owners and times worth keeping.
std::vector<std::string> makeSource(const std::string& src) {
    writeText(src + "/small", "small");
    writeText(src + "/empty", "");
    // 20 MiB + 7 = 20971527 bytes: large enough to need several slices, and an odd size, so that
    // the last piece is a partial one.
    writeText(src + "/nested/deeper/big", std::string((std::size_t{20} << 20) + 7, 'z'));
    writeText(src + "/readonly/inside", "inside");
    fs::create_symlink("../small", src + "/nested/link");
    fs::create_symlink("/nonexistent", src + "/dangling");
    EXPECT_EQ(::mkfifo((src + "/fifo").c_str(), 0640), 0);
    ::chmod((src + "/small").c_str(), 04751);
    ::chmod((src + "/readonly/inside").c_str(), 0400);
    ::chmod((src + "/readonly").c_str(), 0555);
    // Only root may give files away; for other users the whole tree keeps their own ids. lchown is
    // needed for the link, as chown would change its target.
    if (::geteuid() == 0) {
        EXPECT_EQ(::lchown((src + "/nested/link").c_str(), 4242, 4343), 0);
        EXPECT_EQ(::chown((src + "/nested/deeper").c_str(), 4242, 4343), 0);
        EXPECT_EQ(::chown((src + "/small").c_str(), 4242, 4343), 0);
        ::chmod((src + "/small").c_str(), 04751);  // chown cleared it
    }
    // Parents stand before their children, which the reversed walk below relies on; the empty
    // string is src itself.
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
        // Each object gets a second of its own, so a time taken from the wrong object shows:
        // /fifo, reached first, has access time 1000000000, and src, the last of eleven,
        // 1000000010.
        setTimes(src + *it, 1000000000 + static_cast<long>(it - objects.rbegin()));
    }
    return objects;
}

TEST(DTCopyEngineTest, CopiesEveryKindOfObjectWithItsMetadata) {
    for (const bool copyFileRange : {true, false}) {
        SCOPED_TRACE(copyFileRange ? "copy_file_range" : "read/write");
        TempDir temp;
        const std::string src = temp / "src";
        const auto objects = makeSource(src);
        fs::create_directory(temp / "dst");
        const Copy result = copy(src, temp / "dst", "copy", std::chrono::hours(1), copyFileRange);
        ASSERT_EQ(result.started, 0);
        ASSERT_EQ(result.statuses.size(), 1u);  // nothing but the end within the interval
        EXPECT_EQ(result.statuses.back().stage, Stage::Complete);
        EXPECT_EQ(result.statuses.back().statusCode, 0);
        EXPECT_FALSE(result.offThread);
        for (const std::string& object : objects) {
            if (::geteuid() == 0) {  // only root reads the source without touching it
                // Has to come before expectSameObject(), which reads the copy: with the access
                // time older than the modification time, even a relatime mount would then update
                // it.
                EXPECT_EQ(statOf(temp / "dst/copy" + object).st_atim.tv_nsec, 111) << object;
            }
            expectSameObject(src + object, temp / "dst/copy" + object);
        }
    }
}

TEST(DTCopyEngineTest, SingleObjectsAreCopiedUnderTheNewName) {
    TempDir temp;
    writeText(temp / "file", "data");
    ::chmod((temp / "file").c_str(), 0604);
    setTimes(temp / "file", 1234567890);
    fs::create_symlink("file", temp / "link");
    fs::create_directory(temp / "dst");
    // The copied link points at "file", which dst does not contain, so this passes only if the
    // link is copied as a link and compared without being followed.
    for (const char* name : {"file", "link"}) {
        SCOPED_TRACE(name);
        const Copy result = copy(temp / name, temp / "dst", std::string(name) + "-copy",
                                 std::chrono::microseconds(0));
        ASSERT_EQ(result.started, 0);
        EXPECT_EQ(result.statuses.back().stage, Stage::Complete);
        expectSameObject(temp / name, temp / "dst/" + name + "-copy");
    }
}

TEST(DTCopyEngineTest, StatusGoesFromPreflightingToRunningToComplete) {
    TempDir temp;
    const std::string src = temp / "src";
    makeSource(src);
    fs::create_directory(temp / "dst");
    const Copy result = copy(src, temp / "dst", "copy", std::chrono::microseconds(0));
    ASSERT_EQ(result.started, 0);
    // "small" gives 5 bytes, the big file 20971527 and "inside" 6, in all 20971538; links, the
    // fifo, folders and the empty file add nothing.
    const std::uint64_t total = 5 + (std::uint64_t{20} << 20) + 7 + 6;
    ASSERT_GE(result.statuses.size(), 3u);
    EXPECT_EQ(result.statuses.front().stage, Stage::Preflighting);
    EXPECT_EQ(result.statuses.back().stage, Stage::Complete);
    EXPECT_FALSE(result.statuses.back().currentItem);
    EXPECT_EQ(result.statuses.back().completedBytes, total);
    std::uint64_t completed = 0;
    int stage = 0;
    bool sawBigFile = false;
    for (const DTCopyEngine::Status& status : result.statuses) {
        EXPECT_EQ(status.statusCode, 0);
        // A stage may repeat but not go back. The comparison relies on the enumerators' values
        // rising in the order of the stages.
        EXPECT_GE(static_cast<int>(status.stage), stage);
        stage = static_cast<int>(status.stage);
        EXPECT_GE(status.completedBytes, completed);
        completed = status.completedBytes;
        if (status.stage == Stage::Running) {
            EXPECT_EQ(status.totalBytes, total);
            EXPECT_LE(status.completedBytes, total);
            ASSERT_TRUE(status.currentItem);
            // With position 0, rfind can match at the start alone, so this is a prefix test: the
            // item reported is a path in the source, not in the destination.
            EXPECT_EQ(status.currentItem->rfind(src, 0), 0u) << *status.currentItem;
            sawBigFile |= *status.currentItem == src + "/nested/deeper/big" &&
                          status.completedBytes > 0 && status.completedBytes < total;
        }
    }
    EXPECT_TRUE(sawBigFile) << "a large file is copied in slices, with status between them";
}

TEST(DTCopyEngineTest, EmptyTreeHasNoBytesToCount) {
    TempDir temp;
    fs::create_directories(temp / "src/a/b");
    fs::create_directory(temp / "dst");
    const Copy result = copy(temp / "src", temp / "dst", "copy", std::chrono::microseconds(0));
    ASSERT_EQ(result.started, 0);
    // The total is zero in the final status too, so whoever turns these numbers into a progress
    // fraction must not divide by it unchecked.
    for (const auto& status : result.statuses) {
        EXPECT_EQ(status.totalBytes, 0u);
        EXPECT_EQ(status.completedBytes, 0u);
    }
    EXPECT_EQ(result.statuses.back().stage, Stage::Complete);
    EXPECT_TRUE(fs::is_directory(temp / "dst/copy/a/b"));
}

TEST(DTCopyEngineTest, FailureReportsTheItemAndLeavesWhatWasCopied) {
    TempDir temp;
    writeText(temp / "src/sub/file", "new");
    ::chmod((temp / "src/sub").c_str(), 0750);
    fs::create_directory(temp / "dst");
    // Once the copy has made dst/copy/sub, something takes the file's place there.
    const Copy result = copy(
        temp / "src", temp / "dst", "copy", std::chrono::microseconds(0), true,
        [&](const DTCopyEngine::Status& status) {
            // A status without an item compares unequal to the path and is passed over. The zero
            // interval matters: with a longer one, the status between making sub and creating the
            // file in it could be left out, and the file would never be blocked.
            if (status.currentItem == temp / "src/sub" && !fs::exists(temp / "dst/copy/sub/file")) {
                writeText(temp / "dst/copy/sub/file", "in the way");
            }
        });
    ASSERT_EQ(result.started, 0);
    const DTCopyEngine::Status& last = result.statuses.back();
    // An object already in the way ends the copy with EEXIST instead of being overwritten. The
    // partial tree stays, and sub has its source mode 0750 although its contents were not
    // finished.
    EXPECT_EQ(last.statusCode, EEXIST);
    EXPECT_EQ(last.currentItem, temp / "src/sub/file");
    EXPECT_EQ(readText(temp / "dst/copy/sub/file"), "in the way");
    EXPECT_EQ(statOf(temp / "dst/copy/sub").st_mode & 07777, 0750u);
    // The error comes once, in the last status; the ones before it carry code 0.
    EXPECT_EQ(std::count_if(result.statuses.begin(), result.statuses.end(),
                            [](const auto& s) { return s.statusCode != 0; }),
              1);
}

TEST(DTCopyEngineTest, RefusesToStartOnBadArguments) {
    TempDir temp;
    fs::create_directories(temp / "src/inner");
    writeText(temp / "dst/taken", "old");
    DTCopyEngine::ItemRef source;
    DTCopyEngine::ItemRef folder;
    DTCopyEngine::ItemRef inner;
    DTCopyEngine::ItemRef file;
    ASSERT_EQ(DTCopyEngine::makeRef(temp / "src", &source), 0);
    ASSERT_EQ(DTCopyEngine::makeRef(temp / "dst", &folder), 0);
    ASSERT_EQ(DTCopyEngine::makeRef(temp / "src/inner", &inner), 0);
    ASSERT_EQ(DTCopyEngine::makeRef(temp / "dst/taken", &file), 0);
    EXPECT_EQ(DTCopyEngine::makeRef(temp / "missing", nullptr), ENOENT);
    EXPECT_EQ(DTCopyEngine::makeRef("", nullptr), ENOENT);

    DTCopyEngine engine;
    const auto ignore = [](DTCopyEngine&, const DTCopyEngine::Status&) {};
    const auto never = std::chrono::hours(1);
    EXPECT_EQ(engine.start(source, folder, "x", ignore, never), EINVAL) << "not scheduled";
    engine.schedule(RunLoop::current());
    // The new name must be a single path component; a slash or a dot entry would put the copy
    // somewhere other than directly under the folder.
    for (const char* name : {"", ".", "..", "a/b"}) {
        EXPECT_EQ(engine.start(source, folder, name, ignore, never), EINVAL) << name;
    }
    // A destination at or below the source would make the tree grow while it is being copied.
    EXPECT_EQ(engine.start(source, inner, "x", ignore, never), EINVAL);
    EXPECT_EQ(engine.start(source, source, "x", ignore, never), EINVAL);
    EXPECT_EQ(engine.start(source, file, "x", ignore, never), ENOTDIR);
    EXPECT_FALSE(engine.isRunning());

    // The refusals above leave the engine usable. start() only accepts the job: the copying waits
    // for the run loop, which this test does not run.
    ASSERT_EQ(engine.start(source, folder, "copy", ignore, never), 0);
    EXPECT_TRUE(engine.isRunning());
    // An engine handles one copy at a time, even when the second would go to another name.
    EXPECT_EQ(engine.start(source, folder, "other", ignore, never), EBUSY);
    engine.cancel();  // before the loop ran: nothing copied
    EXPECT_FALSE(engine.isRunning());
    EXPECT_FALSE(fs::exists(temp / "dst/copy"));
    EXPECT_EQ(readText(temp / "dst/taken"), "old");
}

}  // namespace
