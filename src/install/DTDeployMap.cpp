/*
 * Turns a constant table of deploy rows into the ordered list of operations for an install or an
 * uninstall. operationsForMap() walks the table, forwards to install and backwards to uninstall,
 * and has operationsForCommand() expand each row into no, one or two operations with the path
 * variables filled in. This code only builds the list and touches no file itself. The order of the
 * rows carries meaning, since later rows work inside folders made by earlier ones or narrow modes
 * set before.
 */
#include "install/DTDeployMap.h"

#include "install/DTDeployConstants.h"

namespace DTDeployMap {
namespace {

// For rows whose target an uninstall does not delete by itself and whose failure on install is
// tolerated.
constexpr std::uint64_t kSkipUninstallIgnore =
    DTDeployCommandSkipOnUninstall | DTDeployCommandIgnoreErrors;
constexpr std::uint64_t kIgnoreRecursive = DTDeployCommandIgnoreErrors | DTDeployCommandRecursive;

// The helpers fill the row by position, so they must follow the field order of
// DTDeployProcessCommand. The zeros stand for fields that this kind of row does not use.
constexpr DTDeployProcessCommand makeDirectory(std::uint64_t flags, const char* target) {
    return {DTDeployCommandMakeDirectory, flags, target, nullptr, 0, 0, 0, 0};
}
constexpr DTDeployProcessCommand copy(std::uint64_t flags, const char* target, const char* source) {
    return {DTDeployCommandCopy, flags, target, source, 0, 0, 0, 0};
}
// fileMode and directoryMode are kept apart because a recursive row meets both kinds; the rows for
// single files pass 0 as directoryMode.
constexpr DTDeployProcessCommand chmod(std::uint64_t flags, const char* target,
                                       std::uint16_t fileMode, std::uint16_t directoryMode) {
    return {DTDeployCommandCHMOD, flags, target, nullptr, 0, 0, fileMode, directoryMode};
}

// Parents come before their contents: cache is deleted and made anew before cache/cloud and
// cache/esagent, and version before the file copied into it. The recursive chmod of the whole
// support folder gives files 0644, so the rows that give programs 0755 must follow it, and all
// chmod rows follow the copies. An uninstall skips the rows for the support folder itself, keys
// and zentu.ini, but still deletes lib, through its copy row. The empty row ends the table.
constexpr DTDeployProcessCommand kDeployMap[] = {
    makeDirectory(kSkipUninstallIgnore, "{%LAUNCH_AGENTS%}"),
    makeDirectory(kSkipUninstallIgnore, "{%APP_SUPPORT%}"),
    makeDirectory(kSkipUninstallIgnore, "{%APP_SUPPORT%}/keys"),
    makeDirectory(kSkipUninstallIgnore, "{%APP_SUPPORT%}/lib"),
    makeDirectory(DTDeployCommandDeleteFirst, "{%APP_SUPPORT%}/cache"),
    makeDirectory(DTDeployCommandDeleteFirst, "{%APP_SUPPORT%}/cache/cloud"),
    makeDirectory(0, "{%APP_SUPPORT%}/cache/esagent"),
    makeDirectory(DTDeployCommandDeleteFirst, "{%APP_SUPPORT%}/update"),
    makeDirectory(DTDeployCommandDeleteFirst, "{%APP_SUPPORT%}/www"),
    makeDirectory(DTDeployCommandDeleteFirst, "{%APP_SUPPORT%}/var"),
    makeDirectory(DTDeployCommandDeleteFirst, "{%APP_SUPPORT%}/version"),
    copy(DTDeployCommandDeleteFirst, "{%APP_SUPPORT%}/bin", "{%RESOURCES%}/bin"),
    copy(DTDeployCommandDeleteFirst, "{%APP_SUPPORT%}/lib", "{%RESOURCES%}/lib"),
    copy(DTDeployCommandDeleteFirst, "{%APP_SUPPORT%}/bases", "{%RESOURCES%}/bases"),
    copy(DTDeployCommandDeleteFirst, "{%APP_SUPPORT%}/zxs", "{%RESOURCES%}/zxs"),
    copy(DTDeployCommandDeleteFirst, "{%APP_SUPPORT%}/html", "{%RESOURCES%}/templates"),
    copy(DTDeployCommandDeleteFirst, "{%APP_SUPPORT%}/mail", "{%RESOURCES%}/mail"),
    copy(DTDeployCommandDeleteFirst, "{%APP_SUPPORT%}/version/update.zvl",
         "{%RESOURCES%}/version.zvl"),
    copy(kSkipUninstallIgnore, "{%APP_SUPPORT%}/zentu.ini", "{%RESOURCES%}/zentu.ini"),
    copy(DTDeployCommandIgnoreErrors, "{%LAUNCH_AGENTS%}/com.zentu.pro.guiagent.plist",
         "{%RESOURCES%}/com.zentu.pro.guiagent.plist"),
    copy(DTDeployCommandIgnoreErrors, "{%LAUNCH_DAEMONS%}/com.zentu.pro.configd.plist",
         "{%RESOURCES%}/com.zentu.pro.configd.plist"),
    chmod(kIgnoreRecursive, "{%APP_SUPPORT%}", 0644, 0755),
    chmod(kIgnoreRecursive, "{%APP_SUPPORT%}/bin/ZentuMonitor.kext", 0755, 0755),
    chmod(kIgnoreRecursive, "{%APP_SUPPORT%}/bin/ZentuMonitorMaverick.kext", 0755, 0755),
    chmod(kIgnoreRecursive, "{%APP_SUPPORT%}/bin/ZentuNetMonitor.kext", 0755, 0755),
    chmod(kIgnoreRecursive, "{%APP_SUPPORT%}/bin/ZentuNetMonitorMaverick.kext", 0755, 0755),
    chmod(DTDeployCommandIgnoreErrors, "{%APP_SUPPORT%}/bin/zentu-configd", 0755, 0),
    chmod(DTDeployCommandIgnoreErrors, "{%APP_SUPPORT%}/bin/zentu-filecheck", 0755, 0),
    chmod(DTDeployCommandIgnoreErrors, "{%APP_SUPPORT%}/bin/zentu-se", 0755, 0),
    chmod(DTDeployCommandIgnoreErrors, "{%APP_SUPPORT%}/bin/zentu-vanta", 0755, 0),
    chmod(DTDeployCommandIgnoreErrors, "{%APP_SUPPORT%}/bin/zentu-update", 0755, 0),
    chmod(DTDeployCommandIgnoreErrors, "{%APP_SUPPORT%}/bin/zentu-ctl", 0755, 0),
    chmod(DTDeployCommandIgnoreErrors, "{%APP_SUPPORT%}/bin/zentu-esagent", 0755, 0),
    chmod(DTDeployCommandIgnoreErrors, "{%APP_SUPPORT%}/bin/zentu-netcheck", 0755, 0),
    chmod(DTDeployCommandIgnoreErrors, "{%APP_SUPPORT%}/bin/zentu-firewall", 0755, 0),
    chmod(DTDeployCommandIgnoreErrors, "{%APP_SUPPORT%}/bin/zentu-gated", 0755, 0),
    chmod(DTDeployCommandIgnoreErrors, "{%APP_SUPPORT%}/bin/zentu-cloudd", 0755, 0),
    chmod(DTDeployCommandIgnoreErrors, "{%APP_SUPPORT%}/bin/zentu-maild", 0755, 0),
    chmod(DTDeployCommandIgnoreErrors, "{%APP_SUPPORT%}/bin/zentu-lookupd", 0755, 0),
    chmod(DTDeployCommandIgnoreErrors,
          "{%APP_SUPPORT%}/bin/ZentuGUIAgent.app/Contents/MacOS/ZentuGUIAgent", 0755, 0),
    chmod(DTDeployCommandIgnoreErrors, "{%LAUNCH_DAEMONS%}/com.zentu.pro.configd.plist", 0644, 0),
    chmod(DTDeployCommandIgnoreErrors, "{%LAUNCH_AGENTS%}/com.zentu.pro.guiagent.plist", 0644, 0),
    {},
};

// A null text gives an empty string, since a std::string must not be built from a null pointer.
std::string substitute(const char* text, const DTVariablesDictionary& variables) {
    if (text == nullptr) {
        return {};
    }
    return *DTDeployVariables::preprocessString(std::string(text), variables);
}

}  // namespace

// The dictionary has this one entry, keyed the way clients of the deploy notifications look the
// name up.
plist::Dictionary operationInfoWithName(std::string_view name) {
    return plist::Dictionary{{std::string(DTDeployProcessOperationNameKey), plist::Value(name)}};
}

const DTDeployProcessCommand* deployMap() {
    return kDeployMap;
}

// A copy row with DeleteFirst becomes Delete and Copy on install, but Delete alone on uninstall. A
// row without that flag becomes just its action on install, and still a Delete on uninstall unless
// it is skipped there.
std::vector<DTDeployOperation> operationsForCommand(const DTDeployProcessCommand& command,
                                                    const DTVariablesDictionary& variables,
                                                    bool isUninstall) {
    std::vector<DTDeployOperation> operations;
    // Each skip flag counts in its own direction only; a skipped row gives an empty list, not even
    // a Delete.
    if ((isUninstall && (command.flags & DTDeployCommandSkipOnUninstall) != 0) ||
        (!isUninstall && (command.flags & DTDeployCommandSkipOnInstall) != 0)) {
        return operations;
    }
    const bool ignoreErrors = (command.flags & DTDeployCommandIgnoreErrors) != 0;
    switch (command.type) {
        case DTDeployCommandCopy:
        case DTDeployCommandMakeDirectory:
        case DTDeployCommandSymlink: {
            // On uninstall the Delete undoes the row, on install it clears the way for the new
            // item. It ignores errors even when the row does not, so the row's own flag governs
            // only the action after it.
            if (isUninstall || (command.flags & DTDeployCommandDeleteFirst) != 0) {
                DTDeployOperation remove;
                remove.kind = DTDeployOperation::Kind::Delete;
                remove.name = DTDeployProcessOperationNameDelete;
                remove.path = substitute(command.targetPath, variables);
                remove.ignoreErrors = true;
                operations.push_back(std::move(remove));
            }
            if (isUninstall) {
                break;
            }
            DTDeployOperation action;
            action.path = substitute(command.targetPath, variables);
            action.ignoreErrors = ignoreErrors;
            // Only the Delete above can be in the list here, so this is true exactly when the
            // action is the second half of a DeleteFirst row.
            action.continuesRow = !operations.empty();
            if (command.type == DTDeployCommandCopy) {
                action.kind = DTDeployOperation::Kind::Copy;
                action.name = DTDeployProcessOperationNameCopy;
            } else if (command.type == DTDeployCommandMakeDirectory) {
                action.kind = DTDeployOperation::Kind::MakeDirectory;
                action.name = DTDeployProcessOperationNameCreate;
            } else {
                action.kind = DTDeployOperation::Kind::Symlink;
                action.name = DTDeployProcessOperationNameCreate;
            }
            // A directory row has no source, so the operation's source is left as it was
            // constructed.
            if (command.type != DTDeployCommandMakeDirectory) {
                action.source = substitute(command.sourcePath, variables);
            }
            operations.push_back(std::move(action));
            break;
        }
        case DTDeployCommandCHMOD: {
            // Modes need no undoing: an uninstall deletes targets through the rows that made them.
            if (isUninstall) {
                break;
            }
            DTDeployOperation action;
            action.kind = DTDeployOperation::Kind::CHMOD;
            action.name = DTDeployProcessOperationNameCHMOD;
            action.path = substitute(command.targetPath, variables);
            action.owner = command.owner;
            action.group = command.group;
            action.fileMode = command.fileMode;
            action.directoryMode = command.directoryMode;
            action.recursive = (command.flags & DTDeployCommandRecursive) != 0;
            action.ignoreErrors = ignoreErrors;
            operations.push_back(std::move(action));
            break;
        }
        // A row of another type yields nothing and is no error.
        default:
            break;
    }
    return operations;
}

// map must end with a row of type 0, as nothing else bounds the walk. isUninstall decides the
// direction as well as what each row becomes.
std::vector<DTDeployOperation> operationsForMap(const DTDeployProcessCommand* map,
                                                const DTVariablesDictionary& variables,
                                                bool isUninstall, bool esMode) {
    // The length is counted first because the uninstall starts from the last row; the ending row
    // is not counted.
    std::size_t count = 0;
    while (map[count].type != 0) {
        ++count;
    }
    std::vector<DTDeployOperation> operations;
    // Keeps the operations of a row together and in their order, a Delete before its action,
    // whichever way the rows are walked.
    const auto append = [&](const DTDeployProcessCommand& command) {
        auto rowOperations = operationsForCommand(command, variables, isUninstall);
        for (auto& operation : rowOperations) {
            operations.push_back(std::move(operation));
        }
    };
    if (isUninstall) {
        // Backwards, so contents go before the folder that holds them: cache/esagent, then
        // cache/cloud, then cache. i runs from count down to 1 and the row is i - 1, because an
        // unsigned index counted down past 0 would wrap around.
        for (std::size_t i = count; i > 0; --i) {
            append(map[i - 1]);
        }
    } else {
        for (std::size_t i = 0; i < count; ++i) {
            append(map[i]);
        }
        // Has to come after the whole map, since the copy of bin would otherwise bring the program
        // back. esMode makes no difference to an uninstall, where the row for bin already deletes
        // the folder.
        if (esMode) {
            DTDeployOperation remove;
            remove.kind = DTDeployOperation::Kind::Delete;
            remove.name = DTDeployProcessOperationNameDelete;
            remove.path = substitute("{%APP_SUPPORT%}/bin/zentu-cloudd", variables);
            remove.ignoreErrors = true;
            operations.push_back(std::move(remove));
        }
    }
    return operations;
}

}  // namespace DTDeployMap
