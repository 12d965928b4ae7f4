// The stand-in for a system without a kext policy database: the product's two kexts, the
// guard kext first, both allowed.
//
// Threading: main thread only.
#pragma once

#include "kext/XNTKextPolicyReader.h"

class XNTKextPolicyDBDummy final : public XNTKextPolicyReader {
  public:
    void enumirateKexts(const Block& block) override;
};
