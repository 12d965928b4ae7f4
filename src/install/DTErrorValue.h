// An error as a property-list value, for the places where it travels inside a dictionary
// (the did-finish notification's DTDeployProcessErrorKey): {"NSErrorDomain": string,
// "NSErrorCode": integer, "NSErrorUserInfo": dictionary}.
//
// Threading: pure functions.
#pragma once

#include <optional>
#include <string_view>

#include "platform/base/Error.h"
#include "platform/base/PlistValue.h"

inline constexpr std::string_view NSErrorDomainKey = "NSErrorDomain";
inline constexpr std::string_view NSErrorCodeKey = "NSErrorCode";
inline constexpr std::string_view NSErrorUserInfoKey = "NSErrorUserInfo";

plist::Value errorValue(const Error& error);
// The error a value made by errorValue stands for; nullopt for any other value.
std::optional<Error> errorFromValue(const plist::Value& value);
