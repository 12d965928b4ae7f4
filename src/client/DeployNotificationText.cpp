#include "client/DeployNotificationText.h"

#include <cstdio>

#include "client/DeployProgressPrinter.h"
#include "client/ErrorText.h"
#include "client/JsonText.h"
#include "install/DTDeployConstants.h"
#include "install/DTErrorValue.h"

namespace {

// An empty type equals neither constant, so a notification without one is called a "run".
std::string processName(std::optional<std::int64_t> type) {
    if (type == DTDeployProcessTypeInstall) {
        return "install";
    }
    if (type == DTDeployProcessTypeUninstall) {
        return "uninstall";
    }
    return "run";
}

std::optional<std::int64_t> integerAt(const plist::Dictionary& info, std::string_view key) {
    const auto it = info.find(key);
    return it == info.end() ? std::nullopt : it->second.integer();
}

}  // namespace

std::string DeployNotificationText::line(const std::string& name, const plist::Dictionary& userInfo,
                                         bool verbose) {
    const auto* path = plist::find<std::string>(userInfo, XNTApplicationBundlePathKey);
    const std::string process = processName(integerAt(userInfo, DTDeployProcessTypeKey));
    if (name == DTDeployProcessWillRunNotification) {
        const auto pid = integerAt(userInfo, DTDeployProcessPIDKey);
        return process + " started" +
               (pid ? " for process " + std::to_string(*pid) : std::string());
    }
    if (name == DTDeployProcessProgressChangedNotification) {
        const auto* percent = plist::find<double>(userInfo, DTDeployProcessProgressKey);
        const auto* object = plist::find<std::string>(userInfo, DTDeployProcessObjectPathKey);
        char head[16];
        // The percent is truncated, not rounded: 42.9 gives " 42%". An int takes at most 11
        // characters, so with the percent sign and the terminator 13 of the 16 bytes are used.
        std::snprintf(head, sizeof head, "%3d%%", percent ? static_cast<int>(*percent) : 0);
        return std::string(head) + " " + DeployProgressPrinter::operationLabel(userInfo) +
               (object ? " " + *object : std::string());
    }
    if (name == DTDeployProcessDidFinishNotification) {
        const auto it = userInfo.find(DTDeployProcessErrorKey);
        if (it == userInfo.end()) {
            return process + " finished";
        }
        // An error entry that cannot be turned back into an Error still counts as a failure, only
        // without its reason.
        const auto error = errorFromValue(it->second);
        return process + " failed: " +
               (error ? errortext::describe(*error, verbose) : std::string("unreadable error"));
    }
    // The path is part of both Trash conditions: without one the notification drops to the generic
    // line below, so its other entries are still shown.
    if (name == DTApplicationAppearedInTrashNotification && path) {
        return "appeared in a Trash: " + *path;
    }
    if (name == DTApplicationDisappearedFromTrashNotification && path) {
        return "disappeared from a Trash: " + *path;
    }
    std::string text = name;
    for (const auto& [key, value] : userInfo) {
        text += " " + key + "=" + json::fromValue(value);
    }
    return text;
}
