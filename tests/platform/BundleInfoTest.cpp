/*
 * Checks how the daemon's two embedded property lists are read back out of an ELF executable,
 * using this test binary as the specimen. The tests go from the decoded Info dictionary to the raw
 * sections beneath it, then to the errors for files that have no such section. One test starts a
 * copy of this binary as a child process, and an environment variable tells the two runs apart.
 * The child deletes its own file and must still find its information.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/plist/BundleInfo.h"
#include "platform/plist/PlistFile.h"
#include "sandbox/SandboxProcess.h"

namespace {

// This test binary embeds resources/Info.plist and resources/launchd.plist exactly as the
// daemon does (tests/platform/CMakeLists.txt).

TEST(BundleInfo, RunningExecutableCarriesTheBundleInformation) {
    Error error;
    auto info = BundleInfo::infoDictionary(&error);
    ASSERT_TRUE(info.has_value()) << error.describe();
    const plist::Dictionary expected = {
        {"CFBundleIdentifier", "com.zentu.pro.deploy"},
        {"CFBundleName", "com.zentu.pro.deploy"},
        {"CFBundleVersion", "1"},
        {"CFBundleInfoDictionaryVersion", "6.0"},
        {"SMAuthorizedClients",
         plist::Array{
             R"(identifier "com.zentu.Zentu4Mac" and certificate leaf[subject.O] = "Zentu")"}},
        {"MainBundleID", "com.zentu.Zentu4Mac"},
        {"DeployVersion", "11.1.4.201903120"},
        {"ConfigDPublicSocket", "/var/run/.com.zentu.public"},
        {"ConfigDAdminSocket", "/var/run/.com.zentu.admin"},
    };
    // Comparing the whole dictionary makes an extra key fail the test as surely as a missing or
    // changed one.
    EXPECT_EQ(*info, expected);
}

TEST(BundleInfo, SectionsHaveTheirFormats) {
    auto path = BundleInfo::executablePath();
    ASSERT_TRUE(path.has_value());
    char buffer[4096];
    // readlink does not terminate what it writes, so the string below is built from the returned
    // length.
    const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer);
    ASSERT_GT(n, 0);
    EXPECT_EQ(*path, std::string(buffer, static_cast<std::size_t>(n)));

    auto info = BundleInfo::sectionContents(*path, kInfoPlistSection);
    ASSERT_TRUE(info.has_value());
    // The Info section holds a binary property list, recognised by its eight-byte magic, while the
    // launchd section further down is XML text.
    EXPECT_EQ(std::string(info->begin(), info->begin() + 8), "bplist00");
    EXPECT_EQ(BundleInfo::infoDictionary(*path), BundleInfo::infoDictionary());

    auto launchd = BundleInfo::sectionContents(*path, kLaunchdPlistSection);
    ASSERT_TRUE(launchd.has_value());
    const std::string xml(launchd->begin(), launchd->end());
    EXPECT_EQ(xml.rfind("<?xml", 0), 0u);
    auto job = plist::parse(xml);
    ASSERT_TRUE(job.has_value());
    EXPECT_EQ(*job,
              plist::Value(plist::Dictionary{
                  {"Label", "com.zentu.pro.deploy"}, {"RunAtLoad", true}, {"OnDemand", false}}));
}

// An update replaces the daemon's file while the old one runs on. The test runs a copy of this
// binary, which deletes itself before reading its own bundle information.
constexpr const char* kDeletedCopyVariable = "BUNDLE_INFO_TEST_DELETED_COPY";

// Runs in two roles: without the variable it is the parent that makes and starts the copy, with it
// the child that unlinks itself.
TEST(BundleInfo, RunningExecutableStillReadsAfterItsFileIsGone) {
    if (std::getenv(kDeletedCopyVariable) != nullptr) {
        const auto before = BundleInfo::infoDictionary();
        ASSERT_TRUE(before.has_value());
        const std::string ownPath = *BundleInfo::executablePath();
        // From here on /proc/self/exe reads as the old path plus " (deleted)", a name that cannot
        // be opened. The kernel keeps the file's contents while the process runs, so reading must
        // not depend on the shown path.
        ASSERT_EQ(::unlink(ownPath.c_str()), 0);
        const auto shown = BundleInfo::executablePath();
        ASSERT_TRUE(shown.has_value());
        EXPECT_TRUE(shown->ends_with(" (deleted)")) << *shown;
        Error error;
        EXPECT_EQ(BundleInfo::infoDictionary(&error), before) << error.describe();
        return;
    }
    const std::string copy = ::testing::TempDir() + "/bundle-info-copy";
    // The child removes its own executable, so it has to be a copy and not the test binary itself.
    std::filesystem::copy_file(*BundleInfo::executablePath(), copy,
                               std::filesystem::copy_options::overwrite_existing);
    std::filesystem::permissions(copy, std::filesystem::perms::owner_all);
    SandboxProcess::Options options = SandboxProcess::withVariable(kDeletedCopyVariable, "1");
    options.capture = SandboxProcess::Capture::Inherit;
    // The filter keeps the child to this one test; without it the copy would run the whole suite
    // again.
    const auto child = SandboxProcess::run(
        {copy, "--gtest_filter=BundleInfo.RunningExecutableStillReadsAfterItsFileIsGone"}, options);
    EXPECT_EQ(child.status, 0);
    // A filter that matches no test can also end with status 0. The vanished file shows that the
    // child really took the unlinking branch.
    EXPECT_FALSE(std::filesystem::exists(copy));
    std::filesystem::remove(copy);
}

TEST(BundleInfo, FailuresNameThePath) {
    const std::string dir = ::testing::TempDir();
    const std::string text = dir + "/not-elf";
    std::ofstream(text) << "#!/bin/sh\n";
    const std::string missing = dir + "/missing-executable";
    const std::string plain = "/bin/true";  // ELF, without the section

    struct Case {
        std::string path;
        int code;
    };
    // ENOENT covers both a file that does not exist and an ELF file without the section; EINVAL is
    // for a file that is not ELF, here a shell script.
    for (const Case& c : {Case{missing, ENOENT}, Case{text, EINVAL}, Case{plain, ENOENT}}) {
        SCOPED_TRACE(c.path);
        Error error;
        EXPECT_FALSE(BundleInfo::infoDictionary(c.path, &error).has_value());
        EXPECT_EQ(error, Error::posix(c.code, c.path));
    }
    std::remove(text.c_str());
}

}  // namespace
