// The judge in front of libplist: decides from the raw bytes whether a property list is safe
// to expand. libplist rebuilds every shared reference of a binary list as a node of its own,
// so a few hundred bytes whose objects refer to the next one twice grow exponentially; neither
// the file size nor the nesting depth sees that. The judge walks a binary list's trailer,
// offset table and object table once, counting each object's expanded subtree once (memoised,
// so the walk is linear in the file) and every use of it; it refuses a cycle, a table or an
// object reaching outside the file, a bad reference or offset size and an unknown object.
// XML lists have no shared references: their elements are counted and their nesting is
// bounded before libplist builds anything.
//
// Threading: pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace plist {

struct JudgeLimits {
    // Nodes libplist would build, keys of dictionaries included: ample for any real
    // Info.plist or launch job, which hold a few hundred.
    std::size_t maxNodes = 100'000;
    // Levels of nodes from the top one to the deepest leaf.
    std::size_t maxDepth = 512;
    // Bytes of strings and data after expansion.
    std::uint64_t maxExpandedBytes = 32ULL * 1024 * 1024;
    // The document itself.
    std::size_t maxBytes = 16 * 1024 * 1024;
};

enum class Refusal {
    TooLarge,         // the document or its expanded strings and data pass their bound
    TooManyNodes,     // the expanded node count passes maxNodes
    TooDeep,          // nesting passes maxDepth
    Cycle,            // a container refers to itself, directly or not
    OutsideFile,      // a table, an object or a length reaches outside the file
    BadTrailer,       // offset or reference size, object count or root out of range
    BadObject,        // an object marker libplist does not know, a reference past the count
    MalformedMarkup,  // an XML comment, declaration or tag that never ends
};

std::string_view describe(Refusal refusal);

// Nothing when bytes may be given to libplist; otherwise why not.
std::optional<Refusal> judge(std::span<const std::uint8_t> bytes, const JudgeLimits& limits = {});

}  // namespace plist
