#include "rights/XNTAdminRights.h"

#include <unistd.h>

#include <algorithm>
#include <array>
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

// Judges the first 32 bytes of data for the first of rights it holds (null ones skipped),
// with what kept holds of an earlier judgement where given.
bool checkForm(std::span<const std::uint8_t> data, const Authority& authority, uid_t* holder,
               std::initializer_list<const char*> rights, KeptFormJudgement* kept = nullptr) {
    if (data.size() < kAuthorizationExternalFormLength) {
        if (kept != nullptr) {
            kept->forget();
        }
        return false;
    }
    AuthorizationExternalForm form{};
    std::copy_n(data.begin(), form.size(), form.begin());
    std::array<std::string_view, 2> names;
    std::size_t count = 0;
    for (const char* right : rights) {
        if (right != nullptr && count < names.size()) {
            names[count++] = right;
        }
    }
    const std::span<const std::string_view> asked(names.data(), count);
    return kept != nullptr ? authority.judgeKept(form, asked, *kept, holder)
                           : authority.judge(form, asked, holder);
}

[[maybe_unused]] const bool kLoaded = (XNTAdminRights::load(), true);

}  // namespace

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
    return checkForm(data, authority, holder, {kXNTAdminRightsName, actionOf(operation)});
}

bool XNTAdminRights::checkExternalFormFor(DTAdministratorOperation operation,
                                          std::span<const std::uint8_t> data,
                                          const Authority& authority, KeptFormJudgement& kept,
                                          uid_t* holder) {
    return checkForm(data, authority, holder, {kXNTAdminRightsName, actionOf(operation)}, &kept);
}

bool XNTAdminRights::obtain(std::uint32_t flags) {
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
