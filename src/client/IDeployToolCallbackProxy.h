// A client's continuation for the service's background copies: the service holds a remote
// reference to the exported proxy and calls invoke once, when the copy has ended, which
// runs the closure here with the copy's error or none.
//
// Threading: the thread of the client it is exported on.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "client/DeployToolClient.h"
#include "platform/base/Error.h"

class IDeployToolCallbackProxy {
  public:
    using Callback = std::function<void(const std::optional<Error>& result)>;

    static std::unique_ptr<IDeployToolCallbackProxy> deployToolProxyWithCallback(
        Callback callback) {
        return std::make_unique<IDeployToolCallbackProxy>(std::move(callback));
    }
    explicit IDeployToolCallbackProxy(Callback callback) : _callback(std::move(callback)) {}

    // Calls the closure with result when one is held.
    void invoke(const std::optional<Error>& result) const {
        if (_callback) {
            _callback(result);
        }
    }

    // Makes the proxy reachable by the service; it must outlive the returned object.
    DeployToolClient::ExportedObject exportOn(DeployToolClient& client) const {
        return client.exportCallbackProxy(
            [this](const std::optional<Error>& result) { invoke(result); });
    }

  private:
    Callback _callback;
};
