#include "rights/XNTAdminRights.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

namespace {

// Holds a shared object that is never destroyed: the exit hook still reaches it after
// static destructors have run.
union SharedRights {
    explicit SharedRights(const char* name) : value(name) {}
    ~SharedRights() {}
    XNTAdminRights value;
};

void discardSharedRights() {
    XNTAdminRights::deployRights().discard();
    XNTAdminRights::sharedRights().discard();
    XNTAdminRights::configRights().discard();
}

[[maybe_unused]] const bool kLoaded = (XNTAdminRights::load(), true);

}  // namespace

XNTAdminRights& XNTAdminRights::sharedRights() {
    static SharedRights rights(kXNTAdminRightsName);
    return rights.value;
}

XNTAdminRights& XNTAdminRights::configRights() {
    static SharedRights rights(kXNTConfigRightsName);
    return rights.value;
}

XNTAdminRights& XNTAdminRights::deployRights() {
    static SharedRights rights(kXNTDeployRightsName);
    return rights.value;
}

void XNTAdminRights::load() {
    std::atexit(discardSharedRights);
    std::at_quick_exit(discardSharedRights);
}

bool XNTAdminRights::checkExternalForm(std::span<const std::uint8_t> data,
                                       const Authority& authority) {
    if (data.size() < kAuthorizationExternalFormLength) {
        return false;
    }
    AuthorizationExternalForm form{};
    std::copy_n(data.begin(), form.size(), form.begin());
    std::unique_ptr<Authorization> recreated = authority.createFromExternalForm(form);
    if (!recreated) {
        return false;
    }
    // Extend only: the daemon must never prompt.
    const bool granted =
        authority.copyRights(*recreated, kXNTAdminRightsName, kAuthorizationFlagExtendRights);
    // The rights belong to the client's authorization: do not destroy them.
    authority.free(std::move(recreated), kAuthorizationFlagDefaults);
    return granted;
}

bool XNTAdminRights::obtain(std::uint32_t flags) {
    if (isObtained()) {
        return true;
    }
    std::unique_ptr<Authorization> authorization = authority_->create();
    if (!authorization) {
        return false;
    }
    std::uint32_t askFlags = kAuthorizationFlagExtendRights | kAuthorizationFlagPreAuthorize;
    if ((flags & 1u) != 0) {
        askFlags |= kAuthorizationFlagInteractionAllowed;
    }
    if (!authority_->copyRights(*authorization, rightsName_, askFlags)) {
        authority_->free(std::move(authorization), kAuthorizationFlagDestroyRights);
        return false;
    }
    externalForm_ = authority_->makeExternalForm(*authorization);
    authorizationRef_ = std::move(authorization);
    return true;
}

void XNTAdminRights::discard() {
    if (!isObtained()) {
        return;
    }
    authority_->free(std::move(authorizationRef_), kAuthorizationFlagDestroyRights);
    authorizationRef_.reset();
    externalForm_.reset();
}
