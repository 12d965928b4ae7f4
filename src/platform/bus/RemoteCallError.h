// The one exception of the remote-object layer: an outgoing call failed (the peer is
// gone, it answered with an error, the reply did not match, the connection broke).
#pragma once

#include <stdexcept>
#include <string>
#include <utility>

class RemoteCallError : public std::runtime_error {
  public:
    // busError: the D-Bus error name ("org.freedesktop.DBus.Error.ServiceUnknown"), or the
    // errno text when the call failed locally.
    RemoteCallError(std::string busError, const std::string& message)
        : std::runtime_error(busError + ": " + message), busError_(std::move(busError)) {}

    const std::string& busError() const { return busError_; }

  private:
    std::string busError_;
};
