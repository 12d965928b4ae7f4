/*
 * Checks how rows of the deploy map turn into ordered lists of operations for install, ES mode and
 * uninstall. The tests take a row by its zero-based index, or walk the map up to the row whose
 * type is 0, and expand it with a variables dictionary. They then compare the kinds, names, paths,
 * modes and flags that come back, as plain values. Rows made up inside a test cover flag and type
 * combinations on their own, apart from the real map.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "install/DTDeployConstants.h"
#include "install/DTDeployMap.h"

namespace {

using Kind = DTDeployOperation::Kind;

// Built from a null and an empty argument, so it has no RESOURCES entry. The last test depends on
// that gap to see what an unknown variable does to a path.
DTVariablesDictionary standardVariables() {
    return DTDeployVariables::makeVariables(nullptr, std::nullopt);
}

DTVariablesDictionary withResources() {
    auto variables = standardVariables();
    // emplace leaves an existing key alone, so this value takes effect only because the standard
    // variables have no RESOURCES of their own.
    variables.emplace("RESOURCES", "/Applications/Zentu.app/Contents/Resources");
    return variables;
}

std::size_t rowCount() {
    std::size_t n = 0;
    // The row with type 0 ends the map and is not counted. A map without it would be read past its
    // end here.
    while (DTDeployMap::deployMap()[n].type != 0) {
        ++n;
    }
    return n;
}

TEST(DTDeployMapTest, MapHas42RowsAndFlowsHaveTheDocumentedSizes) {
    EXPECT_EQ(rowCount(), 42u);
    const auto* map = DTDeployMap::deployMap();
    const auto vars = withResources();
    // 42 rows give 55 operations because some rows produce two: a delete that clears the place and
    // the action that fills it again.
    EXPECT_EQ(DTDeployMap::operationsForMap(map, vars, false, false).size(), 55u);
    // ES mode adds one operation, the closing delete of the cloud daemon.
    EXPECT_EQ(DTDeployMap::operationsForMap(map, vars, false, true).size(), 56u);
    const auto uninstall = DTDeployMap::operationsForMap(map, vars, true, false);
    EXPECT_EQ(uninstall.size(), 16u);
    // The last argument makes no difference to an uninstall, so both lists must be equal element
    // by element.
    EXPECT_EQ(DTDeployMap::operationsForMap(map, vars, true, true), uninstall);
}

TEST(DTDeployMapTest, RowTwelveDeletesThenCopies) {
    // Rows are counted from one in the test's name and from zero in the array, so row twelve is
    // index 11.
    const auto ops =
        DTDeployMap::operationsForCommand(DTDeployMap::deployMap()[11], withResources(), false);
    ASSERT_EQ(ops.size(), 2u);
    EXPECT_EQ(ops[0].kind, Kind::Delete);
    EXPECT_EQ(ops[0].name, DTDeployProcessOperationNameDelete);
    EXPECT_EQ(ops[0].path, "/Library/Application Support/Zentu/bin");
    // The delete may fail, for instance when nothing is there yet, while a failure of the copy
    // that follows counts.
    EXPECT_TRUE(ops[0].ignoreErrors);
    EXPECT_EQ(ops[1].kind, Kind::Copy);
    EXPECT_EQ(ops[1].name, DTDeployProcessOperationNameCopy);
    EXPECT_EQ(ops[1].source, "/Applications/Zentu.app/Contents/Resources/bin");
    EXPECT_EQ(ops[1].path, "/Library/Application Support/Zentu/bin");
    // The copy refills what the delete emptied: one row, never split by a stop.
    EXPECT_FALSE(ops[0].continuesRow);
    EXPECT_TRUE(ops[1].continuesRow);
    EXPECT_FALSE(ops[1].ignoreErrors);
}

TEST(DTDeployMapTest, ConfigurationFileAndModeRows) {
    const auto* map = DTDeployMap::deployMap();
    const auto vars = withResources();
    const auto ini = DTDeployMap::operationsForCommand(map[18], vars, false);
    ASSERT_EQ(ini.size(), 1u);
    EXPECT_EQ(ini[0].kind, Kind::Copy);
    EXPECT_EQ(ini[0].path, "/Library/Application Support/Zentu/zentu.ini");
    EXPECT_TRUE(ini[0].ignoreErrors);
    // With the uninstall argument set, this row gives no operation at all, not even a delete.
    EXPECT_TRUE(DTDeployMap::operationsForCommand(map[18], vars, true).empty());

    const auto tree = DTDeployMap::operationsForCommand(map[21], vars, false);
    ASSERT_EQ(tree.size(), 1u);
    EXPECT_EQ(tree[0].kind, Kind::CHMOD);
    EXPECT_EQ(tree[0].name, DTDeployProcessOperationNameCHMOD);
    EXPECT_EQ(tree[0].path, "/Library/Application Support/Zentu");
    // A recursive mode row carries two modes, since folders need the execute bit to be entered and
    // plain files do not: 0644 for files, 0755 for folders. Owner and group 0 are the superuser's.
    EXPECT_EQ(tree[0].fileMode, 0644);
    EXPECT_EQ(tree[0].directoryMode, 0755);
    EXPECT_EQ(tree[0].owner, 0u);
    EXPECT_EQ(tree[0].group, 0u);
    EXPECT_TRUE(tree[0].recursive);
    EXPECT_TRUE(tree[0].ignoreErrors);
    EXPECT_TRUE(DTDeployMap::operationsForCommand(map[21], vars, true).empty());

    const auto exe = DTDeployMap::operationsForCommand(map[26], vars, false);
    ASSERT_EQ(exe.size(), 1u);
    EXPECT_EQ(exe[0].path, "/Library/Application Support/Zentu/bin/zentu-configd");
    EXPECT_EQ(exe[0].fileMode, 0755);
    EXPECT_FALSE(exe[0].recursive);
    const auto plistMode = DTDeployMap::operationsForCommand(map[41], vars, false);
    ASSERT_EQ(plistMode.size(), 1u);
    EXPECT_EQ(plistMode[0].path, "/Library/LaunchAgents/com.zentu.pro.guiagent.plist");
    EXPECT_EQ(plistMode[0].fileMode, 0644);
}

TEST(DTDeployMapTest, EsModeEndsWithDeleteOfCloudDaemonAfterItsModeRow) {
    const auto ops =
        DTDeployMap::operationsForMap(DTDeployMap::deployMap(), withResources(), false, true);
    const std::string cloudd = "/Library/Application Support/Zentu/bin/zentu-cloudd";
    ASSERT_FALSE(ops.empty());
    // The delete has to be the very last operation. The mode row for the same path is still in the
    // list, so running it after the delete would find no file.
    EXPECT_EQ(ops.back().kind, Kind::Delete);
    EXPECT_EQ(ops.back().path, cloudd);
    EXPECT_TRUE(ops.back().ignoreErrors);
    const auto mode = std::find_if(ops.begin(), ops.end(), [&](const DTDeployOperation& op) {
        return op.kind == Kind::CHMOD && op.path == cloudd;
    });
    // Finding the mode operation anywhere is enough to prove the order, because the last element
    // is already known to be a delete.
    EXPECT_NE(mode, ops.end());
}

TEST(DTDeployMapTest, UninstallDeletesInReverseRowOrder) {
    const auto ops =
        DTDeployMap::operationsForMap(DTDeployMap::deployMap(), withResources(), true, false);
    const std::string base = "/Library/Application Support/Zentu/";
    // Reversing the rows removes contents before their container: version/update.zvl goes before
    // version, and cache/esagent and cache/cloud go before cache. A row added to the map that is
    // deleted on uninstall needs its entry at the mirrored place here.
    const std::vector<std::string> expected = {
        "/Library/LaunchDaemons/com.zentu.pro.configd.plist",
        "/Library/LaunchAgents/com.zentu.pro.guiagent.plist",
        base + "version/update.zvl",
        base + "mail",
        base + "html",
        base + "zxs",
        base + "bases",
        base + "lib",
        base + "bin",
        base + "version",
        base + "var",
        base + "www",
        base + "update",
        base + "cache/esagent",
        base + "cache/cloud",
        base + "cache",
    };
    ASSERT_EQ(ops.size(), expected.size());
    for (std::size_t i = 0; i < ops.size(); ++i) {
        EXPECT_EQ(ops[i].kind, Kind::Delete) << i;
        EXPECT_EQ(ops[i].name, DTDeployProcessOperationNameDelete) << i;
        EXPECT_TRUE(ops[i].ignoreErrors) << i;
        EXPECT_EQ(ops[i].path, expected[i]) << i;
    }
}

TEST(DTDeployMapTest, EveryDeleteIgnoresErrorsAndOnlyIgnoringRowsIgnoreTheirAction) {
    const auto* map = DTDeployMap::deployMap();
    for (std::size_t i = 0; map[i].type != 0; ++i) {
        const auto ops = DTDeployMap::operationsForCommand(map[i], withResources(), false);
        for (const auto& op : ops) {
            if (op.kind == Kind::Delete) {
                EXPECT_TRUE(op.ignoreErrors) << "row " << i + 1;
            } else {
                // An action other than a delete takes its tolerance from the row's flag alone,
                // whereas a delete is tolerant whatever the flag says.
                EXPECT_EQ(op.ignoreErrors, (map[i].flags & DTDeployCommandIgnoreErrors) != 0)
                    << "row " << i + 1;
            }
        }
    }
}

TEST(DTDeployMapTest, FlagsAndTypesOfSyntheticRows) {
    const auto vars = withResources();
    struct Case {
        DTDeployProcessCommand row;
        bool uninstall;
        std::vector<Kind> kinds;
    };
    // An uninstall turns copy and symlink rows into a single delete, even when an install would
    // skip the row. Delete-first puts a delete ahead of the action on install. Type 7 is not a
    // known type and gives nothing in either direction, even with the delete-first flag set.
    const Case cases[] = {
        {{DTDeployCommandCopy, DTDeployCommandSkipOnInstall, "/t", "/s"}, false, {}},
        {{DTDeployCommandCopy, DTDeployCommandSkipOnInstall, "/t", "/s"}, true, {Kind::Delete}},
        {{DTDeployCommandSymlink, 0, "/link", "/object"}, false, {Kind::Symlink}},
        {{DTDeployCommandSymlink, DTDeployCommandDeleteFirst, "/link", "/object"},
         false,
         {Kind::Delete, Kind::Symlink}},
        {{DTDeployCommandSymlink, 0, "/link", "/object"}, true, {Kind::Delete}},
        {{DTDeployCommandCHMOD, DTDeployCommandSkipOnUninstall, "/t"}, false, {Kind::CHMOD}},
        {{7, 0, "/t", "/s"}, false, {}},
        {{7, DTDeployCommandDeleteFirst, "/t", "/s"}, true, {}},
    };
    for (const auto& c : cases) {
        const auto ops = DTDeployMap::operationsForCommand(c.row, vars, c.uninstall);
        std::vector<Kind> kinds;
        for (const auto& op : ops) {
            kinds.push_back(op.kind);
        }
        EXPECT_EQ(kinds, c.kinds) << "type " << c.row.type << " flags " << c.row.flags
                                  << " uninstall " << c.uninstall;
    }
    // Variables are expanded in both the target and the source. The operation is named as a create
    // although its kind is Symlink.
    const auto link = DTDeployMap::operationsForCommand(
        {DTDeployCommandSymlink, 0, "{%APP_SUPPORT%}/l", "{%RESOURCES%}/o"}, vars, false);
    ASSERT_EQ(link.size(), 1u);
    EXPECT_EQ(link[0].name, DTDeployProcessOperationNameCreate);
    EXPECT_EQ(link[0].path, "/Library/Application Support/Zentu/l");
    EXPECT_EQ(link[0].source, "/Applications/Zentu.app/Contents/Resources/o");
}

TEST(DTDeployMapTest, EmptyMapAndMissingResources) {
    // One value-initialised row has type 0, so the map ends before its first real row.
    const DTDeployProcessCommand empty[] = {{}};
    EXPECT_TRUE(DTDeployMap::operationsForMap(empty, withResources(), true, false).empty());
    EXPECT_TRUE(DTDeployMap::operationsForMap(empty, withResources(), false, false).empty());
    const auto ops =
        DTDeployMap::operationsForCommand(DTDeployMap::deployMap()[11], standardVariables(), false);
    ASSERT_EQ(ops.size(), 2u);
    // A variable without a value stays in the path as its literal placeholder. The row still gives
    // both its operations, so a caller gets no sign of the gap from the count.
    EXPECT_EQ(ops[1].source, "{%RESOURCES%}/bin");
}

}  // namespace
