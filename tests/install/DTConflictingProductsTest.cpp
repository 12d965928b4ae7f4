#include <gtest/gtest.h>

#include <map>

#include "TempDir.h"
#include "install/DTApplicationLookup.h"
#include "install/DTConflictingProducts.h"
#include "platform/plist/PlistFile.h"

namespace {

using namespace DTConflictingProducts;

// With this locator, bits in a mask can come only from the extension lines.
std::optional<std::string> nothingInstalled(std::string_view) {
    return std::nullopt;
}

TEST(DTConflictingProductsTest, TablesHaveTheirRows) {
    std::size_t products = 0;
    // Each row must have the next single bit, so 18 rows run from 0x1 to 0x20000. A row with bit 0
    // ends the table; without it the loop would run past the end.
    std::uint64_t expectedBit = 0x1;
    for (const Product* p = productTable(); p->bit != 0; ++p, ++products, expectedBit <<= 1) {
        EXPECT_EQ(p->bit, expectedBit);
        EXPECT_NE(p->bundleID, nullptr);
    }
    EXPECT_EQ(products, 18u);
    std::size_t identifiers = 0;
    // Also ended by a zero bit. There are more rows than products because several identifiers may
    // share one bit, as the Kaspersky ones below share 0x1.
    for (const KextIdentifier* k = kextIdentifierTable(); k->bit != 0; ++k) {
        ++identifiers;
    }
    EXPECT_EQ(identifiers, 23u);
    EXPECT_EQ(kLoadedExtensionsCommand, "/usr/sbin/kextstat -l | /usr/bin/awk '{ print $6 }'");
}

TEST(DTConflictingProductsTest, KextMatches) {
    struct Case {
        std::vector<std::string> loaded;
        std::uint64_t mask;
    };
    // Some identifiers match as prefixes and others only whole: kimul.44 counts, while klif2 and
    // swi.1 do not. A match must begin at the start of the line, hence the xcom case, and hits on
    // several products are joined with OR.
    const Case cases[] = {
        {{}, 0},
        {{"", "com.apple.kpi.bsd"}, 0},
        {{"com.kaspersky.kext.kimul.44"}, 0x1},
        {{"com.kaspersky.kext.mark"}, 0x1},
        {{"com.kaspersky.kext.klif"}, 0x1},
        {{"com.kaspersky.kext.klif2"}, 0},
        {{"com.sophos.nke.swi.1"}, 0},
        {{"com.sophos.nke.swi"}, 0x2},
        {{"xcom.avast.FileShield"}, 0},
        {{"com.avast.FileShield", "com.comodo.kext.FileAccessFilter"}, 0x10 | 0x20000},
        {{"com.intego.ContentBarrier.extension"}, 0x2000},
        {{"com.eset.kext.esets_kac"}, 0x8},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(conflictingProductsMask(c.loaded, nothingInstalled), c.mask)
            << (c.loaded.empty() ? "(none)" : c.loaded.front());
    }
}

TEST(DTConflictingProductsTest, ApplicationLookupsAndAlternativeIdentifier) {
    std::vector<std::string> asked;
    // The transparent std::less<> lets find take a string_view without building a string.
    const std::map<std::string, std::string, std::less<>> installed = {
        {"com.eset.ecsp.6", "/Applications/ESET Cyber Security Pro.app"},
        {"com.intego.NetUpdate", "/Applications/Intego/NetUpdate.app"},
    };
    // Records each identifier asked for, so the tests can check the order of lookups and the ones
    // left out.
    const ApplicationLocator locator = [&](std::string_view id) -> std::optional<std::string> {
        asked.emplace_back(id);
        const auto it = installed.find(id);
        return it == installed.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    // The first identifier for 0x8 is not installed, so the second is tried and its path returned.
    EXPECT_EQ(locateConflictingProduct(0x8, locator), "/Applications/ESET Cyber Security Pro.app");
    EXPECT_EQ(asked, (std::vector<std::string>{"com.eset.ecs.6", "com.eset.ecsp.6"}));
    // 0x3 joins two bits, so no single row of the table has it.
    EXPECT_EQ(locateConflictingProduct(0x3, locator), std::nullopt);
    EXPECT_EQ(locateConflictingProduct(0x8, nothingInstalled), std::nullopt);

    // The calls above logged lookups too, which would upset the counts below.
    asked.clear();
    // 0x10 comes from the extension; 0x8 and 0x10000 come from the two installed applications.
    EXPECT_EQ(conflictingProductsMask({"com.avast.FileShield"}, locator), 0x8 | 0x10 | 0x10000);
    // The loaded extension decided Avast: its application was never looked up.
    EXPECT_EQ(std::count(asked.begin(), asked.end(), "com.avast.AAFM"), 0);
    // No extension settled this product, so its application is looked up, and only once.
    EXPECT_EQ(std::count(asked.begin(), asked.end(), "com.kaspersky.kav"), 1);
}

TEST(DTConflictingProductsTest, SplitLines) {
    EXPECT_TRUE(splitLines("").empty());
    // Three newlines give four entries: the blank line and the empty piece after the last newline
    // are kept. Only empty input gives none.
    EXPECT_EQ(splitLines("a\n\nb\n"), (std::vector<std::string>{"a", "", "b", ""}));
    EXPECT_TRUE(hasLineWithPrefix({"x", "com.kaspersky.kext.kimul9"}, "com.kaspersky.kext.kimul"));
    // A line shorter than the prefix is no match.
    EXPECT_FALSE(hasLineWithPrefix({"com.kaspersky"}, "com.kaspersky.kext.kimul"));
}

TEST(DTApplicationLookupTest, FindsBundlesInTheFolderAndOneLevelBelow) {
    TempDir apps;
    const auto bundle = [&](const std::string& path, const std::string& id) {
        writeText(apps / (path + "/Contents/Info.plist"),
                  plist::toXml(plist::Dictionary{{"CFBundleIdentifier", id}}));
    };
    bundle("Avast.app", "com.avast.AAFM");
    bundle("Intego/NetBarrier.app", "com.intego.app.netbarrier");
    // Two folders down, one deeper than the search goes.
    bundle("Deep/Er/Hidden.app", "com.example.hidden");
    // Has a valid Info.plist, but its name lacks the .app ending.
    bundle("NotAnApp", "com.example.plain");
    // A plain file with a bundle's name must not stop the search for the others.
    writeText(apps / "File.app", "");
    EXPECT_EQ(DTApplicationLookup::pathForApplication("com.avast.AAFM", apps.path()),
              apps / "Avast.app");
    EXPECT_EQ(DTApplicationLookup::pathForApplication("com.intego.app.netbarrier", apps.path()),
              apps / "Intego/NetBarrier.app");
    EXPECT_EQ(DTApplicationLookup::pathForApplication("com.example.hidden", apps.path()),
              std::nullopt);
    EXPECT_EQ(DTApplicationLookup::pathForApplication("com.example.plain", apps.path()),
              std::nullopt);
    // Identifiers are compared with regard to case.
    EXPECT_EQ(DTApplicationLookup::pathForApplication("com.AVAST.aafm", apps.path()), std::nullopt);
    EXPECT_EQ(DTApplicationLookup::pathForApplication("", apps.path()), std::nullopt);
}

}  // namespace
