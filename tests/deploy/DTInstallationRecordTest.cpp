/*
 * Checks the property list that records an installation: a GUID, the path of the main bundle if
 * there is one, and a second copy of the record inside that bundle. Making a record replaces the
 * file and draws a new GUID, whereas updating changes the path in an existing record and keeps its
 * GUID. The tests drive both through real files in a temporary folder and read them back, since
 * the calls return no error to check.
 */
#include <gtest/gtest.h>

#include <cctype>

#include "TempDir.h"
#include "deploy/DTInstallationRecord.h"
#include "platform/plist/PlistFile.h"

namespace {

using namespace DTInstallationRecord;

// Gives an empty dictionary for a file that cannot be read or has no dictionary at its root, so a
// failed read surfaces in the comparisons, or as an exception from at().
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
        // Position 14 holds the version digit, 4 for a random GUID, and position 19 the variant,
        // whose top bits 10 leave 8, 9, A or B.
        return text[14] == '4' && std::string_view("89AB").find(text[19]) != std::string::npos;
    };
    const std::string a = makeGUID();
    const std::string b = makeGUID();
    EXPECT_TRUE(canonical(a)) << a;
    // Shows that the checker itself turns down lower case; the text is well formed otherwise.
    EXPECT_FALSE(canonical("0123abcd-0000-4000-8000-000000000000"));
    EXPECT_NE(a, b);
}

TEST(DTInstallationRecordTest, MakeReadAndUpdate) {
    TempDir dir;
    const std::string deployFile = dir / "install.plist";
    const std::string bundle = dir / "Zentu.app";
    // Spaces, quotes and a semicolon would break this path if it went through a shell unquoted on
    // its way to the copy.
    const std::string other = dir / "Other; rm -rf \"x\".app";
    std::filesystem::create_directories(bundle);
    std::filesystem::create_directories(other);

    EXPECT_EQ(mainBundlePathFromDeployFile(deployFile), std::nullopt);
    // An update needs an existing record and must not create one.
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
    EXPECT_EQ(updated.at("GUID"), first.at("GUID"));
    EXPECT_EQ(*plist::find<std::string>(updated, "Install Path"), other);
    EXPECT_EQ(readRecord(other + "/install.plist"), updated);
    // No path means no change here, not removal of the stored one.
    updateDeployFileWithMainBundlePath(deployFile, std::nullopt);
    EXPECT_EQ(readRecord(deployFile), updated);

    makeSystemDeployFile(deployFile, bundle);
    EXPECT_NE(readRecord(deployFile).at("GUID"), first.at("GUID"));

    // Making a record without a bundle does drop the path, unlike the update above.
    makeSystemDeployFile(deployFile, std::nullopt);
    const auto bare = readRecord(deployFile);
    EXPECT_EQ(bare.size(), 1u);
    EXPECT_EQ(bare.count("GUID"), 1u);
    EXPECT_EQ(mainBundlePathFromDeployFile(deployFile), std::nullopt);
}

TEST(DTInstallationRecordTest, UnwritableTargetsLeaveFilesAsTheyWere) {
    TempDir dir;
    const std::string deployFile = dir / "install.plist";
    makeSystemDeployFile(deployFile, dir / "missing.app");  // bundle copy fails, unreported
    EXPECT_EQ(mainBundlePathFromDeployFile(deployFile), dir / "missing.app");
    EXPECT_FALSE(std::filesystem::exists(dir / "missing.app"));
    makeSystemDeployFile(dir / "no-such-folder/install.plist", dir.path());
    EXPECT_FALSE(std::filesystem::exists(dir / "no-such-folder"));
    writeText(dir / "garbage.plist", "garbage");
    // A file that does not parse is left as it is, not replaced by a fresh record.
    updateDeployFileWithMainBundlePath(dir / "garbage.plist", dir.path());
    EXPECT_EQ(readText(dir / "garbage.plist"), "garbage");
}

// A relative bundle path would put the copy wherever the daemon's working folder is.
TEST(DTInstallationRecordTest, RelativeBundlePathGetsNoCopy) {
    TempDir dir;
    const std::string deployFile = dir / "install.plist";
    std::filesystem::create_directories(dir / "cwd/Zentu.app");
    const auto previous = std::filesystem::current_path();
    // From here the relative names resolve to existing folders, so the absence of a copy cannot be
    // put down to a missing target. The record itself still stores the path as given.
    std::filesystem::current_path(dir / "cwd");
    for (const char* bundle : {"Zentu.app", ".", "./Zentu.app/"}) {
        SCOPED_TRACE(bundle);
        makeSystemDeployFile(deployFile, bundle);
        EXPECT_EQ(mainBundlePathFromDeployFile(deployFile), bundle);
        updateDeployFileWithMainBundlePath(deployFile, bundle);
        EXPECT_EQ(mainBundlePathFromDeployFile(deployFile), bundle);
    }
    // The working folder belongs to the whole process, so it is put back before the temporary
    // folder goes and later tests run.
    std::filesystem::current_path(previous);
    EXPECT_FALSE(std::filesystem::exists(dir / "cwd/install.plist"));
    EXPECT_FALSE(std::filesystem::exists(dir / "cwd/Zentu.app/install.plist"));
    // The same folder given absolutely, trailing slash included, does get its copy, so what
    // decides is that the path was relative.
    makeSystemDeployFile(deployFile, dir / "cwd/Zentu.app/");
    EXPECT_TRUE(std::filesystem::exists(dir / "cwd/Zentu.app/install.plist"));
}

TEST(DTInstallationRecordTest, OrdinaryFolderIsNotADiskImage) {
    TempDir dir;
    EXPECT_FALSE(isPathOnDiskImage(dir.path()));
    EXPECT_FALSE(isPathOnDiskImage(dir / "missing"));
}

}  // namespace
