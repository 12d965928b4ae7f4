/*
 * Checks the install record, a property list with a GUID and the main bundle's path, kept in a
 * system deploy file with a copy inside the bundle. makeSystemDeployFile starts a record with a
 * new GUID, updateDeployFileWithMainBundlePath changes the path in an existing one, and
 * mainBundlePathFromDeployFile reads the path back. The tests compare both files after each step,
 * including when the target is missing, the flush fails or the bundle path is not a plain absolute
 * one. Failing flushes come from a seccomp filter on a separate thread, and one test changes the
 * working folder of the whole process for a while.
 */
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstddef>
#include <functional>
#include <set>
#include <thread>

#include "TempDir.h"
#include "install/DTInstallationRecord.h"
#include "platform/plist/PlistFile.h"

namespace {

using namespace DTInstallationRecord;

#if defined(__x86_64__)
// System call numbers differ between architectures, so the filter below compares them only after
// it has matched this value.
constexpr std::uint32_t kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t kAuditArch = AUDIT_ARCH_AARCH64;
#else
// Zero means that no filter is known for this architecture; withFailingFlush then returns false
// and its caller skips.
constexpr std::uint32_t kAuditArch = 0;
#endif

// Runs work on a thread of its own on which fsync and fdatasync fail with EIO, as they do
// where the disk cannot take the data; false (work not run) where no such filter can be set.
bool withFailingFlush(const std::function<void()>& work) {
    // Written on the thread and read only after join, which orders the two, so it needs no lock.
    bool installed = false;
    // A seccomp filter cannot be taken off once set; on the test's own thread it would make later
    // flushes there fail too.
    std::thread thread([&] {
        // Jump counts are relative to the next instruction. A matching architecture skips one, the
        // first ALLOW; fsync skips two and fdatasync one, both landing on the final ERRNO, while
        // other calls fall through to the second ALLOW. Adding or moving an instruction means
        // counting these again.
        sock_filter filter[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 1, 0),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_fsync, 2, 0),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_fdatasync, 1, 0),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EIO),
        };
        sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
        // The filter binds this thread only, and ends with it.
        installed = kAuditArch != 0 && ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
                    ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) == 0;
        if (installed) {
            work();
        }
    });
    thread.join();
    return installed;
}

// Lists direct children only, so a bundle shows up by name and its contents need a call of their
// own.
std::set<std::string> namesIn(const std::string& folder) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

// A file that cannot be read and one that is not a dictionary both give an empty record. Two
// failed reads would therefore compare equal, which is why MakeReadAndUpdate first asserts that a
// GUID is there.
plist::Dictionary readRecord(const std::string& path) {
    auto value = plist::readFile(path);
    return value && value->dictionary() ? *value->dictionary() : plist::Dictionary{};
}

TEST(DTInstallationRecordTest, GUIDsAreCanonicalUpperCaseAndFresh) {
    const auto canonical = [](const std::string& text) {
        if (text.size() != 36) {
            return false;
        }
        for (std::size_t i = 0; i < text.size(); ++i) {
            const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
            const char c = text[i];
            if (hyphen ? c != '-' : !(std::isdigit(c) || (c >= 'A' && c <= 'F'))) {
                return false;
            }
        }
        // Index 14 is the version digit, 4 for random GUIDs. Index 19 starts the fourth group,
        // where the variant's top bits 10 allow only 8, 9, A or B.
        return text[14] == '4' && std::string_view("89AB").find(text[19]) != std::string::npos;
    };
    const std::string a = makeGUID();
    const std::string b = makeGUID();
    EXPECT_TRUE(canonical(a)) << a;
    // Tests the checker itself: the shape is right, but the lower-case letters must be refused.
    EXPECT_FALSE(canonical("0123abcd-0000-4000-8000-000000000000"));
    EXPECT_NE(a, b);
}

TEST(DTInstallationRecordTest, MakeReadAndUpdate) {
    TempDir dir;
    const std::string deployFile = dir / "install.plist";
    const std::string bundle = dir / "Zentu.app";
    // Blanks, a semicolon and quotes would be mangled if the path ever passed through a shell
    // unquoted.
    const std::string other = dir / "Other; rm -rf \"x\".app";
    std::filesystem::create_directories(bundle);
    std::filesystem::create_directories(other);

    EXPECT_EQ(mainBundlePathFromDeployFile(deployFile), std::nullopt);
    // An update needs a record to change; without one it does not create the file.
    updateDeployFileWithMainBundlePath(deployFile, bundle);
    EXPECT_FALSE(std::filesystem::exists(deployFile));

    makeSystemDeployFile(deployFile, bundle);
    const auto first = readRecord(deployFile);
    ASSERT_NE(plist::find<std::string>(first, "GUID"), nullptr);
    EXPECT_EQ(*plist::find<std::string>(first, "Install Path"), bundle);
    EXPECT_EQ(first.size(), 2u);
    EXPECT_EQ(readRecord(bundle + "/install.plist"), first);
    EXPECT_NE(readText(deployFile).find("<?xml"), std::string::npos);
    EXPECT_EQ(mainBundlePathFromDeployFile(deployFile), bundle);

    updateDeployFileWithMainBundlePath(deployFile, other);
    const auto updated = readRecord(deployFile);
    // An update keeps the GUID and replaces only the path, then puts the same record into the new
    // bundle. With no path, as further down, it changes nothing.
    EXPECT_EQ(updated.at("GUID"), first.at("GUID"));
    EXPECT_EQ(*plist::find<std::string>(updated, "Install Path"), other);
    EXPECT_EQ(readRecord(other + "/install.plist"), updated);
    updateDeployFileWithMainBundlePath(deployFile, std::nullopt);
    EXPECT_EQ(readRecord(deployFile), updated);

    // Making a record over an existing one starts afresh, with another GUID.
    makeSystemDeployFile(deployFile, bundle);
    EXPECT_NE(readRecord(deployFile).at("GUID"), first.at("GUID"));

    // Without a bundle the record holds only its GUID; the path of the earlier record is not
    // carried over.
    makeSystemDeployFile(deployFile, std::nullopt);
    const auto bare = readRecord(deployFile);
    EXPECT_EQ(bare.size(), 1u);
    EXPECT_EQ(bare.count("GUID"), 1u);
    EXPECT_EQ(mainBundlePathFromDeployFile(deployFile), std::nullopt);
}

TEST(DTInstallationRecordTest, UnwritableTargetsLeaveFilesAsTheyWere) {
    TempDir dir;
    const std::string deployFile = dir / "install.plist";
    // The bundle copy's failure is not told.
    EXPECT_EQ(makeSystemDeployFile(deployFile, dir / "missing.app"), std::nullopt);
    // The record keeps the path even though the bundle is missing, and the folder is not created
    // to hold a copy.
    EXPECT_EQ(mainBundlePathFromDeployFile(deployFile), dir / "missing.app");
    EXPECT_FALSE(std::filesystem::exists(dir / "missing.app"));
    // The system deploy file's is, naming it.
    EXPECT_EQ(makeSystemDeployFile(dir / "no-such-folder/install.plist", dir.path()),
              Error::posix(ENOENT, dir / "no-such-folder/install.plist"));
    EXPECT_FALSE(std::filesystem::exists(dir / "no-such-folder"));
    writeText(dir / "garbage.plist", "garbage");
    // A file that is not a property list is left as it is rather than replaced by a new record.
    updateDeployFileWithMainBundlePath(dir / "garbage.plist", dir.path());
    EXPECT_EQ(readText(dir / "garbage.plist"), "garbage");
}

// The new record replaces the old one only once it is on the disk: a flush that fails
// leaves both files as they were, and no temporary beside them.
TEST(DTInstallationRecordTest, ARecordThatCannotBeFlushedLeavesTheOldOne) {
    TempDir dir;
    const std::string deployFile = dir / "install.plist";
    const std::string bundle = dir / "Zentu.app";
    const std::string other = dir / "Other.app";
    std::filesystem::create_directories(bundle);
    std::filesystem::create_directories(other);
    makeSystemDeployFile(deployFile, bundle);
    const std::string before = readText(deployFile);
    ASSERT_EQ(readText(bundle + "/install.plist"), before);

    // Either call would show if it got through: the first by a new GUID in both files, the second
    // by the other path and a copy in Other.app. The skip stands outside the lambda because
    // GTEST_SKIP returns only from the function it is in.
    if (!withFailingFlush([&] {
            makeSystemDeployFile(deployFile, bundle);
            updateDeployFileWithMainBundlePath(deployFile, other);
        })) {
        GTEST_SKIP() << "no seccomp filter can be set here to make a flush fail";
    }
    EXPECT_EQ(readText(deployFile), before);
    EXPECT_EQ(readText(bundle + "/install.plist"), before);
    EXPECT_EQ(namesIn(dir.path()),
              (std::set<std::string>{"install.plist", "Zentu.app", "Other.app"}));
    EXPECT_EQ(namesIn(bundle), std::set<std::string>{"install.plist"});
    EXPECT_TRUE(namesIn(other).empty());
}

// A relative bundle path would put the copy wherever the daemon's working folder is; one
// that goes up with ".." could put it into any folder beside or above the bundle.
TEST(DTInstallationRecordTest, BundlePathsThatCouldLeadElsewhereGetNoCopy) {
    TempDir dir;
    const std::string deployFile = dir / "install.plist";
    std::filesystem::create_directories(dir / "cwd/Zentu.app");
    std::filesystem::create_directories(dir / "cwd/Other.app");
    // The working folder belongs to the whole process. The loop uses EXPECT, which does not return
    // early, so the restore after it is reached before TempDir goes away.
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(dir / "cwd");
    // The record stores each path exactly as given; only the copy is withheld. For example,
    // cwd/Zentu.app/../Other.app leads to Other.app, and both "." and cwd/Zentu.app/.. lead to cwd
    // itself, so all three folders are checked afterwards.
    for (const std::string& bundle :
         {std::string("Zentu.app"), std::string("."), std::string("./Zentu.app/"),
          dir / "cwd/Zentu.app/..", dir / "cwd/Zentu.app/../Other.app",
          dir / "cwd/Zentu.app/Contents/../../Other.app"}) {
        SCOPED_TRACE(bundle);
        makeSystemDeployFile(deployFile, bundle);
        EXPECT_EQ(mainBundlePathFromDeployFile(deployFile), bundle);
        updateDeployFileWithMainBundlePath(deployFile, bundle);
        EXPECT_EQ(mainBundlePathFromDeployFile(deployFile), bundle);
    }
    std::filesystem::current_path(previous);
    EXPECT_FALSE(std::filesystem::exists(dir / "cwd/install.plist"));
    EXPECT_FALSE(std::filesystem::exists(dir / "cwd/Zentu.app/install.plist"));
    EXPECT_FALSE(std::filesystem::exists(dir / "cwd/Other.app/install.plist"));
    // The counterpart: an absolute path without ".." gets its copy, even with a trailing slash, so
    // the copies missing above are due to the form of the paths.
    makeSystemDeployFile(deployFile, dir / "cwd/Zentu.app/");
    EXPECT_TRUE(std::filesystem::exists(dir / "cwd/Zentu.app/install.plist"));
}

TEST(DTInstallationRecordTest, OrdinaryFolderIsNotADiskImage) {
    TempDir dir;
    EXPECT_FALSE(isPathOnDiskImage(dir.path()));
    // A path that does not exist also answers false.
    EXPECT_FALSE(isPathOnDiskImage(dir / "missing"));
}

}  // namespace
