// The polkit action of each operation an administrator performs, one per kind, as udisks has
// them: a site's rules.d can allow installs and still refuse removals. The form's right keeps
// its name, com.zentu.adminRights (callers rely on it), and implies every action below
// (packaging/com.zentu.pro.deploy.policy carries org.freedesktop.policykit.imply), so that
// whoever polkit lets have it may do them all.
//
// The operations that take a form pass with a form that holds com.zentu.adminRights or the
// operation's own action (a client may obtain just that on its form: deployctl does); the
// others ask polkit for their action at each call, for the caller.
//
// Threading: constants only.
#pragma once

#include <array>
#include <string_view>

enum class DTAdministratorOperation {
    Install,
    Uninstall,
    AutorunList,
    BrokerSocket,
    RemovePath,
    PlaceApplication,  // copyApplicationFromDMG, moveApplicationFromTrash
    SetMainBundlePath,
    WatchOtherHome,  // setActiveUserHomeDirectory of a home not the caller's own
};

inline constexpr char kDTInstallAction[] = "com.zentu.pro.deploy.install";
inline constexpr char kDTUninstallAction[] = "com.zentu.pro.deploy.uninstall";
inline constexpr char kDTAutorunAction[] = "com.zentu.pro.deploy.autorun";
inline constexpr char kDTBrokerSocketAction[] = "com.zentu.pro.deploy.broker-socket";
inline constexpr char kDTRemovePathAction[] = "com.zentu.pro.deploy.remove-path";
inline constexpr char kDTPlaceApplicationAction[] = "com.zentu.pro.deploy.place-application";
inline constexpr char kDTSetMainBundlePathAction[] = "com.zentu.pro.deploy.set-main-bundle-path";
inline constexpr char kDTWatchOtherHomeAction[] = "com.zentu.pro.deploy.watch-other-home";

struct DTAdministratorAction {
    DTAdministratorOperation operation;
    const char* action;  // a literal: it lives for the process
    bool takesForm;      // checked on a form, not asked of polkit at the call
};

inline constexpr std::array<DTAdministratorAction, 8> kDTAdministratorActions = {{
    {DTAdministratorOperation::Install, kDTInstallAction, true},
    {DTAdministratorOperation::Uninstall, kDTUninstallAction, true},
    {DTAdministratorOperation::AutorunList, kDTAutorunAction, true},
    {DTAdministratorOperation::BrokerSocket, kDTBrokerSocketAction, true},
    {DTAdministratorOperation::RemovePath, kDTRemovePathAction, false},
    {DTAdministratorOperation::PlaceApplication, kDTPlaceApplicationAction, false},
    {DTAdministratorOperation::SetMainBundlePath, kDTSetMainBundlePathAction, false},
    {DTAdministratorOperation::WatchOtherHome, kDTWatchOtherHomeAction, false},
}};

// The action polkit is asked for operation.
constexpr const char* actionOf(DTAdministratorOperation operation) {
    for (const auto& entry : kDTAdministratorActions) {
        if (entry.operation == operation) {
            return entry.action;
        }
    }
    return nullptr;
}

// Whether right is the action of an operation that takes a form (a right a form may hold
// besides com.zentu.adminRights).
constexpr bool isFormAction(std::string_view right) {
    for (const auto& entry : kDTAdministratorActions) {
        if (entry.takesForm && right == entry.action) {
            return true;
        }
    }
    return false;
}
