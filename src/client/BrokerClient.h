// Connections to local sockets through the daemon's socket broker, for sockets this
// process may not open itself. Each request proves administrator rights with the form
// of an obtained XNTAdminRights.
//
// The broker's "E" reply does not say why it failed: such a request reports
// ECONNREFUSED. A broker that ends the connection without a reply has refused the
// rights: EACCES. A path that no socket address can hold is refused here, with
// ENAMETOOLONG. One broker connection is kept for later requests.
//
// Threading: one thread at a time; requests block until the broker answers.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/base/Error.h"
#include "platform/loop/FileHandle.h"
#include "rights/XNTAdminRights.h"

class BrokerClient {
  public:
    static constexpr std::string_view kBrokerSocketPath = "/var/run/com.zentu.pro.deploy";

    // rights must outlive the client; it is obtained on the first request.
    explicit BrokerClient(std::string brokerPath = std::string(kBrokerSocketPath),
                          XNTAdminRights& rights = XNTAdminRights::sharedRights())
        : brokerPath_(std::move(brokerPath)), rights_(rights) {}

    // A connected socket to path, or null with error set.
    std::unique_ptr<FileHandle> connectedSocket(std::string_view path, Error* error = nullptr);

  private:
    // One exchange on the kept connection; sets *brokerGone when the broker connection
    // ended without a reply.
    std::unique_ptr<FileHandle> exchange(std::string_view path, bool* brokerGone, Error* error);

    std::string brokerPath_;
    XNTAdminRights& rights_;
    std::unique_ptr<FileHandle> broker_;
};
