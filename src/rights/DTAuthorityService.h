// The daemon's authority object on the bus (AuthorityBusInterface.h): extends a caller's
// authorization by a right when polkit says the caller may have it, and records the grant
// as root (Authority::recordGrant), bound to the calling process. The form must name a file
// the caller holds (its own uid, mode 0600, one link, locked by a live holder); the right
// must be one the authority grants (com.zentu.adminRights, com.zentu.configRights, or the
// action of an operation that takes a form, DTAdministratorActions.h), each a polkit action
// of the same name, asked through the gate. Root's calls pass without polkit. Every answer,
// granted or refused, leaves one audit entry; a refusal records nothing.
//
// Threading: main thread only.
#pragma once

#include <cstdint>
#include <string>

#include "platform/bus/AuthorityBusInterface.h"
#include "platform/bus/BusConnection.h"
#include "rights/Authority.h"
#include "rights/DTAdministratorGate.h"

class DTAuthorityService {
  public:
    // gate and authority outlive the object.
    DTAuthorityService(BusConnection& connection, DTAdministratorGate& gate,
                       const Authority& authority = Authority::shared());
    DTAuthorityService(const DTAuthorityService&) = delete;
    DTAuthorityService& operator=(const DTAuthorityService&) = delete;

    // The object at kAuthorityObjectPath; withdrawn when the export goes.
    BusConnection::Export publish();

  private:
    bus::Reply<authority::AuthorityInterface::extendRights> extendRights(const IncomingCall& call,
                                                                         const plist::Data& form,
                                                                         const std::string& right,
                                                                         std::uint32_t flags);

    BusConnection& connection_;
    DTAdministratorGate& gate_;
    const Authority& authority_;
};
