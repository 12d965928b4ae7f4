// A failed outgoing call as an Error value (the remote-object layer throws nothing): the
// peer is gone, it answered with an error, the reply did not match, the connection broke.
//
//   domain   BusCallErrorDomain
//   code     the errno of the failure: sd-bus's for the error name (EACCES for AccessDenied,
//            EHOSTUNREACH for ServiceUnknown, ...), or the local errno
//   userInfo BusErrorNameKey: the D-Bus error name ("org.freedesktop.DBus.Error.AccessDenied")
//            of an error reply, absent when the call failed locally (it was not sent, the
//            connection broke); NSLocalizedDescription: the peer's message, or what failed
//
// Threading: plain functions; any thread.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/Error.h"

inline constexpr std::string_view BusCallErrorDomain = "com.zentu.pro.deploy.BusCall";
inline constexpr std::string_view BusErrorNameKey = "BusErrorName";

namespace bus {

inline constexpr std::string_view kLocalizedDescriptionKey = "NSLocalizedDescription";

// An error reply named name.
inline Error callError(std::string name, std::string message, int code) {
    Error error{std::string(BusCallErrorDomain), code, {}};
    error.userInfo.emplace(std::string(BusErrorNameKey), plist::Value(std::move(name)));
    error.userInfo.emplace(std::string(kLocalizedDescriptionKey), plist::Value(std::move(message)));
    return error;
}

// A call that failed here with errno code.
inline Error localCallError(int code, std::string what) {
    Error error{std::string(BusCallErrorDomain), code, {}};
    error.userInfo.emplace(std::string(kLocalizedDescriptionKey), plist::Value(std::move(what)));
    return error;
}

inline bool isCallError(const Error& error) {
    return error.domain == BusCallErrorDomain;
}

// The D-Bus error name of an error reply; empty for a local failure and for other errors.
inline std::string errorName(const Error& error) {
    const auto* name = plist::find<std::string>(error.userInfo, BusErrorNameKey);
    return isCallError(error) && name != nullptr ? *name : std::string();
}

// The peer's message (or what failed locally) of a failed call; empty for other errors.
inline std::string errorMessage(const Error& error) {
    const auto* message = plist::find<std::string>(error.userInfo, kLocalizedDescriptionKey);
    return isCallError(error) && message != nullptr ? *message : std::string();
}

}  // namespace bus
