/*
 * Keeps this process's authorizations for named rights and checks forms that come from other
 * processes. obtain creates an authorization, has its right granted directly for root or through
 * the granter for others, and keeps it with its external form until discard. checkForm goes the
 * other way: it rebuilds an authorization from bytes and asks for the rights without a prompt. The
 * shared instances are created on first use, and an exit hook registered at load time discards
 * what they still hold.
 */
#include "rights/XNTAdminRights.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <initializer_list>
#include <utility>

#include "rights/XNTRightsRequest.h"

namespace {

// Holds a shared object that is never destroyed: the exit hook still reaches it after
// static destructors have run.
union SharedRights {
    explicit SharedRights(const char* name) : value(name) {}
    ~SharedRights() {}
    XNTAdminRights value;
};

// Reaching an instance that was never used creates it here, and its discard then returns at once.
void discardSharedRights() {
    XNTAdminRights::deployRights().discard();
    XNTAdminRights::sharedRights().discard();
    XNTAdminRights::configRights().discard();
    for (const auto& entry : kDTAdministratorActions) {
        if (entry.takesForm) {
            XNTAdminRights::operationRights(entry.operation).discard();
        }
    }
}

// Judges the first 32 bytes of data for the first of rights it holds.
bool checkForm(std::span<const std::uint8_t> data, const Authority& authority, uid_t* holder,
               std::initializer_list<const char*> rights) {
    // Shorter data is refused before the copy, which reads form.size() bytes whatever data holds.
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
    bool granted = false;
    for (const char* right : rights) {
        // A null entry is skipped, and one granted right is enough.
        if (right != nullptr &&
            authority.copyRights(*recreated, right, kAuthorizationFlagExtendRights)) {
            granted = true;
            break;
        }
    }
    if (granted && holder != nullptr) {
        const auto owner = Authority::ownerOf(*recreated);
        // The holder is written only once a right was granted. If no owner can be told it becomes
        // 0 and the result turns false, so read it only after a true result.
        granted = owner.has_value();
        *holder = owner.value_or(0);
    }
    // The rights belong to the client's authorization: do not destroy them.
    authority.free(std::move(recreated), kAuthorizationFlagDefaults);
    return granted;
}

[[maybe_unused]] const bool kLoaded = (XNTAdminRights::load(), true);

}  // namespace

// An empty granter selects the daemon; obtain uses it only when the process is not root.
XNTAdminRights::XNTAdminRights(const char* rightsName, const Authority& authority, Granter granter)
    : rightsName_(rightsName),
      authority_(&authority),
      granter_(granter ? std::move(granter) : Granter(requestRightsFromDaemon)) {}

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

// The four instances are built together on the first call, without obtaining anything; an
// operation not listed gets the shared admin rights.
XNTAdminRights& XNTAdminRights::operationRights(DTAdministratorOperation operation) {
    static SharedRights install(kDTInstallAction);
    static SharedRights uninstall(kDTUninstallAction);
    static SharedRights autorun(kDTAutorunAction);
    static SharedRights broker(kDTBrokerSocketAction);
    switch (operation) {
        case DTAdministratorOperation::Install:
            return install.value;
        case DTAdministratorOperation::Uninstall:
            return uninstall.value;
        case DTAdministratorOperation::AutorunList:
            return autorun.value;
        case DTAdministratorOperation::BrokerSocket:
            return broker.value;
        default:
            return sharedRights();
    }
}

void XNTAdminRights::load() {
    // quick_exit does not run atexit hooks, so each list gets one. A process ended by _exit or a
    // fatal signal runs neither.
    std::atexit(discardSharedRights);
    std::at_quick_exit(discardSharedRights);
}

bool XNTAdminRights::checkExternalForm(std::span<const std::uint8_t> data,
                                       const Authority& authority, uid_t* holder) {
    return checkForm(data, authority, holder, {kXNTAdminRightsName});
}

bool XNTAdminRights::checkExternalFormFor(DTAdministratorOperation operation,
                                          std::span<const std::uint8_t> data,
                                          const Authority& authority, uid_t* holder) {
    // Either right is enough: for Install, a form with the admin right passes without the install
    // action.
    return checkForm(data, authority, holder, {kXNTAdminRightsName, actionOf(operation)});
}

bool XNTAdminRights::obtain(std::uint32_t flags) {
    // A second call keeps the rights already held, whatever its flags.
    if (isObtained()) {
        return true;
    }
    lastError_.reset();
    Error error;
    std::unique_ptr<Authorization> authorization = authority_->create(&error);
    if (!authorization) {
        lastError_ = std::move(error);
        return false;
    }
    const bool interactive = (flags & kAuthorizationFlagInteractionAllowed) != 0;
    bool granted = false;
    if (::geteuid() == 0) {
        std::uint32_t askFlags = kAuthorizationFlagExtendRights | kAuthorizationFlagPreAuthorize;
        if (interactive) {
            askFlags |= kAuthorizationFlagInteractionAllowed;
        }
        granted = authority_->copyRights(*authorization, rightsName_, askFlags, &error);
    } else {
        // The granter returns an error when it refuses and nothing when it grants, so a value here
        // means failure.
        if (auto refused = granter_(authorization->externalForm(), rightsName_, interactive)) {
            error = std::move(*refused);
        } else {
            granted = true;
        }
    }
    if (!granted) {
        // Nothing of a refused obtain stays behind.
        authority_->free(std::move(authorization), kAuthorizationFlagDestroyRights);
        lastError_ = std::move(error);
        return false;
    }
    // Made before the move, which empties authorization.
    externalForm_ = authority_->makeExternalForm(*authorization);
    authorizationRef_ = std::move(authorization);
    return true;
}

void XNTAdminRights::discard() {
    if (!isObtained()) {
        return;
    }
    // Unlike in checkForm, the authorization was created by this object, so its rights are
    // destroyed with it.
    authority_->free(std::move(authorizationRef_), kAuthorizationFlagDestroyRights);
    authorizationRef_.reset();
    externalForm_.reset();
}
