// The operation flow's walks over real trees: deletes and their reports, mode and owner
// changes and the links they may follow, trees deeper than PATH_MAX, folders swapped for links
// while a walk runs, copies and the errors each operation reports.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>

#include "TempDir.h"
#include "files/DTOperationFlow.h"
#include "files/FlowRun.h"
#include "platform/loop/RunLoop.h"

namespace {

namespace fs = std::filesystem;
using flowtest::info;
using flowtest::modeOf;
using flowtest::Outcome;
using flowtest::Report;
using flowtest::runToEnd;

// A tree of exactly count objects (the top directory included), in nested folders.
void makeTree(const std::string& top, int count) {
    // The top counts as the first object, so count must be at least 1. For 249 the index runs from
    // 0 to 247: folders at 0, 50, 100, 150 and 200, and 243 files, which with the top make 249.
    fs::create_directory(top);
    int made = 1;
    std::string folder = top;
    for (int i = 0; made < count; ++i) {
        if (i % 50 == 0) {
            folder = top + "/d" + std::to_string(i);
            fs::create_directory(folder);
        } else {
            writeText(folder + "/f" + std::to_string(i), "x");
        }
        ++made;
    }
}

// A report is sent for each full 250 objects removed, with none for the rest: 600 objects give
// reports at 250 and 500, while 249 stay just below the first one.
TEST(DTOperationFlowTest, DeleteReportsOncePer250Objects) {
    for (const int count : {600, 249}) {
        SCOPED_TRACE(count);
        TempDir temp;
        const std::string top = temp / "tree";
        makeTree(top, count);
        // The share in a report is measured against this count, so it has to be exact before the
        // percentages below can be.
        ASSERT_EQ(DTOperationFlow::countObjectsAtPath(top), static_cast<std::uint64_t>(count));
        auto flow = DTOperationFlow::create();
        flow->addDeleteObjectOperation(top, info("delete"), false);
        const Outcome outcome = runToEnd(*flow);
        EXPECT_FALSE(outcome.error);
        // The status of the path itself is asked for, so that even a dangling link left in its
        // place would be noticed.
        EXPECT_FALSE(fs::exists(fs::symlink_status(top)));
        if (count == 600) {
            ASSERT_EQ(outcome.reports.size(), 2u);
            EXPECT_DOUBLE_EQ(outcome.reports[0].overall, 250.0 / 600 * 100);
            EXPECT_DOUBLE_EQ(outcome.reports[1].overall, 500.0 / 600 * 100);
            for (const Report& report : outcome.reports) {
                // Searching backwards from position 0 is a test for a prefix: the reported path
                // must lie below the top.
                EXPECT_EQ(report.path->rfind(top + "/", 0), 0u) << *report.path;
                EXPECT_EQ(report.userInfo, info("delete"));
            }
        } else {
            EXPECT_TRUE(outcome.reports.empty());
        }
    }
}

// The total is counted before the walk, so objects added later push the number removed above it.
// The test forces this by adding files from the first report, then checks that the percentage
// stops at 100.
TEST(DTOperationFlowTest, DeleteNeverReportsPastTheWhole) {
    // Objects added during the walk, in a folder it has not read yet, make the count fall
    // short of what the walk meets. While the first report is being handled the walk has not
    // sent the one after the last the main thread may have in hand, so it is still in the
    // folder it began with when that folder holds more objects than those reports cover.
    constexpr int kPerFolder = static_cast<int>(DTOperationFlow::kReportEveryObjects *
                                                (DTOperationFlow::kReportsInFlight + 1)) +
                               50;
    // Four times 250, so that several whole reports fall beyond the number that was counted at the
    // start.
    constexpr int kAdded = 1000;
    TempDir temp;
    const std::string top = temp / "tree";
    for (const char* folder : {"a", "b"}) {
        for (int i = 0; i < kPerFolder; ++i) {
            writeText(top + "/" + folder + "/f" + std::to_string(i), "x");
        }
    }
    auto flow = DTOperationFlow::create();
    flow->setWorkers(1);  // one walk, one folder after the other
    flow->addDeleteObjectOperation(top, std::nullopt, false);
    std::vector<double> reports;
    const bool started = flow->runWithProgressCallback(
        [&](double overall, const std::optional<std::string>& path,
            const std::optional<plist::Dictionary>&) {
            // Done for the first report only. Later on the walk could already have read the other
            // folder, and the new files might then be missed.
            if (reports.empty()) {
                // The walk is in one folder; the other gets many more objects.
                const std::string other = path->rfind(top + "/a/", 0) == 0 ? "/b/" : "/a/";
                // The names begin with "g" so that they are new objects; writing over the "f"
                // files would not change the number the walk meets.
                for (int i = 0; i < kAdded; ++i) {
                    writeText(top + other + "g" + std::to_string(i), "x");
                }
            }
            reports.push_back(overall);
        },
        [&](const std::optional<plist::Dictionary>&, const std::optional<Error>& error) {
            EXPECT_FALSE(error);
            RunLoop::main().stop();
        });
    ASSERT_TRUE(started);
    RunLoop::main().run();
    EXPECT_FALSE(fs::exists(fs::symlink_status(top)));
    // The objects met: the top, two folders, their files and the ones added; fewer counted.
    const auto met = static_cast<std::uint64_t>(3 + 2 * kPerFolder + kAdded);
    // The division drops the rest, just as the walk sends nothing for a last group that is not
    // full.
    ASSERT_EQ(reports.size(), met / DTOperationFlow::kReportEveryObjects);
    for (const double overall : reports) {
        EXPECT_GE(overall, 0.0);
        EXPECT_LE(overall, 100.0);
    }
    // The last report comes at most 249 objects before the end, and 1000 were added, so at least
    // 751 more than the counted total are gone by then. Without a limit the value would be above
    // 100.
    EXPECT_DOUBLE_EQ(reports.back(), 100.0);
}

// The path given is a link to a folder that has contents. Following it would empty the target, so
// both the missing link and the kept file are checked.
TEST(DTOperationFlowTest, DeleteRemovesALinkNotItsTarget) {
    TempDir temp;
    writeText(temp / "target/file", "kept");
    fs::create_directory_symlink(temp / "target", temp / "link");
    auto flow = DTOperationFlow::create();
    flow->addDeleteObjectOperation(temp / "link", std::nullopt, false);
    EXPECT_FALSE(runToEnd(*flow).error);
    EXPECT_FALSE(fs::exists(fs::symlink_status(temp / "link")));
    EXPECT_EQ(readText(temp / "target/file"), "kept");
}

// Owner and group that a CHMOD gives: others than the files have when we may give them.
std::pair<uid_t, gid_t> newOwner() {
    // Only root may give a file to somebody else. Any other user gets its own ids, so the change
    // of owner is still carried out but alters nothing, and the owner checks then tell little.
    return ::geteuid() == 0 ? std::pair<uid_t, gid_t>{4242, 4343}
                            : std::pair<uid_t, gid_t>{::geteuid(), ::getegid()};
}

// A recursive change over files, a folder and one link that leads out of the tree. Everything
// inside gets the mode for its kind and the new owner, and the file behind the link keeps what it
// had.
TEST(DTOperationFlowTest, ChmodGivesModesAndOwnersThroughLinksInsideTheTreeOnly) {
    TempDir temp;
    const std::string d = temp / "d";
    writeText(d + "/f", "f");
    writeText(d + "/s/g", "g");
    writeText(temp / "outside", "o");
    fs::create_symlink(temp / "outside", d + "/s/outer");
    // For a user other than root, a folder without its search bit cannot be entered, so the walk
    // has to give d its new mode before it goes on to what lies in it.
    for (const auto& p : {d, d + "/s", d + "/f", d + "/s/g", temp / "outside"}) {
        ::chmod(p.c_str(), 0600);
    }
    struct stat before {};
    ASSERT_EQ(::stat((temp / "outside").c_str(), &before), 0);
    const auto [owner, group] = newOwner();
    auto flow = DTOperationFlow::create();
    // The first mode is for files and the second for folders, as the checks below show.
    flow->addCHMODObjectOperation(d, owner, group, 0644, 0755, true, std::nullopt, false);
    ASSERT_FALSE(runToEnd(*flow).error);
    EXPECT_EQ(modeOf(d), 0755u);
    EXPECT_EQ(modeOf(d + "/s"), 0755u);
    EXPECT_EQ(modeOf(d + "/f"), 0644u);
    EXPECT_EQ(modeOf(d + "/s/g"), 0644u);
    // This local hides the helper of the same name for the rest of the test.
    struct stat info {};
    ASSERT_EQ(::stat((d + "/s/g").c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, owner);
    EXPECT_EQ(info.st_gid, group);
    // A link out of the tree is not followed: what it points at keeps mode and owner.
    ASSERT_EQ(::stat((temp / "outside").c_str(), &info), 0);
    // The mask drops the bits for the kind of file and keeps the permission and set-id bits.
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(info.st_uid, before.st_uid);
}

// Six links lie directly in d and differ in how their targets are written. The change is not
// recursive, so whatever happens to an object in d/sub shows that its link was followed.
TEST(DTOperationFlowTest, ChmodFollowsLinksBelowTheTargetOnlyToObjectsInsideIt) {
    // One level only: the objects below d/sub are reached through links alone.
    TempDir temp;
    const std::string d = temp / "d";
    writeText(d + "/sub/deep", "x");
    writeText(d + "/sub/by-alias", "x");
    fs::create_directory(d + "/sub/dir");
    writeText(temp / "outside", "o");
    fs::create_directory(temp / "outside-dir");
    // An alias for the folder that holds the tree. A target written through it does reach an
    // object in d, but its text does not begin with the real path of d.
    fs::create_directory_symlink(temp.path(), temp / "alias");
    const std::pair<std::string, std::string> links[] = {
        {"abs-inside", d + "/sub/deep"},  // by the tree's real path: inside
        {"rel-inside", "sub/dir"},
        {"not-real-path", temp / "alias/d/sub/by-alias"},  // not under the real path: out
        {"abs-out", temp / "outside"},
        {"rel-out", "../outside"},
        {"dir-out", temp / "outside-dir"},
    };
    // Relative targets are read from the folder of the link, here d itself: "sub/dir" stays inside
    // while "../outside" leaves.
    for (const auto& [name, target] : links) {
        fs::create_symlink(target, d + "/" + name);
    }
    const std::string objects[] = {d + "/sub/deep", d + "/sub/by-alias", d + "/sub/dir",
                                   temp / "outside", temp / "outside-dir"};
    for (const auto& object : objects) {
        ::chmod(object.c_str(), 0600);
    }
    const auto [owner, group] = newOwner();
    auto flow = DTOperationFlow::create();
    flow->addCHMODObjectOperation(d, owner, group, 0644, 0751, false, std::nullopt, false);
    ASSERT_FALSE(runToEnd(*flow).error);
    // The mode follows the kind of what is changed: a file through a link gets the file mode.
    const mode_t expected[] = {0644, 0600, 0751, 0600, 0600};
    // The expected modes stand in the order of the objects. The first gets the file mode and the
    // third the folder mode; the second, reached by the alias only, and the two outside stay at
    // 0600.
    for (std::size_t i = 0; i < std::size(objects); ++i) {
        EXPECT_EQ(modeOf(objects[i]), expected[i]) << objects[i];
    }
    struct stat info {};
    ASSERT_EQ(::stat((d + "/sub/deep").c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, owner);
    ASSERT_EQ(::stat((temp / "outside").c_str(), &info), 0);
    // The file still belongs to the user who made it. This tells something only when run as root,
    // where the new owner is a different one.
    EXPECT_EQ(info.st_uid, ::geteuid());
}

// Here the link is itself the target of the operation. What it reaches is changed only if it lies
// in the folder that holds the link; a target elsewhere is passed over without an error, and a
// missing one is an error.
TEST(DTOperationFlowTest, ChmodOfALinkChangesOnlyWhatItReachesInItsFolder) {
    TempDir temp;
    const std::string bin = temp / "bin";
    writeText(bin + "/prog-1.2", "#!/bin/sh\n");
    fs::create_directory(bin + "/sub");
    writeText(temp / "secret", "s");
    fs::create_directory(temp / "secret-dir");
    // The modes in each case and in the untouched list stand in this order, so a new entry here
    // needs a value in every one of them.
    const std::string watched[] = {bin + "/prog-1.2", bin + "/sub", bin, temp / "secret",
                                   temp / "secret-dir"};
    struct Case {
        const char* name;
        std::string target;
        std::vector<mode_t> modes;  // of watched afterwards
        int error;                  // 0: none; else the error names the link
    };
    // Serves both as the state set before each case and as the outcome expected when nothing may
    // change.
    const std::vector<mode_t> untouched = {0600, 0700, 0700, 0600, 0700};
    // The link "ctl" reaches a file beside it, which gets 0755, and "subdir" reaches a folder,
    // which gets 0711. The link "self" resolves to bin, the folder that holds it rather than
    // something in it, so bin stays at 0700.
    const Case cases[] = {
        {"ctl", "prog-1.2", {0755, 0700, 0700, 0600, 0700}, 0},
        {"abs", bin + "/prog-1.2", {0755, 0700, 0700, 0600, 0700}, 0},
        {"subdir", "sub", {0600, 0711, 0700, 0600, 0700}, 0},
        {"out", temp / "secret", untouched, 0},
        {"up", "../secret", untouched, 0},
        {"dir", temp / "secret-dir", untouched, 0},
        {"self", ".", untouched, 0},
        {"dangling", "missing", untouched, ENOENT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The modes are put back before each case, as an earlier one may have changed them and
        // would make a later one pass or fail wrongly.
        for (std::size_t i = 0; i < std::size(watched); ++i) {
            ::chmod(watched[i].c_str(), untouched[i]);
        }
        const std::string link = bin + "/" + c.name;
        fs::create_symlink(c.target, link);
        auto flow = DTOperationFlow::create();
        flow->addCHMODObjectOperation(link, ::geteuid(), ::getegid(), 0755, 0711, false,
                                      std::nullopt, false);
        const Outcome outcome = runToEnd(*flow);
        if (c.error == 0) {
            EXPECT_FALSE(outcome.error) << outcome.error->describe();
        } else {
            ASSERT_TRUE(outcome.error);
            // Whole errors are compared, so the path must be that of the link and not of the
            // target it fails to reach.
            EXPECT_EQ(*outcome.error, Error::posix(c.error, link));
        }
        for (std::size_t i = 0; i < std::size(watched); ++i) {
            EXPECT_EQ(modeOf(watched[i]), c.modes[i]) << watched[i];
        }
        // Removes the link alone; the objects it points at are needed by the cases that follow.
        fs::remove(link);
    }
}

// Without recursion the target and its direct entries are changed and nothing deeper. Two
// operations in one flow show this, the second one going straight to the file that the first must
// leave alone.
TEST(DTOperationFlowTest, NonRecursiveChmodStopsOneLevelDown) {
    TempDir temp;
    const std::string d = temp / "d";
    writeText(d + "/f", "f");
    writeText(d + "/s/g", "g");
    for (const auto& p : {d, d + "/s", d + "/f", d + "/s/g"}) {
        ::chmod(p.c_str(), 0700);
    }
    auto flow = DTOperationFlow::create();
    const auto [owner, group] = newOwner();
    flow->addCHMODObjectOperation(d, owner, group, 0640, 0750, false, std::nullopt, false);
    // The target is a file, so 04705 applies and the folder mode has no effect. Changing the owner
    // of a file can clear its set-id bits, so the mode must hold after that change as well.
    flow->addCHMODObjectOperation(d + "/s/g", owner, group, 04705, 0750, false, std::nullopt,
                                  false);
    ASSERT_FALSE(runToEnd(*flow).error);
    EXPECT_EQ(modeOf(d), 0750u);
    EXPECT_EQ(modeOf(d + "/f"), 0640u);
    EXPECT_EQ(modeOf(d + "/s"), 0750u);
    // Only from the second, file-only operation; the set-id bit survives the owner change.
    EXPECT_EQ(modeOf(d + "/s/g"), 04705u);
}

// A link that leads nowhere inside the tree ends the operation with an error, but what was changed
// before it stays changed. Links that lead outside are skipped instead, without an error.
TEST(DTOperationFlowTest, DanglingLinkStopsChmodAfterWhatItChanged) {
    // "missing" is looked for beside the link, not at the top of the tree where it exists.
    TempDir temp;
    const std::string d = temp / "d";
    // A decoy: reading the link's target from the top of the tree would find this file and hide
    // the error.
    writeText(d + "/missing", "at the top");
    fs::create_directory(d + "/sub");
    ::chmod(d.c_str(), 0700);
    // Read from the folder of the link this means d/sub/missing, which does not exist.
    fs::create_symlink("missing", d + "/sub/dangling");
    auto flow = DTOperationFlow::create();
    flow->addCHMODObjectOperation(d, ::geteuid(), ::getegid(), 0644, 0755, true, info("chmod"),
                                  false);
    const Outcome outcome = runToEnd(*flow);
    ASSERT_TRUE(outcome.error);
    // The error names the link that was met, not the path it points to.
    EXPECT_EQ(*outcome.error, Error::posix(ENOENT, d + "/sub/dangling"));
    EXPECT_EQ(outcome.userInfo, info("chmod"));
    // The top was changed before the walk came to the link, and a failure does not undo it.
    EXPECT_EQ(modeOf(d), 0755u);

    // A link that points out of the tree is not looked at, whether its target exists or not.
    const std::string e = temp / "e";
    fs::create_directory(e);
    fs::create_symlink(temp / "nothing", e + "/away");
    fs::create_symlink("../nothing", e + "/up");
    auto second = DTOperationFlow::create();
    second->addCHMODObjectOperation(e, ::geteuid(), ::getegid(), 0644, 0705, true, std::nullopt,
                                    false);
    EXPECT_FALSE(runToEnd(*second).error);
    // The new mode on e shows that the operation did its work and did not merely end early without
    // an error.
    EXPECT_EQ(modeOf(e), 0705u);
}

// Nested folders named name, levels deep below top (which must exist), one file in each.
void makeDeepTree(const std::string& top, const std::string& name, int levels) {
    // Each level is made relative to the open folder above it, because the full path soon becomes
    // too long for a call that takes a path. Only the current folder is kept open, so the depth is
    // not bound by the number of open files.
    int fd = ::open(top.c_str(), O_DIRECTORY | O_RDONLY);
    for (int level = 0; level < levels && fd >= 0; ++level) {
        ::close(::openat(fd, "file", O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
        // The assertion returns from this helper only, so the calling test would go on with a
        // shallower tree, though marked as failed.
        ASSERT_EQ(::mkdirat(fd, name.c_str(), 0700), 0);
        const int next = ::openat(fd, name.c_str(), O_DIRECTORY | O_RDONLY);
        ::close(fd);
        fd = next;
    }
    ASSERT_GE(fd, 0);
    ::close(fd);
}

// Each level adds 251 bytes to the path, a name and a slash, so 17 levels make 4,267 and pass the
// 4,096 of PATH_MAX on Linux. Both walks must therefore work from open folders and not from full
// paths.
TEST(DTOperationFlowTest, TreesDeeperThanPathMaxAreChangedAndDeletedWhole) {
    TempDir temp;
    const std::string top = temp / "deep";
    fs::create_directory(top);
    makeDeepTree(top, std::string(250, 'n'), 200);  // paths of 50,000 bytes
    auto flow = DTOperationFlow::create();
    flow->addCHMODObjectOperation(top, ::geteuid(), ::getegid(), 0640, 0750, true, std::nullopt,
                                  false);
    flow->addDeleteObjectOperation(top, std::nullopt, false);
    const Outcome outcome = runToEnd(*flow);
    EXPECT_FALSE(outcome.error) << outcome.error->describe();
    EXPECT_FALSE(fs::exists(fs::symlink_status(top)));
}

// Mode, owner and contents of everything below root (links not followed), for comparisons.
std::map<std::string, std::string> describeTree(const std::string& root) {
    // One entry for each path below the root, the root itself left out. The mode includes the kind
    // of file, so an object that was removed, added, replaced by another kind, or given another
    // mode or owner makes two maps differ.
    std::map<std::string, std::string> tree;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        struct stat st {};
        ::lstat(entry.path().c_str(), &st);
        tree[entry.path()] = std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + ":" +
                             std::to_string(st.st_gid);
    }
    return tree;
}

// The swapping thread and the operation work on the same tree at the same time, and the folder
// outside is compared after each try. Many tries are needed because a swap has to fall between two
// steps of the walk to matter.
TEST(DTOperationFlowRaceTest, FolderSwappedForALinkNeverLeadsOutOfTheTree) {
    // While a delete or a change-mode runs, a folder of its tree keeps being swapped for a
    // link to a folder outside that looks the same; nothing outside may change.
    constexpr int kTries = 2000;
    // On a memory file system when there is one: the tries make and remove many objects.
    TempDir temp(fs::is_directory("/dev/shm") ? "/dev/shm" : fs::temp_directory_path().string());
    // Built like the folder a of the tree, with the same names below it, so a walk that went
    // through the link would find there what it expects.
    const std::string outside = temp / "outside";
    const std::string tree = temp / "tree";
    for (const char* name : {"/sub/f0", "/sub/f1", "/sub/f2", "/g"}) {
        writeText(outside + name, "precious");
        ::chmod((outside + name).c_str(), 0600);
    }
    ::chmod((outside + "/sub").c_str(), 0700);
    // Taken after the modes are set, as this is the state that each try is compared with.
    const auto before = describeTree(outside);
    const auto [owner, group] = newOwner();
    auto flow = DTOperationFlow::create();
    flow->addDeleteObjectOperation(tree, std::nullopt, true);
    flow->addCHMODObjectOperation(tree, owner, group, 0666, 0777, true, std::nullopt, true);
    const DTOperationProgressCallback ignore = [](double, const std::optional<std::string>&,
                                                  const std::optional<plist::Dictionary>&) {};
    for (int attempt = 0; attempt < kTries; ++attempt) {
        // Built anew for each try, since a delete may have taken any part of it and the rest is
        // cleared away afterwards.
        for (const char* name : {"/a/sub/f0", "/a/sub/f1", "/a/sub/f2", "/a/g", "/h"}) {
            writeText(tree + name, "mine");
        }
        std::atomic<bool> stop = false;
        // One round moves the folder aside, puts a link in its place, takes the link away and
        // moves the folder back. If the rename fails because the walk has already removed the
        // folder, no link is made and the loop simply tries again until it is told to stop.
        std::thread swapper([&] {
            const std::string a = tree + "/a";
            const std::string moved = tree + "/a.moved";
            while (!stop) {
                if (::rename(a.c_str(), moved.c_str()) == 0) {
                    ::symlink(outside.c_str(), a.c_str());
                    ::unlink(a.c_str());
                    ::rename(moved.c_str(), a.c_str());
                }
            }
        });
        // Run the operation itself on this thread: the delete on even tries, else the CHMOD.
        flow->operations()[attempt % 2].operation(ignore, std::nullopt);
        // Set only after the operation has returned, so that the swapping goes on for as long as
        // the walk does.
        stop = true;
        // The thread uses locals of this try and changes the tree, so it must have ended before
        // the tree is cleared and compared.
        swapper.join();
        std::error_code ignored;
        // The form with an error code does not throw when the tree is already gone, which is the
        // usual case after a delete. A link is removed and not followed.
        fs::remove_all(tree, ignored);
        // An assertion, so that the first try that changes something outside ends the test: every
        // later comparison would fail for the same reason.
        ASSERT_EQ(describeTree(outside), before) << "after try " << attempt;
    }
}

// The destination is the full name of the copy, not a folder to put it into, and a slash at its
// end makes no difference: "into/copy/" gives into/copy/a and not into/copy/src/a. A tree and a
// single file are copied in one flow.
TEST(DTOperationFlowTest, CopyPlacesTheTreeUnderTheDestinationName) {
    TempDir temp;
    writeText(temp / "src/a", "alpha");
    writeText(temp / "src/sub/b", std::string(100000, 'b'));
    // There is no "a" in src/sub, so the link leads nowhere. The copy must carry over its text as
    // it is, since following it would fail.
    fs::create_symlink("a", temp / "src/sub/link");
    ::chmod((temp / "src/sub").c_str(), 0751);
    fs::create_directory(temp / "into");
    auto flow = DTOperationFlow::create();
    flow->addCopyObjectOperation(temp / "src", temp / "into/copy/", std::nullopt, false);
    flow->addCopyObjectOperation(temp / "src/a", temp / "into/a-copy", std::nullopt, false);
    const Outcome outcome = runToEnd(*flow);
    ASSERT_FALSE(outcome.error) << outcome.error->describe();
    EXPECT_EQ(readText(temp / "into/copy/a"), "alpha");
    EXPECT_EQ(readText(temp / "into/copy/sub/b"), std::string(100000, 'b'));
    EXPECT_EQ(fs::read_symlink(temp / "into/copy/sub/link"), "a");
    EXPECT_EQ(modeOf(temp / "into/copy/sub"), 0751u);
    EXPECT_EQ(readText(temp / "into/a-copy"), "alpha");
    // How many reports a copy sends is left open here; only their range is checked.
    for (const Report& report : outcome.reports) {
        EXPECT_TRUE(report.overall >= 0 && report.overall <= 100) << report.overall;
    }
}

// Both destinations exist already. The first copy ignores its error so that the flow goes on to
// the second, whose error is the one that finish receives; the old contents must be intact in both
// places.
TEST(DTOperationFlowTest, CopyNeverOverwrites) {
    TempDir temp;
    writeText(temp / "src/a", "new");
    writeText(temp / "file", "new file");
    writeText(temp / "dst/src/a", "old");
    writeText(temp / "dst/file", "old file");
    auto flow = DTOperationFlow::create();
    flow->addCopyObjectOperation(temp / "src", temp / "dst/src", info("tree"), true);
    flow->addCopyObjectOperation(temp / "file", temp / "dst/file", info("file"), false);
    const Outcome outcome = runToEnd(*flow);
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->domain, NSOSStatusErrorDomain);
    EXPECT_EQ(outcome.error->code, EEXIST);
    // The path in a copy error is that of the source, even though it is the destination that
    // stands in the way.
    EXPECT_EQ(outcome.error->filePath(), temp / "file");
    EXPECT_EQ(outcome.userInfo, info("file"));
    EXPECT_EQ(readText(temp / "dst/src/a"), "old");
    EXPECT_EQ(readText(temp / "dst/file"), "old file");
}

// Each case adds a single operation that must fail and checks the domain, code and path of its
// error. Copies report in the OSStatus domain, the other operations in the POSIX domain, though
// the codes are errno values in both.
TEST(DTOperationFlowTest, FailuresCarryTheirDomainCodeAndPath) {
    TempDir temp;
    writeText(temp / "file", "f");
    fs::create_directory(temp / "dir");
    struct Case {
        const char* name;
        std::function<void(DTOperationFlow&)> add;
        std::string_view domain;
        int code;
        std::string path;  // empty: no user info at all
    };
    const std::string missing = temp / "missing";
    // The path in the error depends on the operation: the shell case carries the text of its
    // command, and its code is 5 rather than the exit status 3. A copy into a missing folder names
    // its source. The cases with an empty path expect an error without any user info.
    const Case cases[] = {
        {"make an existing directory",
         [&](DTOperationFlow& f) { f.addMakeDirectoryOperation(temp / "dir", {}, false); },
         NSPOSIXErrorDomain, EEXIST, temp / "dir"},
        {"make a directory without parent",
         [&](DTOperationFlow& f) { f.addMakeDirectoryOperation(missing + "/x", {}, false); },
         NSPOSIXErrorDomain, ENOENT, missing + "/x"},
        {"link over an object",
         [&](DTOperationFlow& f) { f.addSymlinkToObjectOperation("x", temp / "file", {}, false); },
         NSPOSIXErrorDomain, EEXIST, ""},
        {"shell command fails",
         [&](DTOperationFlow& f) { f.addShellCommandOperation("exit 3", {}, false); },
         NSPOSIXErrorDomain, 5, "exit 3"},
        {"delete a missing object",
         [&](DTOperationFlow& f) { f.addDeleteObjectOperation(missing, {}, false); },
         NSPOSIXErrorDomain, ENOENT, missing},
        {"chmod a missing object",
         [&](DTOperationFlow& f) {
             // The owner, group and modes do not matter here, as there is no object they could be
             // given to.
             f.addCHMODObjectOperation(missing, 0, 0, 0, 0, true, {}, false);
         },
         NSPOSIXErrorDomain, ENOENT, missing},
        {"copy a missing source",
         [&](DTOperationFlow& f) { f.addCopyObjectOperation(missing, temp / "c", {}, false); },
         NSOSStatusErrorDomain, ENOENT, missing},
        {"copy into a missing folder",
         [&](DTOperationFlow& f) {
             f.addCopyObjectOperation(temp / "file", missing + "/c", {}, false);
         },
         NSOSStatusErrorDomain, ENOENT, missing},
        {"copy into a file",
         [&](DTOperationFlow& f) {
             // A file stands where the parent folder of the copy should be, so the error is
             // ENOTDIR and not ENOENT.
             f.addCopyObjectOperation(temp / "dir", temp / "file/c", {}, false);
         },
         NSOSStatusErrorDomain, ENOTDIR, ""},
        {"copy into itself",
         [&](DTOperationFlow& f) {
             // The destination lies inside the source, so the copy would meet its own output while
             // reading; it is refused with EINVAL.
             f.addCopyObjectOperation(temp / "dir", temp / "dir/c", {}, false);
         },
         NSOSStatusErrorDomain, EINVAL, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto flow = DTOperationFlow::create();
        c.add(*flow);
        const Outcome outcome = runToEnd(*flow);
        ASSERT_TRUE(outcome.error);
        EXPECT_EQ(outcome.error->domain, c.domain);
        EXPECT_EQ(outcome.error->code, c.code);
        if (c.path.empty()) {
            EXPECT_TRUE(outcome.error->userInfo.empty());
        } else {
            EXPECT_EQ(outcome.error->filePath(), c.path);
        }
    }
    // The refused copies must leave nothing at their destinations, neither for the missing source
    // nor for the copy into itself.
    EXPECT_FALSE(fs::exists(temp / "c"));
    EXPECT_FALSE(fs::exists(temp / "dir/c"));
}

}  // namespace
