// The deploy map: the constant table that describes an installation, and the rules that
// turn its rows into file operations for an install (rows first to last) or an uninstall
// (rows last to first).
//
// Threading: constant data and pure functions; safe on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "install/DTDeployVariables.h"

// Row types.
inline constexpr std::int32_t DTDeployCommandCopy = 1;
inline constexpr std::int32_t DTDeployCommandMakeDirectory = 2;
inline constexpr std::int32_t DTDeployCommandCHMOD = 3;
inline constexpr std::int32_t DTDeployCommandSymlink = 4;

// Row flags.
inline constexpr std::uint64_t DTDeployCommandDeleteFirst = 0x1;
inline constexpr std::uint64_t DTDeployCommandSkipOnUninstall = 0x2;
inline constexpr std::uint64_t DTDeployCommandSkipOnInstall = 0x4;
inline constexpr std::uint64_t DTDeployCommandIgnoreErrors = 0x8;
inline constexpr std::uint64_t DTDeployCommandRecursive = 0x10;

// One row; a row whose type is 0 ends the map.
struct DTDeployProcessCommand {
    std::int32_t type = 0;
    std::uint64_t flags = 0;
    const char* targetPath = nullptr;
    const char* sourcePath = nullptr;
    std::uint32_t owner = 0;
    std::uint32_t group = 0;
    std::uint16_t fileMode = 0;
    std::uint16_t directoryMode = 0;
};

// One file operation that a row asks for, its paths already substituted.
struct DTDeployOperation {
    enum class Kind { Delete, Copy, MakeDirectory, CHMOD, Symlink };

    Kind kind = Kind::Delete;
    std::string_view name;  // one of the DTDeployProcessOperationName constants
    std::string path;       // the target; for a link, the link's own path
    std::string source;     // copy source, or the link's contents
    std::uint32_t owner = 0;
    std::uint32_t group = 0;
    std::uint16_t fileMode = 0;
    std::uint16_t directoryMode = 0;
    bool recursive = false;
    bool ignoreErrors = false;
    // The second operation of its row, after the row's delete: the two go together, and a
    // run that stops does so before the delete or after this.
    bool continuesRow = false;

    friend bool operator==(const DTDeployOperation&, const DTDeployOperation&) = default;
};

namespace DTDeployMap {

// {DTDeployProcessOperationNameKey: name}: the information dictionary of a map operation.
plist::Dictionary operationInfoWithName(std::string_view name);

// The first row of the product's map.
const DTDeployProcessCommand* deployMap();

// 0, 1 or 2 operations for one row.
std::vector<DTDeployOperation> operationsForCommand(const DTDeployProcessCommand& command,
                                                    const DTVariablesDictionary& variables,
                                                    bool isUninstall);

// Every operation of a run over map: rows forward for an install (followed by the delete of
// "zentu-cloudd" in es-mode), backward for an uninstall (es-mode has no effect there).
std::vector<DTDeployOperation> operationsForMap(const DTDeployProcessCommand* map,
                                                const DTVariablesDictionary& variables,
                                                bool isUninstall, bool esMode);

}  // namespace DTDeployMap
