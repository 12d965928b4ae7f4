// The copy engine with a tree's contents on several workers: the same copy, object for object,
// as the one-thread copy with one worker, with fewer than the folders and with more; hard links
// across folders, holes, extended attributes, what an untrusted source may not keep; the
// status; a failure or a cancel that stops every worker and leaves nothing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "CopyRun.h"
#include "TempDir.h"
#include "files/DTCopyEngine.h"
#include "platform/loop/RunLoop.h"

namespace {

namespace fs = std::filesystem;
using Stage = DTCopyEngine::Stage;

using copytest::Copy;
using copytest::setTimes;

// Copies source into folder/name on this thread's loop with workers, gathering every status;
// onStatus may act on the engine.
Copy copy(const std::string& source, const std::string& folder, const std::string& name,
          std::size_t workers, DTCopyEngine::Options options = {.trustedSource = true},
          std::chrono::microseconds interval = std::chrono::hours(1),
          const std::function<void(DTCopyEngine&, const DTCopyEngine::Status&)>& onStatus = {}) {
    options.workers = workers;
    DTCopyEngine engine;
    return copytest::run(engine, DTCopyEngine::makeRef(source).value(),
                         DTCopyEngine::makeRef(folder).value(), name, options, interval, onStatus);
}

// Folders of three levels, more at the second than any worker count below: files of every
// size (one of them sparse), links, a fifo, hard links between folders, user attributes,
// set-id bits, a read-only folder, owners and times.
void makeSource(const std::string& src) {
    for (int a = 0; a < 3; ++a) {
        for (int b = 0; b < 6; ++b) {
            const std::string folder = src + "/a" + std::to_string(a) + "/b" + std::to_string(b);
            for (int f = 0; f < 40; ++f) {
                writeText(folder + "/f" + std::to_string(f),
                          std::string(static_cast<std::size_t>(f * 97 + a), 'x'));
            }
            fs::create_symlink("f1", folder + "/link");
            fs::create_directories(folder + "/empty");
        }
    }
    writeText(src + "/a1/big", std::string((std::size_t{12} << 20) + 3, 'b'));
    {
        const int fd = ::open((src + "/a2/sparse").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0640);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(::pwrite(fd, "data", 4, off_t{1} << 20), 4);
        EXPECT_EQ(::ftruncate(fd, off_t{6} << 20), 0);
        ::close(fd);
    }
    // One file with links in three folders, and one whose other link stays outside.
    fs::create_hard_link(src + "/a0/b0/f5", src + "/a1/b3/same");
    fs::create_hard_link(src + "/a0/b0/f5", src + "/a2/b5/also");
    writeText(src + "/../outside", "out");
    fs::create_hard_link(src + "/../outside", src + "/a0/in");
    ASSERT_EQ(::mkfifo((src + "/a0/b1/fifo").c_str(), 0640), 0);
    ASSERT_EQ(::setxattr((src + "/a1/b2/f3").c_str(), "user.note", "kept", 4, 0), 0);
    ::chmod((src + "/a2/b4/f7").c_str(), 04755);
    ::chmod((src + "/a1/b1").c_str(), 0555);
    if (::geteuid() == 0) {
        ::lchown((src + "/a0/b2/link").c_str(), 4242, 4343);
        ::chown((src + "/a2/b2").c_str(), 4242, 4343);
        ::chown((src + "/a0/b3/f9").c_str(), 4242, 4343);
    }
    // Times last, deepest first, so that nothing made afterwards changes them.
    std::vector<std::string> all;
    for (const auto& entry : fs::recursive_directory_iterator(src)) {
        all.push_back(entry.path());
    }
    std::sort(all.rbegin(), all.rend());
    all.push_back(src);
    long seconds = 1000000000;
    for (const std::string& path : all) {
        setTimes(path, seconds++);
    }
}

// What a copy keeps of every object below root, by relative path: kind and mode, owner, times,
// size, content or link target, user attributes, and which objects share an inode.
std::map<std::string, std::string> describe(const std::string& root) {
    std::map<std::string, std::string> tree;
    std::map<ino_t, std::string> firstOfInode;
    std::vector<std::string> paths{root};
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        paths.push_back(entry.path());
    }
    for (const std::string& path : paths) {
        struct stat st {};
        ::lstat(path.c_str(), &st);
        std::string d = std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + ":" +
                        std::to_string(st.st_gid) + " m" + std::to_string(st.st_mtim.tv_sec) + "." +
                        std::to_string(st.st_mtim.tv_nsec);
        const std::string relative = path.substr(root.size());
        if (S_ISREG(st.st_mode)) {
            d += " " + std::to_string(st.st_size) + " " +
                 std::to_string(std::hash<std::string>()(readText(path)));
            d += st.st_blocks * 512 < st.st_size / 2 ? " sparse" : "";
            char value[64] = {};
            const ssize_t n = ::getxattr(path.c_str(), "user.note", value, sizeof value);
            d += n > 0 ? " user.note=" + std::string(value, static_cast<std::size_t>(n)) : "";
            if (st.st_nlink > 1) {
                const auto [it, first] = firstOfInode.emplace(st.st_ino, relative);
                d += " links " + std::to_string(st.st_nlink) + " as " + it->second;
            }
        } else if (S_ISLNK(st.st_mode)) {
            d += " -> " + fs::read_symlink(path).string();
        }
        tree[relative] = d;
    }
    return tree;
}

TEST(DTTreeCopyTest, WorkersMakeTheSameCopyAsOneThread) {
    TempDir temp;
    const std::string src = temp / "tree/src";
    makeSource(src);
    fs::create_directory(temp / "dst");
    const auto source = describe(src);
    ASSERT_GT(source.size(), 700u);
    // One, fewer than the 18 folders, and more than there are.
    for (const std::size_t workers : {1u, 4u, 40u}) {
        SCOPED_TRACE(workers);
        const std::string name = "copy" + std::to_string(workers);
        const Copy result = copy(src, temp / "dst", name, workers);
        ASSERT_EQ(result.started, 0);
        ASSERT_EQ(result.statuses.size(), 1u);  // nothing but the end within the interval
        const DTCopyEngine::Status& last = result.statuses.back();
        EXPECT_EQ(last.stage, Stage::Complete);
        EXPECT_EQ(last.statusCode, 0);
        EXPECT_EQ(last.completedBytes, last.totalBytes);
        EXPECT_FALSE(result.offThread);
        auto copied = describe(temp / "dst/" + name);
        // The link to a file outside the tree has one link in the copy.
        EXPECT_EQ(copied.at("/a0/in").find(" links "), std::string::npos);
        auto expected = source;
        expected["/a0/in"] = expected["/a0/in"].substr(0, expected["/a0/in"].find(" links "));
        EXPECT_EQ(copied, expected);
        std::size_t entries = 0;
        for ([[maybe_unused]] const auto& entry : fs::directory_iterator(temp / "dst")) {
            ++entries;
        }
        EXPECT_EQ(entries, workers == 1 ? 1u : workers == 4 ? 2u : 3u) << "a temporary is left";
    }
}

TEST(DTTreeCopyTest, AnUntrustedSourceKeepsOnTheWorkersWhatItKeepsOnOne) {
    TempDir temp;
    const std::string src = temp / "tree/src";
    makeSource(src);
    fs::remove(src + "/a0/b1/fifo");
    fs::create_directory(temp / "dst");
    const DTCopyEngine::Options untrusted{
        .trustedSource = false, .owner = ::geteuid(), .group = ::getegid()};
    ASSERT_EQ(copy(src, temp / "dst", "one", 1, untrusted).statuses.back().statusCode, 0);
    ASSERT_EQ(copy(src, temp / "dst", "many", 6, untrusted).statuses.back().statusCode, 0);
    EXPECT_EQ(describe(temp / "dst/many"), describe(temp / "dst/one"));
    struct stat st {};
    ASSERT_EQ(::stat((temp / "dst/many/a2/b4/f7").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u) << "set-id bits are cleared";
    // And a fifo in it is refused before anything is made, naming it.
    ASSERT_EQ(::mkfifo((src + "/a2/b5/fifo").c_str(), 0600), 0);
    const Copy refused = copy(src, temp / "dst", "refused", 6, untrusted);
    EXPECT_EQ(refused.statuses.back().statusCode, EPERM);
    EXPECT_EQ(refused.statuses.back().currentItem, src + "/a2/b5/fifo");
    EXPECT_FALSE(fs::exists(temp / "dst/refused"));
}

// More objects than the first pass takes on one thread before workers walk the tree again.
void makeLarge(const std::string& src) {
    for (int a = 0; a < 5; ++a) {
        for (int f = 0; f < 500; ++f) {
            writeText(src + "/a" + std::to_string(a) + "/f" + std::to_string(f),
                      std::string(static_cast<std::size_t>(f % 7), 'y'));
        }
    }
}

TEST(DTTreeCopyTest, TheFirstPassOfALargeTreeOnWorkersRefusesWhatOneThreadRefuses) {
    TempDir temp;
    const std::string src = temp / "tree/src";
    makeLarge(src);
    // Folders down to the depth bound, in the last folder listed.
    std::string deepest = src + "/a4/deep";  // level 2
    for (std::size_t level = 3; level <= DTCopyEngine::kMaxDepth; ++level) {
        deepest += "/d";
    }
    fs::create_directories(deepest);
    fs::create_directory(temp / "dst");
    const DTCopyEngine::Options untrusted{
        .trustedSource = false, .owner = ::geteuid(), .group = ::getegid()};
    const Copy whole = copy(src, temp / "dst", "whole", 4, untrusted);
    ASSERT_EQ(whole.statuses.back().statusCode, 0);
    EXPECT_EQ(whole.statuses.back().totalBytes, 5u * (71 * 21 + 0 + 1 + 2));
    EXPECT_EQ(whole.statuses.back().completedBytes, whole.statuses.back().totalBytes);
    EXPECT_EQ(describe(temp / "dst/whole"), describe(src));
    for (const std::size_t workers : {1u, 4u}) {
        SCOPED_TRACE(workers);
        // A fifo past the objects the first pass meets on one thread.
        ASSERT_EQ(::mkfifo((src + "/a3/fifo").c_str(), 0600), 0);
        const Copy refused = copy(src, temp / "dst", "refused", workers, untrusted);
        EXPECT_EQ(refused.statuses.back().stage, Stage::Preflighting);
        EXPECT_EQ(refused.statuses.back().statusCode, EPERM);
        EXPECT_EQ(refused.statuses.back().currentItem, src + "/a3/fifo");
        fs::remove(src + "/a3/fifo");
        // A folder one level past the bound.
        fs::create_directory(deepest + "/d");
        const Copy tooDeep = copy(src, temp / "dst", "deep", workers);
        EXPECT_EQ(tooDeep.statuses.back().stage, Stage::Preflighting);
        EXPECT_EQ(tooDeep.statuses.back().statusCode, ENAMETOOLONG);
        EXPECT_EQ(tooDeep.statuses.back().currentItem, deepest + "/d");
        fs::remove(deepest + "/d");
        std::size_t entries = 0;
        for ([[maybe_unused]] const auto& entry : fs::directory_iterator(temp / "dst")) {
            ++entries;
        }
        EXPECT_EQ(entries, 1u) << "something was made before the refusal";
    }
}

TEST(DTTreeCopyTest, StatusComesFromTheLoopWhileWorkersCopy) {
    TempDir temp;
    const std::string src = temp / "tree/src";
    makeSource(src);
    fs::create_directory(temp / "dst");
    const Copy result =
        copy(src, temp / "dst", "copy", 4, {.trustedSource = true}, std::chrono::microseconds(0));
    ASSERT_EQ(result.started, 0);
    ASSERT_GE(result.statuses.size(), 3u);
    EXPECT_EQ(result.statuses.front().stage, Stage::Preflighting);
    EXPECT_EQ(result.statuses.back().stage, Stage::Complete);
    EXPECT_FALSE(result.offThread);
    std::uint64_t completed = 0;
    int stage = 0;
    for (const DTCopyEngine::Status& status : result.statuses) {
        EXPECT_EQ(status.statusCode, 0);
        EXPECT_GE(static_cast<int>(status.stage), stage);
        stage = static_cast<int>(status.stage);
        EXPECT_GE(status.completedBytes, completed);
        completed = status.completedBytes;
        if (status.stage == Stage::Running) {
            EXPECT_LE(status.completedBytes, status.totalBytes);
            ASSERT_TRUE(status.currentItem);
            EXPECT_EQ(status.currentItem->rfind(src, 0), 0u) << *status.currentItem;
        }
    }
    EXPECT_EQ(completed, result.statuses.back().totalBytes);
}

TEST(DTTreeCopyTest, AFailureOnOneWorkerStopsAllAndLeavesNothing) {
    // A file size limit that the big file alone passes: EFBIG, naming it, and no tree left.
    TempDir temp;
    const std::string src = temp / "tree/src";
    makeSource(src);
    fs::create_directory(temp / "dst");
    const auto previous = std::signal(SIGXFSZ, SIG_IGN);
    rlimit saved{};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    rlimit limit = saved;
    limit.rlim_cur = std::size_t{8} << 20;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    const Copy result = copy(src, temp / "dst", "copy", 4);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous);
    ASSERT_EQ(result.started, 0);
    EXPECT_EQ(result.statuses.back().statusCode, EFBIG);
    EXPECT_EQ(result.statuses.back().currentItem, src + "/a1/big");
    EXPECT_EQ(std::count_if(result.statuses.begin(), result.statuses.end(),
                            [](const auto& s) { return s.statusCode != 0; }),
              1);
    EXPECT_TRUE(fs::is_empty(temp / "dst")) << "a partial tree was left";
}

TEST(DTTreeCopyTest, ACancelStopsTheWorkersAndLeavesNothing) {
    TempDir temp;
    const std::string src = temp / "tree/src";
    makeSource(src);
    fs::create_directory(temp / "dst");
    bool cancelled = false;
    const Copy result =
        copy(src, temp / "dst", "copy", 4, {.trustedSource = true}, std::chrono::microseconds(0),
             [&](DTCopyEngine& engine, const DTCopyEngine::Status& status) {
                 if (status.stage == Stage::Running && !cancelled) {
                     cancelled = true;
                     engine.cancel();
                     RunLoop::current().stop();
                 }
             });
    ASSERT_EQ(result.started, 0);
    ASSERT_TRUE(cancelled);
    EXPECT_EQ(result.statuses.back().stage, Stage::Running) << "no status after a cancel";
    EXPECT_TRUE(fs::is_empty(temp / "dst"));
}

}  // namespace
