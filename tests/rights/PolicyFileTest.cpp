// The package's polkit actions against the daemon's table: one action per operation, the two
// rights besides, each with the defaults an administrator's action has, and the form's right
// implying every operation's action.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "rights/DTAdministratorActions.h"
#include "rights/XNTAdminRights.h"

namespace {

struct Action {
    std::string defaults;  // "any inactive active"
    std::string imply;     // the annotation's value, when there is one
};

std::map<std::string, Action> actionsOf(const std::string& policy) {
    std::map<std::string, Action> actions;
    const std::regex block(R"re(<action id="([^"]+)">([\s\S]*?)</action>)re");
    const std::regex defaults(
        R"(<allow_any>(\w+)</allow_any>\s*<allow_inactive>(\w+)</allow_inactive>\s*)"
        R"(<allow_active>(\w+)</allow_active>)");
    const std::regex imply(
        R"re(<annotate key="org.freedesktop.policykit.imply">([^<]*)</annotate>)re");
    for (auto it = std::sregex_iterator(policy.begin(), policy.end(), block);
         it != std::sregex_iterator(); ++it) {
        const std::string body = (*it)[2];
        Action action;
        std::smatch found;
        if (std::regex_search(body, found, defaults)) {
            action.defaults = found[1].str() + " " + found[2].str() + " " + found[3].str();
        }
        if (std::regex_search(body, found, imply)) {
            action.imply = found[1];
        }
        actions[(*it)[1]] = action;
    }
    return actions;
}

TEST(PolicyFileTest, OneActionPerOperationAndTheRightImpliesThemAll) {
    std::ifstream in(ZT_POLICY_FILE);
    const std::string policy{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const auto actions = actionsOf(policy);

    std::set<std::string> expected = {kXNTAdminRightsName, kXNTConfigRightsName};
    std::set<std::string> implied;
    for (const auto& entry : kDTAdministratorActions) {
        expected.insert(entry.action);
        implied.insert(entry.action);
    }
    std::set<std::string> declared;
    for (const auto& [id, action] : actions) {
        declared.insert(id);
        EXPECT_EQ(action.defaults, "auth_admin auth_admin auth_admin_keep") << id;
    }
    EXPECT_EQ(declared, expected);

    std::istringstream words(actions.at(kXNTAdminRightsName).imply);
    const std::set<std::string> listed{std::istream_iterator<std::string>(words),
                                       std::istream_iterator<std::string>()};
    EXPECT_EQ(listed, implied);
    // No other action implies anything: a rule for one operation reaches no other.
    for (const auto& [id, action] : actions) {
        EXPECT_TRUE(id == kXNTAdminRightsName || action.imply.empty()) << id;
    }
}

}  // namespace
