#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "AclFixture.h"
#include "TempDir.h"
#include "platform/base/TrustedPathResolver.h"
#include "sandbox/SandboxProcess.h"

namespace fs = std::filesystem;

namespace {

constexpr uid_t kUser = 1000;

// top (root, 0755)
//   root/        root-only
//     real/file
//     link -> real         (absolute)
//     rel -> real          (relative)
//   user/        owned by a user
//     real/file
//     link -> ../root/real
//   group/       root's, group-writable, holding link -> ../root/real
//   acl/         root's, 0755, an ACL granting a user writes, holding link -> ../root/real
class TrustedPathResolverTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "needs root to make folders of other owners";
        }
        char pattern[] = "/tmp/resolver-test.XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        top_ = pattern;
        ::chmod(top_.c_str(), 0755);
        for (const char* folder : {"root/real", "user/real", "group", "acl"}) {
            fs::create_directories(top_ + "/" + folder);
        }
        for (const char* file : {"root/real/file", "user/real/file"}) {
            ::close(::open((top_ + "/" + file).c_str(), O_CREAT | O_WRONLY, 0644));
        }
        fs::create_directory_symlink(top_ + "/root/real", top_ + "/root/link");
        fs::create_directory_symlink("real", top_ + "/root/rel");
        for (const char* folder : {"user", "group", "acl"}) {
            fs::create_directory_symlink("../root/real", top_ + "/" + folder + "/link");
        }
        ASSERT_EQ(::chown((top_ + "/user").c_str(), kUser, kUser), 0);
        ASSERT_EQ(::chmod((top_ + "/group").c_str(), 0775), 0);
        const std::string acl = aclNamingUser(kUser);
        if (::setxattr((top_ + "/acl").c_str(), "system.posix_acl_access", acl.data(), acl.size(),
                       0) == 0) {
            ::chmod((top_ + "/acl").c_str(), 0755);
            hasAcl_ = true;
        }
    }
    void TearDown() override {
        if (!top_.empty()) {
            fs::remove_all(top_);
        }
    }

    ino_t inodeOf(const std::string& relative) const {
        struct stat st {};
        return ::stat((top_ + "/" + relative).c_str(), &st) == 0 ? st.st_ino : 0;
    }
    static ino_t inodeOf(int fd) {
        struct stat st {};
        return ::fstat(fd, &st) == 0 ? st.st_ino : 0;
    }

    std::string top_;
    bool hasAcl_ = false;
};

TEST_F(TrustedPathResolverTest, FollowsLinksOnlyInFoldersNobodyButRootCanChange) {
    struct Case {
        const char* path;   // below top
        const char* opens;  // what it names, below top; null: refused with ELOOP
    };
    const Case cases[] = {
        {"root/link/file", "root/real/file"},
        {"root/rel/file", "root/real/file"},
        {"root/link", "root/real"},  // a trusted link at the end is followed as well
        {"user/real/file", "user/real/file"},
        {"user/link/file", nullptr},  // the user could point it anywhere
        {"user/link", nullptr},
        {"group/link/file", nullptr},
        {"root/link/../../user/link", nullptr},
        {"root/link/../real/./file", "root/real/file"},  // ".." from the link's target
        {"root/real/../link//file/", "root/real/file"},  // empty components, trailing slash
        {"user/real/../../root/link/file", "root/real/file"},
    };
    for (const auto& c : cases) {
        const std::string path = top_ + "/" + c.path;
        const Expected<UniqueFd> fd = TrustedPathResolver::open(path, O_PATH);
        if (c.opens == nullptr) {
            ASSERT_FALSE(fd) << c.path;
            EXPECT_EQ(fd.error(), Error::posix(ELOOP, path)) << c.path;
        } else {
            ASSERT_TRUE(fd) << c.path << ": " << fd.error().describe();
            EXPECT_EQ(inodeOf(fd->get()), inodeOf(c.opens)) << c.path;
        }
    }
    if (hasAcl_) {
        const auto fd = TrustedPathResolver::open(top_ + "/acl/link/file", O_PATH);
        ASSERT_FALSE(fd);
        EXPECT_EQ(fd.error().code, ELOOP);
    }
    // A link the operation acts on is never followed: the parent is resolved, the name kept.
    const auto parent = TrustedPathResolver::resolveParent(top_ + "/user/link/");
    ASSERT_TRUE(parent);
    EXPECT_EQ(parent->name, "link");
    EXPECT_EQ(inodeOf(parent->folder.get()), inodeOf("user"));
    const auto viaLink = TrustedPathResolver::resolveParent(top_ + "/root/link/file");
    ASSERT_TRUE(viaLink);
    EXPECT_EQ(inodeOf(viaLink->folder.get()), inodeOf("root/real"));
    const auto refused = TrustedPathResolver::resolveParent(top_ + "/user/link/file");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, ELOOP);
}

TEST_F(TrustedPathResolverTest, RefusesWhatNamesNoEntry) {
    struct Case {
        std::string path;
        int errnum;
    };
    const Case cases[] = {
        {"relative/path", EINVAL},     {"", EINVAL},  {top_ + "/root/..", EINVAL},
        {top_ + "/root/.", EINVAL},    {"/", EINVAL}, {top_ + "/root/real/file/x", ENOTDIR},
        {top_ + "/missing/x", ENOENT},
    };
    for (const auto& c : cases) {
        const auto resolved = TrustedPathResolver::resolveParent(c.path);
        ASSERT_FALSE(resolved) << c.path;
        EXPECT_EQ(resolved.error(), Error::posix(c.errnum, c.path)) << c.path;
    }
    EXPECT_TRUE(TrustedPathResolver::open("/", O_PATH | O_DIRECTORY));
    EXPECT_EQ(inodeOf(TrustedPathResolver::open(top_ + "/root/..", O_PATH)->get()), inodeOf(""));
    // A loop of trusted links ends.
    fs::create_symlink("loop", top_ + "/root/loop");
    const auto loop = TrustedPathResolver::open(top_ + "/root/loop", O_PATH);
    ASSERT_FALSE(loop);
    EXPECT_EQ(loop.error().code, ELOOP);
}

TEST_F(TrustedPathResolverTest, APathChangingWhileResolvedNeverLeadsThroughTheUsersLink) {
    // The user swaps her folder for a link to a root-only one and back, again and again.
    const std::string swapped = top_ + "/user/box";
    const std::string aside = top_ + "/user/box.real";
    fs::create_directory(swapped);
    ::close(::open((swapped + "/file").c_str(), O_CREAT | O_WRONLY, 0644));
    fs::create_directory_symlink(top_ + "/root/real", top_ + "/user/box.link");
    // Before the swapping starts: meanwhile the name may stand for nothing.
    const ino_t users = inodeOf("user/box/file");
    std::atomic<bool> stop = false;
    std::thread user([&] {
        while (!stop) {
            ::rename(swapped.c_str(), aside.c_str());
            ::rename((top_ + "/user/box.link").c_str(), swapped.c_str());
            ::rename(swapped.c_str(), (top_ + "/user/box.link").c_str());
            ::rename(aside.c_str(), swapped.c_str());
        }
    });
    int opened = 0;
    for (int i = 0; i < 20000; ++i) {
        const Expected<UniqueFd> fd = TrustedPathResolver::open(swapped + "/file", O_RDONLY);
        if (fd) {
            ++opened;
            EXPECT_EQ(inodeOf(fd->get()), users);
            if (inodeOf(fd->get()) != users) {
                break;  // the swapping thread still has to be stopped
            }
        }
    }
    stop = true;
    user.join();
    EXPECT_GT(opened, 0);
}

}  // namespace

namespace {

std::string shellOutput(const std::string& line) {
    std::string out = SandboxProcess::runApart({"/bin/sh", "-c", line}).output;
    while (!out.empty() && out.back() == '\n') {
        out.pop_back();
    }
    return out;
}

bool shell(const std::string& line) {
    return SandboxProcess::run({"/bin/sh", "-c", line}).status == 0;
}

// The mount ID of the mount at path, as the mount table gives it.
std::string mountIdAt(const std::string& path) {
    return shellOutput("awk -v t='" + path + "' '$5 == t { id = $1 } END { print id }' " +
                       "/proc/self/mountinfo");
}

}  // namespace

// A root-owned folder holding a link, on file systems of every kind, in a mount namespace of
// the test's own: the link is followed only on the machine's own file systems, never on a
// disk image, one a user mounted (utab's user=, fstab's user option), or one below /media.
TEST(TrustedPathResolverMountTest, OnVolumesAndUsersMountsNoLinkIsFollowed) {
    if (::geteuid() != 0 || ::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        GTEST_SKIP() << "needs root and a private mount namespace";
    }
    TempDir temp;
    const std::string base = temp.path();
    ::chmod(base.c_str(), 0755);
    fs::create_directories(base + "/private/Zentu.app");
    ::chmod((base + "/private").c_str(), 0700);
    // libmount's notes on who mounted what, and the file systems the system mounts, as
    // this test writes them.
    const std::string utab = base + "/utab";
    const std::string fstab = base + "/fstab";
    std::ofstream{utab};
    std::ofstream{fstab};
    ASSERT_EQ(::setenv("LIBMOUNT_UTAB", utab.c_str(), 1), 0);
    ASSERT_EQ(::setenv("LIBMOUNT_FSTAB", fstab.c_str(), 1), 0);

    const auto mountTmpfs = [&](const std::string& at) {
        fs::create_directories(at);
        return shell("mount -t tmpfs -o mode=0755 zt-test '" + at + "'");
    };
    ASSERT_TRUE(mountTmpfs(base + "/memory"));
    ASSERT_TRUE(mountTmpfs(base + "/users"));
    std::ofstream(utab, std::ios::app)
        << "ID=" << mountIdAt(base + "/users") << " SRC=zt-test TARGET=" << base
        << "/users ROOT=/ OPTS=user=tester\n";
    ASSERT_TRUE(mountTmpfs(base + "/listed"));
    std::ofstream(fstab, std::ios::app) << "zt-test " << base << "/listed tmpfs noauto,user 0 0\n";
    bool image = false;
    if (shell("truncate -s 8M '" + base + "/disk.img' && mkfs.ext4 -q '" + base +
              "/disk.img' && mkdir '" + base + "/image' && mount -o loop '" + base +
              "/disk.img' '" + base + "/image' 2>/dev/null")) {
        image = true;
        // Listed in fstab too: a disk image stays a volume.
        std::ofstream(fstab, std::ios::app)
            << base << "/disk.img " << base << "/image ext4 loop 0 0\n";
    }
    bool media = false;
    if (fs::is_directory("/media") && mountTmpfs("/media") && mountTmpfs("/media/tester/stick")) {
        media = true;
    }

    const struct {
        std::string folder;
        bool available;
        bool follows;
    } cases[] = {
        {base + "/memory", true, true},  // a memory file system root made: as its folders say
        {base + "/users", true, false},  {base + "/listed", true, false},
        {base + "/image", image, false}, {"/media/tester/stick", media, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        if (!c.available) {
            continue;  // no loop device, or no /media, here
        }
        ASSERT_EQ(::chmod(c.folder.c_str(), 0755), 0);
        fs::create_directory_symlink(base + "/private", c.folder + "/Install");
        const Expected<UniqueFd> fd =
            TrustedPathResolver::open(c.folder + "/Install/Zentu.app", O_PATH | O_DIRECTORY);
        if (c.follows) {
            EXPECT_TRUE(fd) << fd.error().describe();
        } else if (fd) {
            ADD_FAILURE() << "the link was followed";
        } else {
            EXPECT_EQ(fd.error(), Error::posix(ELOOP, c.folder + "/Install/Zentu.app"));
        }
    }
    ::unsetenv("LIBMOUNT_UTAB");
    ::unsetenv("LIBMOUNT_FSTAB");
    if (image) {
        shell("umount '" + base + "/image'");  // the loop device goes with it
    }
    if (!image) {
        GTEST_SKIP() << "no loop device here: the disk image was not tried";
    }
}
