// One named right of the authority, in two halves: a process obtains the right and hands
// its 32-byte external form to another process, and the daemon checks such a form.
//
// Obtaining makes an authorization and, in a process of root, records the right in it
// (root records its own grants). Anyone else's process asks the daemon, which asks polkit
// (a password prompt where allowed and an authentication agent serves this process) and
// records the grant; a refused obtain leaves no authorization behind.
//
// Threading: objects and the shared accessors are used from the main thread only;
// checkExternalForm keeps no state and may be called from any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "rights/Authority.h"
#include "rights/DTAdministratorActions.h"

inline constexpr char kXNTAdminRightsName[] = "com.zentu.adminRights";
inline constexpr char kXNTConfigRightsName[] = "com.zentu.configRights";
inline constexpr char kXNTDeployRightsName[] = "com.apple.ServiceManagement.blesshelper";

class XNTAdminRights {
  public:
    // The process-wide objects, created on first call and never destroyed.
    static XNTAdminRights& sharedRights();
    static XNTAdminRights& configRights();
    static XNTAdminRights& deployRights();
    // The right of one operation that takes a form (its polkit action, DTAdministratorActions.h):
    // what a client obtains when it needs that operation only. Created on first call, never
    // destroyed; for an operation that takes no form, sharedRights().
    static XNTAdminRights& operationRights(DTAdministratorOperation operation);

    // True when data holds at least 32 bytes and the first 32 are the form of a live
    // authorization that holds kXNTAdminRightsName (root's own, or granted by root's
    // record). Never prompts, never changes anything. On success *holder, when given, is
    // the uid of the authorization's holder.
    static bool checkExternalForm(std::span<const std::uint8_t> data,
                                  const Authority& authority = Authority::shared(),
                                  uid_t* holder = nullptr);
    // The same for one operation: the form passes when it holds kXNTAdminRightsName or the
    // operation's own action.
    static bool checkExternalFormFor(DTAdministratorOperation operation,
                                     std::span<const std::uint8_t> data,
                                     const Authority& authority = Authority::shared(),
                                     uid_t* holder = nullptr);

    // Registers the process-exit hook that discards the shared objects; runs once at
    // start-up, before main.
    static void load();

    // Who extends a non-root process's authorization by a right: by default the daemon
    // over the system bus (requestRightsFromDaemon). Nothing means granted.
    using Granter = std::function<std::optional<Error>(
        const AuthorizationExternalForm& form, std::string_view rightName, bool interactive)>;

    XNTAdminRights() : XNTAdminRights(kXNTAdminRightsName) {}
    // rightsName must live for the whole process (a literal); it is not copied.
    explicit XNTAdminRights(const char* rightsName,
                            const Authority& authority = Authority::shared(), Granter granter = {});
    XNTAdminRights(const XNTAdminRights&) = delete;
    XNTAdminRights& operator=(const XNTAdminRights&) = delete;
    ~XNTAdminRights() { discard(); }

    const char* rightsName() const { return rightsName_; }
    bool isObtained() const { return authorizationRef_ != nullptr; }

    bool obtain() { return obtain(kAuthorizationFlagInteractionAllowed); }
    // Bit 0 of flags allows user interaction; other bits are ignored. An obtained object
    // answers true at once. On failure the object stays empty and lastError() says why.
    bool obtain(std::uint32_t flags);
    const std::optional<Error>& lastError() const { return lastError_; }
    // Frees the authorization, destroying its rights, and forgets the form.
    void discard();

    const Authorization* authorizationRef() const { return authorizationRef_.get(); }
    const std::optional<AuthorizationExternalForm>& externalForm() const { return externalForm_; }

  private:
    const char* rightsName_;
    const Authority* authority_;
    Granter granter_;
    std::optional<Error> lastError_;
    // Set together, or both empty.
    std::unique_ptr<Authorization> authorizationRef_;
    std::optional<AuthorizationExternalForm> externalForm_;
};
