// A reference to an object that a client exports on its own bus connection.
//
// Threading: a plain value; any thread.
#pragma once

#include <compare>
#include <string>

struct RemoteReference {
    std::string uniqueName;  // the client's connection, for example ":1.42"
    std::string objectPath;

    // The connection the object belongs to; observers of one client share it.
    const std::string& connectionForProxy() const { return uniqueName; }

    friend bool operator==(const RemoteReference&, const RemoteReference&) = default;
    friend auto operator<=>(const RemoteReference&, const RemoteReference&) = default;
};
