/*
 * Turns error values into user-facing text, and failed bus calls into text plus an exit status.
 * For an error value, a description carried by the error wins, then a text chosen by its domain,
 * then a line with the bare number, and the path and raw code are appended last. For a bus call,
 * the D-Bus error name alone selects the exit status, while the peer's message is only quoted.
 * Nothing is kept between calls.
 */
#include "client/ErrorText.h"

#include <cstring>
#include <string_view>

#include "platform/bus/BusCallError.h"

namespace errortext {

namespace {

constexpr std::string_view kLocalizedDescriptionKey = "NSLocalizedDescription";

// The status codes of the file manager a client may still meet, from the system's design
// for macOS; on this system the copy engine reports errno values in this domain.
const char* fileManagerMessage(std::int64_t code) {
    switch (code) {
        case -34:
            return "Disk is full";
        case -35:
            return "No such volume";
        case -36:
            return "Input/output error";
        case -43:
            return "File not found";
        case -47:
            return "File is busy";
        case -48:
            return "File already exists";
        case -54:
            return "Permission denied";
        case -61:
            return "Write permission denied";
        case -120:
            return "Folder not found";
        case -5000:
            return "Access denied";
        default:
            return nullptr;
    }
}

std::string errnoMessage(std::int64_t code) {
    // The range is checked while the code is still 64 bits wide, so the cast to int can't change
    // it: 4294967298 would otherwise narrow to 2 and read as a missing file. Anything outside
    // gives an empty string, which sends domainMessage on to its numeric text.
    if (code > 0 && code < 4096) {
        return std::strerror(static_cast<int>(code));
    }
    return {};
}

std::string domainMessage(const Error& error) {
    // A description in userInfo is returned as it stands, whatever the domain, and the code is not
    // looked at.
    if (const auto* text = plist::find<std::string>(error.userInfo, kLocalizedDescriptionKey)) {
        return *text;
    }
    if (error.domain == NSPOSIXErrorDomain) {
        if (auto text = errnoMessage(error.code); !text.empty()) {
            return text;
        }
        return "system error " + std::to_string(error.code);
    }
    // The two lookups can't clash, since the file manager codes are all negative and errnoMessage
    // takes only positive ones. So -43 gives "File not found", 13 gives strerror's text, and -1,
    // found in neither, gives "file operation failed with status -1".
    if (error.domain == NSOSStatusErrorDomain) {
        if (const char* text = fileManagerMessage(error.code)) {
            return text;
        }
        if (auto text = errnoMessage(error.code); !text.empty()) {
            return text;
        }
        return "file operation failed with status " + std::to_string(error.code);
    }
    return error.domain + " error " + std::to_string(error.code);
}

bool startsWith(std::string_view text, std::string_view prefix) {
    // substr clamps the length, so a text shorter than the prefix compares unequal instead of
    // throwing.
    return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

std::string describe(const Error& error, bool verbose) {
    std::string text = domainMessage(error);
    if (const auto path = error.filePath(); !path.empty()) {
        text += ": " + path;
    }
    if (verbose) {
        text += " [" + error.domain + " " + std::to_string(error.code) + "]";
    }
    return text;
}

CallFailure describeCallFailure(const Error& failure, bool verbose) {
    const std::string name = bus::errorName(failure);
    const std::string peerMessage = bus::errorMessage(failure);
    CallFailure result{kExitFailure, {}};
    if (name.empty()) {
        // Not sent, or the connection broke under it.
        result = {kExitUnreachable, "the connection to the system bus broke"};
    } else if (name == "org.freedesktop.DBus.Error.ServiceUnknown" ||
               name == "org.freedesktop.DBus.Error.NameHasNoOwner" ||
               startsWith(name, "org.freedesktop.DBus.Error.Spawn.") ||
               startsWith(name, "org.freedesktop.systemd1.")) {
        // Two of the tests above match by prefix, so a name such as
        // org.freedesktop.DBus.Error.Spawn.ChildExited lands here without being listed.
        result = {kExitUnreachable,
                  "the deployment service is not running (nothing owns com.zentu.pro.deploy on "
                  "the system bus)"};
    } else if (name == "org.freedesktop.DBus.Error.NoReply" ||
               name == "org.freedesktop.DBus.Error.Timeout" ||
               name == "org.freedesktop.DBus.Error.TimedOut") {
        result = {kExitUnreachable, "the deployment service did not answer"};
    } else if (name == "org.freedesktop.DBus.Error.Disconnected" ||
               name == "org.freedesktop.DBus.Error.NoServer") {
        result = {kExitUnreachable, "the connection to the system bus broke"};
    } else if (name == "org.freedesktop.DBus.Error.AccessDenied") {
        // The service's words name the action polkit refused, or say that polkit is absent.
        result = {kExitNotPermitted, "permission denied: " + peerMessage};
    } else if (name == "org.freedesktop.DBus.Error.InteractiveAuthorizationRequired") {
        result = {kExitNotPermitted, "permission denied: " + peerMessage +
                                         " (run it on a terminal, without --no-ask-password)"};
    } else if (name == "org.freedesktop.DBus.Error.InvalidArgs") {
        // The service's own words say which argument.
        result = {kExitFailure, "the service refused the arguments: " + peerMessage};
    } else {
        // The peer's message is left out of this general text and appears only in the verbose
        // suffix.
        result = {kExitFailure, "the service call failed"};
    }
    if (verbose) {
        // An empty name means there is no bus error to show, so the code is read as an errno value
        // and its text takes the name's place.
        result.message +=
            " [" +
            (name.empty() ? std::string(std::strerror(static_cast<int>(failure.code))) : name) +
            ": " + peerMessage + "]";
    }
    return result;
}

}  // namespace errortext
