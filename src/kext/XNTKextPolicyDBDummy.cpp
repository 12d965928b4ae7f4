/*
 * Reports the guard kext, then the gate kext unless the block set stop.
 */
#include "kext/XNTKextPolicyDBDummy.h"

#include "kext/DTKextIdentifiers.h"

void XNTKextPolicyDBDummy::enumirateKexts(const Block& block) {
    bool stop = false;
    block(std::string(kGuardKextBundleID), true, stop);
    if (!stop) {
        block(std::string(kGateKextBundleID), true, stop);
    }
}
