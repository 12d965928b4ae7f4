/*
 * Turns an Error into a dictionary value and back; both directions must agree on the three keys
 * and their types.
 */
#include "install/DTErrorValue.h"

plist::Value errorValue(const Error& error) {
    return plist::Dictionary{
        {std::string(NSErrorDomainKey), plist::Value(error.domain)},
        {std::string(NSErrorCodeKey), plist::Value(error.code)},
        {std::string(NSErrorUserInfoKey), plist::Value(error.userInfo)},
    };
}

std::optional<Error> errorFromValue(const plist::Value& value) {
    const auto* dictionary = value.dictionary();
    // An extra entry is enough for rejection, even when the three expected keys are present.
    if (dictionary == nullptr || dictionary->size() != 3) {
        return std::nullopt;
    }
    const auto* domain = plist::find<std::string>(*dictionary, NSErrorDomainKey);
    const auto code = dictionary->find(NSErrorCodeKey);
    const auto* userInfo = plist::find<plist::Dictionary>(*dictionary, NSErrorUserInfoKey);
    // The end() test must come before code->second is touched, and the integer() test before the
    // dereference below.
    if (domain == nullptr || code == dictionary->end() || !code->second.integer() ||
        userInfo == nullptr) {
        return std::nullopt;
    }
    return Error{*domain, *code->second.integer(), *userInfo};
}
