// A user's own launch agents become units of their manager: any job, however odd its keys
// and values, gives units or a refusal without a crash, and every line of a unit made is
// one the manager reads as one (no value can start a line of its own).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "launchd/LaunchJobUnits.h"
#include "platform/plist/PlistFile.h"

namespace {

// Each line is a comment, a section, empty, or KEY=VALUE with a key of letters.
void checkLines(const std::string& unit) {
    std::size_t start = 0;
    while (start < unit.size()) {
        const std::size_t end = unit.find('\n', start);
        const std::string_view line(unit.data() + start,
                                    (end == std::string::npos ? unit.size() : end) - start);
        start = end == std::string::npos ? unit.size() : end + 1;
        if (line.empty() || line.front() == '#' || line.front() == '[') {
            continue;
        }
        const std::size_t equals = line.find('=');
        if (equals == 0 || equals == std::string_view::npos) {
            std::abort();
        }
        for (const char c : line.substr(0, equals)) {
            if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) {
                std::abort();
            }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto value = plist::parse(std::span<const std::uint8_t>(data, size));
    const auto* job = value ? value->dictionary() : nullptr;
    if (job == nullptr) {
        return 0;
    }
    for (const auto manager : {launchd::Manager::System, launchd::Manager::User}) {
        const auto made =
            launchd::unitsForJob({"/Library/LaunchAgents/fuzz.plist", *job}, manager, "fuzz");
        if (made.units) {
            checkLines(made.units->service);
            if (made.units->timer) {
                checkLines(*made.units->timer);
            }
        } else if (made.refusal.empty()) {
            std::abort();
        }
    }
    return 0;
}
