// Gives one owner, group and pair of modes to the objects of a change-mode walk.
//
// Each object is changed through its own descriptor when the walk holds one (a folder it has
// opened), else by its name in its folder's descriptor with no-follow calls; owner and group
// come first (a change of owner clears set-id bits), then the mode, chosen by the kind of the
// object changed: the directory mode for a directory, the file mode for anything else.
//
// A link is never followed out of the row's tree. The row's target, when it is a link, is
// followed only to an object inside the folder that holds it (not that folder itself); a link
// met below the target only to an object inside the target's tree. Link targets are resolved
// by descriptors beneath that folder (openat2 with RESOLVE_BENEATH, RESOLVE_NO_XDEV and
// RESOLVE_NO_MAGICLINKS); an absolute link counts as inside only when it names a place under
// the folder's real path. A link that points out is left alone, unlooked at; one that leads
// nowhere inside is an error naming the link.
//
// Threading: an object serves one walk. The walk's first object (the row's target) is changed
// before any other; after that, changes may run on several threads at once.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include "fsenum/DTWalkObject.h"
#include "platform/base/Error.h"
#include "platform/base/Expected.h"
#include "platform/base/UniqueFd.h"

class DTModeChange {
  public:
    DTModeChange(std::uint32_t owner, std::uint32_t group, std::uint16_t fileMode,
                 std::uint16_t directoryMode);

    // Changes an object of the walk; the walk's level 0 is the row's target.
    std::optional<Error> changeCurrentObject(const DTWalkObject& object);

    // Changes name in folder, or own when it is a descriptor of that object, never through a
    // link; type is the object's kind (S_IF*). A link gets owner and group only. Errors name
    // path.
    std::optional<Error> changeObject(int folder, const char* name, int own, mode_t type,
                                      const std::string& path) const;

  private:
    // The object a link resolves to beneath root (an O_PATH descriptor), or why not (POSIX,
    // no path: EXDEV for one outside).
    Expected<UniqueFd> resolveBeneath(int root, std::string_view folderBelowRoot,
                                      const std::string& link) const;
    std::optional<Error> changeLinkTarget(const DTWalkObject& object) const;
    std::optional<Error> changeThroughDescriptor(int fd, const std::string& path) const;
    mode_t modeFor(mode_t type) const;

    std::uint32_t owner_;
    std::uint32_t group_;
    std::uint16_t fileMode_;
    std::uint16_t directoryMode_;
    // The row's target folder, for the links below it; opened at its visit.
    UniqueFd tree_;
};
