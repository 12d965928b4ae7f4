// What every reader of kext policy rows answers: one call per row (bundle identifier, allowed
// flag) until the block sets stop. XNTKextPolicyDB reads the system's policy database;
// XNTKextPolicyDBDummy stands in for it where there is none.
//
// Threading: main thread only.
#pragma once

#include <functional>
#include <string>

class XNTKextPolicyReader {
  public:
    // stop is false at every call; setting it true delivers no further rows.
    using Block = std::function<void(const std::string& bundleID, bool allowed, bool& stop)>;

    virtual ~XNTKextPolicyReader() = default;

    // Calls block synchronously, once per row in the order the rows come, and returns after
    // the last call. No call at all when there are no rows or they cannot be read.
    virtual void enumirateKexts(const Block& block) = 0;
};
