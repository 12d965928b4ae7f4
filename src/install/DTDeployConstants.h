// Names shared by the deploy process, its clients and the service object: notification
// names, user-information keys, operation names and process types. Every string constant
// holds its own name.
#pragma once

#include <cstdint>
#include <string_view>

// Process types, carried under DTDeployProcessTypeKey.
using DTDeployProcessType = std::int32_t;
inline constexpr DTDeployProcessType DTDeployProcessTypeInstall = 0;
inline constexpr DTDeployProcessType DTDeployProcessTypeUninstall = 1;

inline constexpr std::string_view DTDeployProcessWillRunNotification =
    "DTDeployProcessWillRunNotification";
inline constexpr std::string_view DTDeployProcessProgressChangedNotification =
    "DTDeployProcessProgressChangedNotification";
inline constexpr std::string_view DTDeployProcessDidFinishNotification =
    "DTDeployProcessDidFinishNotification";

inline constexpr std::string_view DTDeployProcessTypeKey = "DTDeployProcessTypeKey";
inline constexpr std::string_view DTDeployProcessPIDKey = "DTDeployProcessPIDKey";
inline constexpr std::string_view DTDeployProcessProgressKey = "DTDeployProcessProgressKey";
inline constexpr std::string_view DTDeployProcessOperationNameKey =
    "DTDeployProcessOperationNameKey";
inline constexpr std::string_view DTDeployProcessObjectPathKey = "DTDeployProcessObjectPathKey";
inline constexpr std::string_view DTDeployProcessErrorKey = "DTDeployProcessErrorKey";

// Used only by the service object; defined here with the deploy names.
inline constexpr std::string_view XNTApplicationBundlePathKey = "XNTApplicationBundlePathKey";
inline constexpr std::string_view DTApplicationAppearedInTrashNotification =
    "DTApplicationAppearedInTrashNotification";
inline constexpr std::string_view DTApplicationDisappearedFromTrashNotification =
    "DTApplicationDisappearedFromTrashNotification";

// Operation names, reported under DTDeployProcessOperationNameKey.
inline constexpr std::string_view DTDeployProcessOperationNameDelete =
    "DTDeployProcessOperationNameDelete";
inline constexpr std::string_view DTDeployProcessOperationNameCopy =
    "DTDeployProcessOperationNameCopy";
inline constexpr std::string_view DTDeployProcessOperationNameCreate =
    "DTDeployProcessOperationNameCreate";
inline constexpr std::string_view DTDeployProcessOperationNameCHMOD =
    "DTDeployProcessOperationNameCHMOD";
inline constexpr std::string_view DTDeployProcessOperationNameUnloadAgentsAndDaemons =
    "DTDeployProcessOperationNameUnloadAgentsAndDaemons";
inline constexpr std::string_view DTDeployProcessOperationNameUnloadFileMonitor =
    "DTDeployProcessOperationNameUnloadFileMonitor";
inline constexpr std::string_view DTDeployProcessOperationNameDeleteFiles =
    "DTDeployProcessOperationNameDeleteFiles";
