#pragma once

// The real polkitd of a sandbox started with tools/sandbox --polkit, for tests running
// inside it as root: rules and actions placed and in force on return, users with groups
// and passwords, pkcheck for a user, polkitd stopped and started again. Functions only;
// tests must not race each other on the same files. Each returns an empty Failure on
// success, otherwise what went wrong (so `ASSERT_EQ(placeRule(...), "")` shows it).
//
// Without logind in the sandbox, polkitd finds no session for any process: every subject
// is neither local nor active, so an action's allow_any default applies, and a rule sees
// subject.local == false, subject.active == false.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "SandboxProcess.h"

namespace SandboxPolkit {

using Failure = std::string;  // empty on success

inline constexpr char kRulesFolder[] = "/etc/polkit-1/rules.d";
inline constexpr char kActionsFolder[] = "/usr/share/polkit-1/actions";

// pkcheck's exit statuses.
inline constexpr int kAuthorized = 0;
inline constexpr int kNotAuthorized = 1;
inline constexpr int kChallenge = 2;  // authentication needed, no interaction allowed
inline constexpr int kDismissed = 3;  // the authentication dialog was dismissed
inline constexpr int kCheckError = 127;

namespace detail {

inline std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

inline Failure explain(const SandboxProcess::Output& result, std::string_view what) {
    if (result.status == 0) {
        return {};
    }
    std::string failure(what);
    failure += " (status " + std::to_string(result.status) + ")";
    if (!result.output.empty()) {
        failure += ": " + result.output;
    }
    return failure;
}

// Runs the sandbox's control script for polkitd with the given arguments.
inline Failure control(std::vector<std::string> arguments) {
    const std::string script = environment("SANDBOX_POLKITCTL");
    if (script.empty()) {
        return "no polkitd in this sandbox (tools/sandbox --polkit)";
    }
    arguments.insert(arguments.begin(), script);
    std::string what = "polkitctl";
    for (size_t i = 1; i < arguments.size(); ++i) {
        what += " " + arguments[i];
    }
    return explain(SandboxProcess::run(std::move(arguments)), what);
}

// Names placed in the rules and actions folders: one plain file name, no path.
inline bool plainName(std::string_view name) {
    const auto alphanumeric = [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    };
    return !name.empty() && alphanumeric(name.front()) &&
           std::all_of(name.begin(), name.end(),
                       [&](char c) { return alphanumeric(c) || c == '.' || c == '_' || c == '-'; });
}

// Writes the file whole or not at all (a temporary name polkitd does not read, renamed).
inline Failure writeFile(const std::string& path, std::string_view contents) {
    const std::string temporary = path + ".new";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << contents;
        out.close();
        if (!out.good()) {
            return "cannot write " + temporary;
        }
    }
    if (chmod(temporary.c_str(), 0644) != 0 || std::rename(temporary.c_str(), path.c_str()) != 0) {
        std::remove(temporary.c_str());
        return "cannot place " + path;
    }
    return {};
}

inline std::optional<std::string> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The ids of the actions a policy file declares: <action id="ID" ...>, with any spacing.
inline std::vector<std::string> actionIds(std::string_view policy) {
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    const auto skipSpace = [&](std::string_view text) {
        while (!text.empty() && space(text.front())) {
            text.remove_prefix(1);
        }
        return text;
    };
    std::vector<std::string> ids;
    for (std::size_t at = policy.find("<action"); at != std::string_view::npos;
         at = policy.find("<action", at + 1)) {
        std::string_view rest = policy.substr(at + 7);
        if (rest.empty() || !space(rest.front())) {
            continue;
        }
        rest = skipSpace(rest);
        if (!rest.starts_with("id")) {
            continue;
        }
        rest = skipSpace(rest.substr(2));
        if (!rest.starts_with("=")) {
            continue;
        }
        rest = skipSpace(rest.substr(1));
        const std::size_t end = rest.find('"', 1);
        if (!rest.starts_with("\"") || end == std::string_view::npos || end == 1) {
            continue;
        }
        ids.emplace_back(rest.substr(1, end - 1));
    }
    return ids;
}

// A JavaScript string literal holding text.
inline std::string jsString(std::string_view text) {
    std::string literal = "\"";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            literal += '\\';
            literal += c;
        } else if (byte < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
            literal += escaped;
        } else {
            literal += c;
        }
    }
    return literal + "\"";
}

inline std::string xmlText(std::string_view text) {
    std::string escaped;
    for (const char c : text) {
        switch (c) {
            case '&':
                escaped += "&amp;";
                break;
            case '<':
                escaped += "&lt;";
                break;
            case '>':
                escaped += "&gt;";
                break;
            case '"':
                escaped += "&quot;";
                break;
            default:
                escaped += c;
        }
    }
    return escaped;
}

}  // namespace detail

// True when this sandbox runs polkitd.
inline bool available() {
    return detail::environment("SANDBOX_POLKIT") == "1";
}

// Why there is no polkitd here, for a test's skip message.
inline std::string unavailableReason() {
    if (detail::environment("SANDBOX") != "1") {
        return "needs tools/sandbox --polkit (mount and pid namespaces refused here)";
    }
    const std::string reason = detail::environment("SANDBOX_POLKIT_UNAVAILABLE");
    return reason.empty() ? "the sandbox was started without --polkit"
                          : "polkitd cannot run here: " + reason;
}

// What a rule answers.
enum class Result { Yes, No, AuthSelf, AuthSelfKeep, AuthAdmin, AuthAdminKeep };

inline std::string_view resultName(Result result) {
    switch (result) {
        case Result::Yes:
            return "YES";
        case Result::No:
            return "NO";
        case Result::AuthSelf:
            return "AUTH_SELF";
        case Result::AuthSelfKeep:
            return "AUTH_SELF_KEEP";
        case Result::AuthAdmin:
            return "AUTH_ADMIN";
        case Result::AuthAdminKeep:
            return "AUTH_ADMIN_KEEP";
    }
    return "NO";
}

// A rule answering `result` for the action when the JavaScript `condition` on `subject`
// holds, and leaving every other check to later rules and the action's defaults.
inline std::string rule(std::string_view actionId, Result result, std::string_view condition) {
    std::string text = "polkit.addRule(function(action, subject) {\n";
    text += "    if (action.id == " + detail::jsString(actionId) + " && (" +
            std::string(condition) + ")) {\n";
    text += "        return polkit.Result." + std::string(resultName(result)) + ";\n";
    text += "    }\n});\n";
    return text;
}

inline std::string ruleForUser(std::string_view actionId, std::string_view user, Result result) {
    return rule(actionId, result, "subject.user == " + detail::jsString(user));
}

inline std::string ruleForGroup(std::string_view actionId, std::string_view group, Result result) {
    return rule(actionId, result, "subject.isInGroup(" + detail::jsString(group) + ")");
}

inline std::string ruleForEveryone(std::string_view actionId, Result result) {
    return rule(actionId, result, "true");
}

// Places /etc/polkit-1/rules.d/NAME.rules holding `javascript` and returns once polkitd
// runs it. NAME is "NN-name" with NN from 01 up (polkitd reads the folder in the order of
// the names; "00-" is the sandbox's own).
inline Failure placeRule(std::string_view name, std::string_view javascript) {
    if (!detail::plainName(name) || name.starts_with("00-")) {
        return "not a rules file name: " + std::string(name);
    }
    const Failure written = detail::writeFile(
        std::string(kRulesFolder) + "/" + std::string(name) + ".rules", javascript);
    return written.empty() ? detail::control({"sync"}) : written;
}

// Removes the rules file NAME.rules and returns once polkitd no longer runs it.
inline Failure removeRule(std::string_view name) {
    if (!detail::plainName(name) || name.starts_with("00-")) {
        return "not a rules file name: " + std::string(name);
    }
    const std::string path = std::string(kRulesFolder) + "/" + std::string(name) + ".rules";
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
        return "cannot remove " + path;
    }
    return detail::control({"sync"});
}

// One action of a .policy file: its defaults are no, yes, auth_self, auth_admin,
// auth_self_keep or auth_admin_keep.
struct Action {
    std::string id;
    std::string message;
    std::string allowAny = "no";
    std::string allowInactive = "no";
    std::string allowActive = "no";
};

// The text of a .policy file holding the actions.
inline std::string policyFile(const std::vector<Action>& actions) {
    std::string text =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE policyconfig PUBLIC \"-//freedesktop//DTD PolicyKit Policy Configuration "
        "1.0//EN\"\n"
        " \"http://www.freedesktop.org/standards/PolicyKit/1/policyconfig.dtd\">\n"
        "<policyconfig>\n";
    for (const Action& action : actions) {
        text += "  <action id=\"" + detail::xmlText(action.id) + "\">\n";
        text += "    <description>" + detail::xmlText(action.message) + "</description>\n";
        text += "    <message>" + detail::xmlText(action.message) + "</message>\n";
        text += "    <defaults>\n";
        text += "      <allow_any>" + action.allowAny + "</allow_any>\n";
        text += "      <allow_inactive>" + action.allowInactive + "</allow_inactive>\n";
        text += "      <allow_active>" + action.allowActive + "</allow_active>\n";
        text += "    </defaults>\n  </action>\n";
    }
    return text + "</policyconfig>\n";
}

// Places FILE_NAME (ending in ".policy") in /usr/share/polkit-1/actions with `contents` and
// returns once polkitd knows every action in it.
inline Failure installActionsText(std::string_view fileName, std::string_view contents) {
    if (!detail::plainName(fileName) || !fileName.ends_with(".policy")) {
        return "not an actions file name: " + std::string(fileName);
    }
    const std::vector<std::string> ids = detail::actionIds(std::string(contents));
    if (ids.empty()) {
        return "no action in " + std::string(fileName);
    }
    Failure failure =
        detail::writeFile(std::string(kActionsFolder) + "/" + std::string(fileName), contents);
    for (const std::string& id : ids) {
        if (failure.empty()) {
            failure = detail::control({"wait-action", id});
        }
    }
    return failure;
}

// Installs the .policy file at `path` (the package's, for example) under its own name.
inline Failure installActions(const std::string& path) {
    const std::optional<std::string> contents = detail::readFile(path);
    if (!contents) {
        return "cannot read " + path;
    }
    const size_t slash = path.rfind('/');
    return installActionsText(slash == std::string::npos ? path : path.substr(slash + 1),
                              *contents);
}

// Removes FILE_NAME from the actions folder and returns once polkitd forgot its actions.
inline Failure removeActions(std::string_view fileName) {
    if (!detail::plainName(fileName) || !fileName.ends_with(".policy")) {
        return "not an actions file name: " + std::string(fileName);
    }
    const std::string path = std::string(kActionsFolder) + "/" + std::string(fileName);
    const std::optional<std::string> contents = detail::readFile(path);
    if (!contents) {
        return "no actions file " + path;
    }
    if (unlink(path.c_str()) != 0) {
        return "cannot remove " + path;
    }
    Failure failure;
    for (const std::string& id : detail::actionIds(*contents)) {
        if (failure.empty()) {
            failure = detail::control({"wait-no-action", id});
        }
    }
    return failure;
}

// Makes the user NAME with uid UID, a group of its own, a home in /home, exactly the
// supplementary `groups` ("sudo") and `password` (none: the account cannot log in). An
// existing user of that uid gets the groups and password.
inline Failure createUser(const std::string& name, uid_t uid,
                          const std::vector<std::string>& groups, const std::string& password) {
    std::string groupList;
    for (const std::string& group : groups) {
        groupList += (groupList.empty() ? "" : ",") + group;
    }
    const std::optional<SandboxProcess::User> existing = SandboxProcess::lookupUser(name);
    if (existing && existing->uid != uid) {
        return name + " exists with uid " + std::to_string(existing->uid);
    }
    Failure failure;
    if (existing) {
        failure = detail::explain(SandboxProcess::run({"usermod", "-G", groupList, name}),
                                  "usermod " + name);
    } else {
        std::vector<std::string> useradd = {"useradd", "-u",     std::to_string(uid), "-U", "-m",
                                            "-s",      "/bin/sh"};
        if (!groupList.empty()) {
            useradd.insert(useradd.end(), {"-G", groupList});
        }
        useradd.push_back(name);
        failure = detail::explain(SandboxProcess::run(useradd), "useradd " + name);
    }
    if (failure.empty()) {
        const std::vector<std::string> lock = {"passwd", "-l", name};
        failure = password.empty()
                      ? detail::explain(SandboxProcess::run(lock), "passwd -l " + name)
                      : detail::explain(SandboxProcess::run({"chpasswd"}, nullptr,
                                                            name + ":" + password + "\n"),
                                        "chpasswd " + name);
    }
    return failure;
}

// Runs argv as the user NAME (root for "root"); status -1 when there is no such user.
inline SandboxProcess::Output runAs(const std::string& name, std::vector<std::string> argv,
                                    std::string_view input = {}) {
    const std::optional<SandboxProcess::User> user = SandboxProcess::lookupUser(name);
    if (!user) {
        return {-1, "no user " + name, {}, false};
    }
    return SandboxProcess::run(std::move(argv), &*user, input);
}

// Starts argv in the background as the user NAME; not started when there is no such user.
inline SandboxProcess::Child spawnAs(const std::string& name, std::vector<std::string> argv,
                                     const std::vector<int>& inherit = {}) {
    const std::optional<SandboxProcess::User> user = SandboxProcess::lookupUser(name);
    if (!user) {
        return {};
    }
    return SandboxProcess::spawn(std::move(argv), &*user, inherit);
}

// pkcheck's status (kAuthorized, kNotAuthorized, kChallenge, ...) for a process of the user
// NAME asking for the action itself, without interaction.
inline int checkAs(const std::string& name, std::string_view actionId) {
    return runAs(name, {"bash", "-c", "exec pkcheck --action-id \"$0\" --process $$",
                        std::string(actionId)})
        .status;
}

// pkcheck's status for the process PID, asked by root.
inline int checkProcess(pid_t pid, std::string_view actionId) {
    return SandboxProcess::run(
               {"pkcheck", "--action-id", std::string(actionId), "--process", std::to_string(pid)})
        .status;
}

// Stops polkitd; returns once it ended and its bus name is free.
inline Failure stopPolkitd() {
    return detail::control({"stop"});
}

// Starts polkitd (again); returns once it owns org.freedesktop.PolicyKit1.
inline Failure startPolkitd() {
    return detail::control({"start"});
}

inline Failure restartPolkitd() {
    return detail::control({"restart"});
}

inline bool polkitdRunning() {
    return detail::control({"running"}).empty();
}

}  // namespace SandboxPolkit
