// Words for the failures deployctl reports: error values from the service and failed bus
// calls. Each says what went wrong in the terms of its domain (strerror for POSIX codes),
// then the path concerned; verbose output adds the raw domain and code.
//
// Threading: pure functions.
#pragma once

#include <string>

#include "platform/base/Error.h"

// deployctl's exit statuses; the manual page lists them.
enum DeployctlExit : int {
    kExitSuccess = 0,
    kExitFailure = 1,       // the operation failed or the service refused it
    kExitUsage = 2,         // unknown command or option, missing or extra argument
    kExitUnreachable = 3,   // no bus, the service not running, gone or not answering
    kExitNotPermitted = 4,  // administrator rights missing, or the service denied access
};

namespace errortext {

// "No such file or directory: /path", with " [NSPOSIXErrorDomain 2]" when verbose.
std::string describe(const Error& error, bool verbose);

// A failed call (BusCallError.h) in words, and the exit status it calls for; verbose adds
// the bus error's name and message, or the errno text of a local failure.
struct CallFailure {
    DeployctlExit exit;
    std::string message;
};
CallFailure describeCallFailure(const Error& failure, bool verbose);

}  // namespace errortext
