// The service's notifications as lines of words, for deployctl watch: a run's start,
// progress and end, and the application appearing in or disappearing from a Trash. Other
// notifications show their name and user information.
//
// Threading: pure functions.
#pragma once

#include <string>

#include "platform/base/PlistValue.h"

class DeployNotificationText {
  public:
    // verbose adds the raw domain and code to a failed run's error.
    static std::string line(const std::string& name, const plist::Dictionary& userInfo,
                            bool verbose);
};
