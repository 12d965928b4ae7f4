// The daemon's audit trail: one structured journal entry per privileged act, with a fixed
// MESSAGE_ID per kind, the caller's uid and pid, the operation, what it acted on and the
// outcome. These entries are the daemon's own; the log lines of the system stay as they are.
//
//   journalctl MESSAGE_ID=<id>          every entry of one kind
//   journalctl -x                       with the catalog's explanation of each
//   fields: CALLER_UID, CALLER_PID, CALLER_BUS_NAME (when known), OPERATION, TARGET,
//           OUTCOME ("allowed", "refused", "succeeded", "failed", ...), and per kind more;
//           CODE_FILE, CODE_LINE and CODE_FUNC name the call of record() that sent it.
//
// Every id is in kMessageKinds; the package's journal catalog
// (packaging/zentu-deploy.catalog) explains each, and the daemon's manual page lists
// them (a test holds the three together and finds ids written anywhere else in src/).
//
// Threading: any thread.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/Journal.h"

namespace audit {

// One id per kind of act, made once with `systemd-id128 new`; never reuse one.
inline constexpr std::string_view kRightGranted = "19f30c1ff24147839983be5dd83b8412";
inline constexpr std::string_view kRightRefused = "79a60ce5f17e4a59b91831a768c4bdf5";
inline constexpr std::string_view kInstall = "4cae69993e084a7c82b3f4ee55e62a2d";
inline constexpr std::string_view kUninstall = "aea711a203ba4775a60e35a371e883fa";
inline constexpr std::string_view kAdministratorOperation = "18b0ebe813c14bdfb836571ba659b12d";
inline constexpr std::string_view kBrokerConnection = "2c02141378fd4a67ae4a7a0b07b126e2";
inline constexpr std::string_view kCommandLine = "865eb13392b54c9ea44b3125dc7d8d36";
inline constexpr std::string_view kInstallFinished = "cefd8d9572b5419d88dec8e05290c3e8";
inline constexpr std::string_view kUninstallFinished = "269c81bae1b74ec199480956f98beee3";
inline constexpr std::string_view kEntriesLost = "4ce9a94ef38f4fd1a86e3dfb23bd04ab";
// The launch jobs' tools: zentu-launchctl and the unit generators.
inline constexpr std::string_view kLaunchJobAct = "f8f2d1fd5b3a485f83a0ff82fd2d20c2";
inline constexpr std::string_view kLaunchJobKeyNotApplied = "965eb6623e4d4ef09bd42703b7ac5cd7";
inline constexpr std::string_view kLaunchJobRefused = "e8a29426c743492c89a81f0103645e21";

struct MessageKind {
    std::string_view id;
    std::string_view act;  // what an entry of the kind records
};
inline constexpr MessageKind kMessageKinds[] = {
    {kRightGranted, "an administrator right granted"},
    {kRightRefused, "an administrator right refused"},
    {kInstall, "an install started or refused"},
    {kUninstall, "an uninstall started or refused"},
    {kAdministratorOperation, "an operation on paths allowed or refused"},
    {kBrokerConnection, "a broker connection handed out or failed"},
    {kCommandLine, "a command line run"},
    {kInstallFinished, "an install finished"},
    {kUninstallFinished, "an uninstall finished"},
    {kEntriesLost, "log entries that neither the journal nor the system log took"},
    {kLaunchJobAct, "a launch job loaded, started, stopped or removed"},
    {kLaunchJobKeyNotApplied, "a launch job's key that its unit does not apply"},
    {kLaunchJobRefused, "a launch job file not made a unit"},
};

struct Caller {
    std::optional<uid_t> uid;
    std::optional<pid_t> pid;
    std::string busName;  // empty where the act did not come over the bus
};

// Sends one entry. `message` is the human sentence; the fields carry the same facts for
// machines. Extra fields follow the common ones; site is the caller's.
void record(std::string_view messageId, int priority, std::string_view message,
            const Caller& caller, std::string_view operation, std::string_view target,
            std::string_view outcome, std::vector<JournalField> extra = {},
            const JournalSite& site = JournalSite::here());

}  // namespace audit
