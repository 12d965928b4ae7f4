// What `launchctl load -w` and `unload -w` keep: for each label whether the job is disabled,
// over its own Disabled key. A property list (label to boolean), like launchd's own
// disabled.plist, kept where the generators read it at boot: /etc/launchd/disabled.plist for
// the system manager, ~/.config/launchd/disabled.plist for a user's.
//
// Threading: an object belongs to one thread.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "fsenum/BoundedReads.h"
#include "platform/base/Error.h"
#include "platform/base/PlistValue.h"

namespace launchd {

class JobOverrides {
  public:
    // The overrides at path; none when there is no file, or it is not a property list, or
    // someone but owners could change it (it would decide what root starts).
    static JobOverrides read(const std::string& path, const std::vector<uid_t>& owners,
                             BoundedReads& reads, std::string* ignoredBecause = nullptr);

    std::optional<bool> disabled(const std::string& label) const;
    void setDisabled(const std::string& label, bool disabled);

    // Writes them to path atomically, making its folders when they are missing.
    bool write(const std::string& path, Error* error = nullptr) const;

  private:
    plist::Dictionary labels_;
};

}  // namespace launchd
