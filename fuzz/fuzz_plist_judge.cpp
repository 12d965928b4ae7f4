// Property lists from folders users write to are judged before libplist expands them. Any
// bytes must be judged without a crash, and what the judge lets through must parse into no
// more nodes than its bound: the judge's count is never an undercount.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "platform/plist/PlistFile.h"
#include "platform/plist/PlistJudge.h"

namespace {

// Nodes as libplist builds them: one per value, one per dictionary key.
std::size_t countNodes(const plist::Value& value) {
    std::size_t nodes = 1;
    if (const auto* array = value.get<plist::Array>()) {
        for (const auto& item : *array) {
            nodes += countNodes(item);
        }
    } else if (const auto* dictionary = value.dictionary()) {
        for (const auto& [key, item] : *dictionary) {
            nodes += 1 + countNodes(item);
        }
    }
    return nodes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    // Small bounds reach the refusals with small inputs.
    constexpr plist::JudgeLimits kSmall{.maxNodes = 64, .maxDepth = 8, .maxExpandedBytes = 4096};
    const bool small = !plist::judge(bytes, kSmall).has_value();
    if (!small) {
        return 0;
    }
    if (plist::judge(bytes).has_value()) {
        std::abort();  // passing smaller bounds must pass the larger ones
    }
    if (const auto value = plist::parse(bytes); value && countNodes(*value) > kSmall.maxNodes) {
        std::abort();
    }
    return 0;
}
