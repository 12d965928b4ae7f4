/*
 * Checks how the bundle check judges who could alter a bundle. A table of cases each lays out a
 * bundle under a fresh temporary folder, spoils or bends one thing about it, and hands back the
 * path to check. One loop runs the check on that path and compares the refusal's code and the
 * object it names, or, when accepted, whether root alone owns the bundle. The mount case also
 * reports to the loop through two shared locals, which the loop clears before the next case.
 */
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <iostream>
#include <utility>
#include <vector>

#include "AclFixture.h"
#include "TempDir.h"
#include "install/DTBundleCheck.h"

namespace {

namespace fs = std::filesystem;
// Given to chown and to the ACL as a bare number, so no account has to exist for it.
constexpr uid_t kNobody = 65534;

// Who may change a bundle decides whether root installs from it; the folders on the way to
// it count too, links included.
TEST(DTBundleCheckTest, RefusesWhatAUserCanChangeAndSaysWhetherRootAloneOwnsIt) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "owners other than oneself need root";
    }
    struct Case {
        const char* what;
        std::function<std::string(const std::string&)> prepare;  // the bundle path to check
        int code;                                                // 0: accepted
        // Left empty for accepted cases, and for the depth case, where only the code is compared.
        std::string refused;  // relative to the temporary folder; the object named
        // Compared only when code is 0.
        bool rootOnly;
    };
    std::vector<std::string> mounted;  // unmounted once checked
    bool noMount = false;              // the case is passed over, with a message
    // Call it once per folder: create_symlink throws if the link is already there.
    const auto bundle = [](const std::string& top) {
        writeText(top + "/Zentu.app/Contents/Resources/bin/tool", "tool");
        fs::create_symlink("/etc/shadow", top + "/Zentu.app/Contents/Resources/bin/link");
        return top + "/Zentu.app";
    };
    const Case cases[] = {
        {"root's own, links inside not followed", bundle, 0, "", true},
        {"a file a user owns",
         [&](const std::string& top) {
             // Owning the file is enough for a refusal whatever its mode, because an owner can
             // chmod it at will.
             const auto path = bundle(top);
             ::chown((path + "/Contents/Resources/bin/tool").c_str(), kNobody, 0);
             return path;
         },
         EPERM, "Zentu.app/Contents/Resources/bin/tool", false},
        {"a folder anyone may write",
         [&](const std::string& top) {
             const auto path = bundle(top);
             ::chmod((path + "/Contents").c_str(), 0777);
             return path;
         },
         EPERM, "Zentu.app/Contents", false},
        {"its group may write, the group is root's",
         [&](const std::string& top) {
             // 0775 differs from the 0777 before it only in the write bit for others, and that bit
             // alone turns acceptance into EPERM.
             const auto path = bundle(top);
             ::chmod((path + "/Contents").c_str(), 0775);
             return path;
         },
         0, "", true},
        {"its group may write, through an ACL a user as well",
         [&](const std::string& top) {
             // The mode cannot show this: on a file with an ACL the group bits hold the ACL's
             // mask, and the user's entry is only in the extended attribute.
             const auto path = bundle(top);
             const std::string acl = aclNamingUser(kNobody);
             ::setxattr((path + "/Contents/Resources/bin/tool").c_str(), "system.posix_acl_access",
                        acl.data(), acl.size(), 0);
             return path;
         },
         EPERM, "Zentu.app/Contents/Resources/bin/tool", false},
        {"a folder above anyone may write",
         [&](const std::string& top) {
             // The bundle is untouched, but whoever may write the folder above can rename it away
             // and put another in its place.
             fs::create_directory(top + "/shared");
             ::chmod((top + "/shared").c_str(), 0777);
             return bundle(top + "/shared");
         },
         EPERM, "shared", false},
        {"the same folder, sticky, with root's entry in it",
         [&](const std::string& top) {
             // With the sticky bit, only the owner of an entry, the owner of the folder or root
             // may rename or delete it, so root's bundle stays put.
             fs::create_directory(top + "/shared");
             ::chmod((top + "/shared").c_str(), 01777);
             return bundle(top + "/shared");
         },
         0, "", true},
        {"a link to it, in a folder anyone may write",
         [&](const std::string& top) {
             // The bundle lies in a good folder; the path to it does not. Anyone could swap the
             // link in shared, so the folder holding the link is named.
             const auto path = bundle(top);
             fs::create_directory(top + "/shared");
             ::chmod((top + "/shared").c_str(), 0777);
             fs::create_symlink(path, top + "/shared/Zentu.app");
             return top + "/shared/Zentu.app";
         },
         EPERM, "shared", false},
        {"a link to it, in root's folder",
         [&](const std::string& top) {
             // The path has a "." and a trailing slash, and the link's target is relative with a
             // "..": top/./Link.app/ leads to top/sub/../Zentu.app, which is top/Zentu.app. The
             // folder sub must exist for that to resolve, though not yet when the link is made.
             const auto path = bundle(top);
             fs::create_symlink("sub/../Zentu.app", top + "/Link.app");
             fs::create_directory(top + "/sub");
             return top + "/./Link.app/";
         },
         0, "", true},
        {"a file system mounted inside root's own",
         [&](const std::string& top) {
             const auto path = bundle(top);
             const std::string inner = path + "/Contents/Resources/inner";
             fs::create_directory(inner);
             // Its top is root's and closed to others: only its device tells it apart.
             if (::mount("tmpfs", inner.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") == 0) {
                 // Noted only after a successful mount, so the loop unmounts nothing else.
                 mounted.push_back(inner);
             } else {
                 noMount = true;
             }
             return path;
         },
         0, "", false},
        {"a link to it, in a folder root's group may write",
         [&](const std::string& top) {
             // Unlike the group-writable Contents above, which is accepted, a link in such a
             // folder is refused, with ELOOP and naming the link, not the folder.
             const auto path = bundle(top);
             fs::create_directory(top + "/group");
             ::chmod((top + "/group").c_str(), 0775);
             fs::create_symlink(path, top + "/group/Zentu.app");
             return top + "/group/Zentu.app";
         },
         ELOOP, "group/Zentu.app", false},
        {"a fifo in root's own",
         [&](const std::string& top) {
             // A fifo without a writer would block a plain open for reading, so a check that
             // opened it that way would hang here.
             const auto path = bundle(top);
             ::mkfifo((path + "/fifo").c_str(), 0600);
             return path;
         },
         0, "", true},
        {"no bundle", [](const std::string& top) { return top + "/Missing.app"; }, ENOENT,
         "Missing.app", false},
        {"a file",
         [](const std::string& top) {
             writeText(top + "/File.app", "");
             return top + "/File.app";
         },
         ENOTDIR, "File.app", false},
        {"deeper than any bundle",
         [&](const std::string& top) {
             // The loop runs to kMaxDepth inclusive, so there is one level too many: a limit of 3
             // would give Deep.app/d/d/d/d.
             std::string deep = top + "/Deep.app";
             for (int i = 0; i <= DTBundleCheck::kMaxDepth; ++i) {
                 deep += "/d";
             }
             fs::create_directories(deep);
             return top + "/Deep.app";
         },
         ELOOP, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir temp;
        const std::string path = c.prepare(temp.path());
        const DTBundleCheck::Result result = DTBundleCheck::check(path);
        // Done before the assertions, since a failing ASSERT leaves the test at once, and before
        // temp goes, since a mount point cannot be removed.
        for (const std::string& mount : mounted) {
            ::umount2(mount.c_str(), MNT_DETACH);
        }
        mounted.clear();
        // Reads the flag and resets it in one step, so only this case is passed over.
        if (std::exchange(noMount, false)) {
            std::cout << "passed over, no tmpfs mount here: " << c.what << "\n";
            continue;
        }
        if (c.code == 0) {
            // The message is evaluated only when the expectation fails, so refusal is not
            // dereferenced when it is empty.
            EXPECT_FALSE(result.refusal) << result.refusal->describe();
            EXPECT_EQ(result.rootOnly, c.rootOnly);
        } else {
            // ASSERT, not EXPECT: the lines below dereference refusal. A failure here also ends
            // the remaining cases.
            ASSERT_TRUE(result.refusal);
            EXPECT_EQ(result.refusal->code, c.code);
            if (!c.refused.empty()) {
                EXPECT_EQ(result.refusal->filePath(), temp / c.refused);
            }
        }
    }
    // Kept out of the table, whose paths all start at the temporary folder.
    EXPECT_EQ(DTBundleCheck::check("relative/Zentu.app").refusal->code, EINVAL);
}

}  // namespace
