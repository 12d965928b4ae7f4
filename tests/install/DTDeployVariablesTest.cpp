/*
 * Exercises the table of deploy variables from both ends: makeVariables builds it from an info
 * dictionary and an optional bundle path, and preprocessString replaces {%NAME%} markers in a text
 * from such a table. Where a result depends on what is on disk, the test lays out real folders in
 * a TempDir of its own. The last test asks Bundle directly for identifiers and paths, with the
 * property list in either of two places. No state is shared between the tests.
 */
#include <gtest/gtest.h>

#include "TempDir.h"
#include "install/DTDeployVariables.h"
#include "platform/plist/Bundle.h"
#include "platform/plist/PlistFile.h"

namespace {

TEST(DTDeployVariablesTest, PreprocessString) {
    const DTVariablesDictionary vars = {
        {"APP_SUPPORT", "/Library/Application Support/Zentu"},
        {"RESOURCES", "/R"},
        {"DEPLOY_VERSION", "11.1.4.201903120"},
    };
    struct Case {
        std::string in;
        std::string out;
    };
    // Names match by exact case, and a marker that is not in the table stays as written without
    // stopping the ones after it. In {%UNKNOWN%}/{%RESOURCES%} the first marker and the slash are
    // kept and the second becomes /R, hence the double slash. A marker without its closing %} is
    // plain text.
    const Case cases[] = {
        {"no variables", "no variables"},
        {"{%APP_SUPPORT%}/a:{%APP_SUPPORT%}/b",
         "/Library/Application Support/Zentu/a:/Library/Application Support/Zentu/b"},
        {"{%app_support%}", "{%app_support%}"},
        {"{%UNKNOWN%}/{%RESOURCES%}", "{%UNKNOWN%}//R"},
        {"{%RESOURCES%}{%DEPLOY_VERSION%}", "/R11.1.4.201903120"},
        {"{%RESOURCES%", "{%RESOURCES%"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DTDeployVariables::preprocessString(c.in, vars), c.out) << c.in;
    }
    // An absent text stays absent, which is not the same as the empty text in the table above.
    EXPECT_EQ(DTDeployVariables::preprocessString(std::nullopt, vars), std::nullopt);
    EXPECT_EQ(DTDeployVariables::wrapVariableName("APP_SUPPORT"), "{%APP_SUPPORT%}");
}

TEST(DTDeployVariablesTest, ValuesFromInfoDictionaryAndFolders) {
    const plist::Dictionary info = {
        {"DeployVersion", "11.1.4.201903120"},
        {"MainBundleID", "com.zentu.Zentu4Mac"},
        {"ConfigDPublicSocket", "/var/run/.com.zentu.public"},
        {"ConfigDAdminSocket", "/var/run/.com.zentu.admin"},
        {"CFBundleIdentifier", "com.zentu.pro.deploy"},
    };
    // Whole dictionaries are compared, so an extra variable fails as well: CFBundleIdentifier must
    // yield none, and without a bundle path there is no RESOURCES.
    const DTVariablesDictionary expected = {
        {"APP_SUPPORT", "/Library/Application Support/Zentu"},
        {"LAUNCH_AGENTS", "/Library/LaunchAgents"},
        {"LAUNCH_DAEMONS", "/Library/LaunchDaemons"},
        {"DEPLOY_VERSION", "11.1.4.201903120"},
        {"MAIN_BUNDLE_ID", "com.zentu.Zentu4Mac"},
        {"CONFIGD_PUBLIC_SOCKET", "/var/run/.com.zentu.public"},
        {"CONFIGD_ADMIN_SOCKET", "/var/run/.com.zentu.admin"},
    };
    EXPECT_EQ(DTDeployVariables::makeVariables(&info, std::nullopt), expected);

    // Without bundle information only the folders remain; a non-string value is left out.
    const plist::Dictionary odd = {{"DeployVersion", 11}};
    const auto folders = DTDeployVariables::makeVariables(&odd, std::nullopt);
    // The count guards the comparison below, which would also hold if both calls returned the same
    // wrong table.
    EXPECT_EQ(folders.size(), 3u);
    EXPECT_EQ(DTDeployVariables::makeVariables(nullptr, std::nullopt), folders);
}

TEST(DTDeployVariablesTest, ResourcesFollowTheBundleLayout) {
    TempDir dir;
    writeText(dir / "Full.app/Contents/Info.plist", plist::toXml(plist::Dictionary{}));
    std::filesystem::create_directories(dir / "Flat");
    writeText(dir / "file", "");
    struct Case {
        std::optional<std::string> bundle;
        std::optional<std::string> resources;
    };
    // A trailing slash must not change the result or leave a doubled slash in it. A folder without
    // Contents is its own resources folder; a missing path, a plain file and an empty path give no
    // variable at all.
    const Case cases[] = {
        {dir / "Full.app", dir / "Full.app/Contents/Resources"},
        {dir / "Full.app/", dir / "Full.app/Contents/Resources"},
        {dir / "Flat", dir / "Flat"},
        {dir / "missing", std::nullopt},
        {dir / "file", std::nullopt},
        {std::string(), std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto vars = DTDeployVariables::makeVariables(nullptr, c.bundle);
        const auto it = vars.find("RESOURCES");
        const auto resources =
            it == vars.end() ? std::nullopt : std::optional<std::string>(it->second);
        EXPECT_EQ(resources, c.resources) << c.bundle.value_or("(none)");
    }
}

TEST(BundleTest, IdentifierFromEitherLayout) {
    TempDir dir;
    writeText(dir / "A.app/Contents/Info.plist",
              plist::toXml(plist::Dictionary{{"CFBundleIdentifier", "com.example.a"}}));
    writeText(dir / "B/Info.plist",
              plist::toXml(plist::Dictionary{{"CFBundleIdentifier", "com.example.b"}}));
    // A broken property list costs only the identifier: the bundle is still found and its
    // resources still lie under Contents.
    writeText(dir / "C.app/Contents/Info.plist", "not a property list");
    EXPECT_EQ(Bundle::bundleWithPath(dir / "A.app")->bundleIdentifier(), "com.example.a");
    EXPECT_EQ(Bundle::bundleWithPath(dir / "B")->bundleIdentifier(), "com.example.b");
    EXPECT_EQ(Bundle::bundleWithPath(dir / "C.app")->bundleIdentifier(), std::nullopt);
    EXPECT_EQ(Bundle::bundleWithPath(dir / "C.app")->resourcePath(),
              dir / "C.app/Contents/Resources");
}

}  // namespace
