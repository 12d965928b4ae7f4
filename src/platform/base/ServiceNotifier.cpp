/*
 * Sends service-manager notifications as datagrams to a Unix socket whose address comes from the
 * environment. The constructor settles the state once: an address it cannot use leaves the socket
 * empty, and send then reports success without sending. The public calls build the assignments and
 * pass them to send, with status text going through statusText first.
 */
#include "platform/base/ServiceNotifier.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/base/Utf8.h"

namespace {

std::string takeVariable(const char* name) {
    const char* value = std::getenv(name);
    // Copied before unsetenv, after which the pointer from getenv may no longer be used.
    std::string taken = value != nullptr ? value : "";
    ::unsetenv(name);
    return taken;
}

std::optional<unsigned long long> number(const std::string& text) {
    // strtoull would also take leading spaces, a sign and trailing text, so anything but digits is
    // refused first; errno then tells an overflow.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
    }
    errno = 0;
    const unsigned long long value = std::strtoull(text.c_str(), nullptr, 10);
    return errno == 0 ? std::optional(value) : std::nullopt;
}

}  // namespace

ServiceNotifier& ServiceNotifier::shared() {
    // Never destroyed: threads may send until the process ends.
    static ServiceNotifier* const notifier =
        new ServiceNotifier(Settings{takeVariable("NOTIFY_SOCKET"), takeVariable("WATCHDOG_USEC"),
                                     takeVariable("WATCHDOG_PID")});
    return *notifier;
}

ServiceNotifier::ServiceNotifier(const Settings& settings) {
    const std::string& address = settings.socket;
    const std::string& period = settings.watchdogUsec;
    const std::string& pid = settings.watchdogPid;
    // A lone "/" or "@" names no socket. An address that fills sun_path is refused too, which
    // leaves room for a path's terminating NUL. Returning here also leaves the watchdog period
    // unset.
    if (address.size() < 2 || (address[0] != '/' && address[0] != '@') ||
        address.size() >= sizeof(sockaddr_un{}.sun_path)) {
        return;
    }
    address_ = address;
    socket_.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    const auto usec = number(period);
    const auto owner = number(pid);
    // The pings are asked of the process WATCHDOG_PID names, when it names one.
    if (usec && *usec > 0 &&
        (pid.empty() || (owner && *owner == static_cast<unsigned long long>(::getpid())))) {
        watchdog_ = std::chrono::microseconds(*usec);
    }
}

bool ServiceNotifier::send(const std::string& assignments) const {
    if (!socket_) {
        return true;
    }
    sockaddr_un target{};
    target.sun_family = AF_UNIX;
    std::memcpy(target.sun_path, address_.data(), address_.size());
    // The length counts the family, the address and, for a path, its NUL: "/run/n" gives 2 + 6 + 1
    // = 9. In the abstract namespace every counted byte belongs to the name, so "@abc" gives 2 + 4
    // = 6.
    socklen_t length = sizeof(sa_family_t) + address_.size();
    if (address_[0] == '@') {
        target.sun_path[0] = '\0';  // abstract: no terminating NUL counted
    } else {
        ++length;
    }
    const ssize_t sent = ::sendto(socket_.get(), assignments.data(), assignments.size(),
                                  MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&target), length);
    return sent == static_cast<ssize_t>(assignments.size());
}

bool ServiceNotifier::ready(std::string_view status) const {
    return send("READY=1\nSTATUS=" + statusText(status));
}

bool ServiceNotifier::status(std::string_view status) const {
    return send("STATUS=" + statusText(status));
}

bool ServiceNotifier::stopping(std::string_view status) const {
    return send("STOPPING=1\nSTATUS=" + statusText(status));
}

bool ServiceNotifier::watchdog() const {
    return send("WATCHDOG=1");
}

bool ServiceNotifier::extendTimeout(std::chrono::microseconds by) const {
    return send("EXTEND_TIMEOUT_USEC=" + std::to_string(by.count()));
}

std::string ServiceNotifier::statusText(std::string_view text) {
    return utf8::oneLine(text, kStatusBytes);
}
