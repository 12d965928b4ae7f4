/*
 * Opens a non-blocking netlink socket on the kernel's uevents and turns each message into an
 * Event. When fd() becomes readable, the caller repeats receive until it gives nullopt; messages
 * that cannot be used are passed over inside that call.
 */
#include "platform/disks/UeventSocket.h"

#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace {

// nl_groups is a bit mask: 1 joins the first multicast group, the one the kernel sends uevents on.
constexpr unsigned kKernelGroup = 1;
// Room for a burst of events. The kernel may cap the size, and open carries on whatever setsockopt
// answers.
constexpr int kReceiveBuffer = 1024 * 1024;

}  // namespace

std::unique_ptr<UeventSocket> UeventSocket::open() {
    UniqueFd fd(
        ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT));
    if (!fd) {
        return nullptr;
    }
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &kReceiveBuffer, sizeof kReceiveBuffer);
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups = kKernelGroup;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        return nullptr;
    }
    return std::unique_ptr<UeventSocket>(new UeventSocket(std::move(fd)));
}

std::optional<UeventSocket::Event> UeventSocket::receive(bool& overflowed) {
    char buffer[8192];
    for (;;) {
        sockaddr_nl sender{};
        iovec vector{buffer, sizeof buffer};
        msghdr message{};
        message.msg_name = &sender;
        message.msg_namelen = sizeof sender;
        message.msg_iov = &vector;
        message.msg_iovlen = 1;
        const ssize_t n = ::recvmsg(fd_.get(), &message, 0);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            // ENOBUFS means that messages were lost, not that the socket failed, so reading goes
            // on with those still queued. The flag is only set here, so the caller clears it
            // beforehand.
            if (errno == ENOBUFS) {
                overflowed = true;
                continue;
            }
            return std::nullopt;
        }
        // Netlink port id 0 is the kernel's. MSG_TRUNC marks a message longer than the buffer,
        // whose last field may be incomplete.
        if (sender.nl_pid != 0 || (message.msg_flags & MSG_TRUNC) != 0) {
            continue;  // from a process, not the kernel, or cut
        }
        // "action@devpath" then KEY=VALUE fields, each ended by a zero byte.
        Event event;
        std::string_view rest(buffer, static_cast<std::size_t>(n));
        bool first = true;
        while (!rest.empty()) {
            const std::size_t end = rest.find('\0');
            const std::string_view field = rest.substr(0, end);
            // A last field without its zero byte takes all that is left. Without this case npos +
            // 1 would wrap to 0, nothing would be removed and the loop would not end.
            rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
            if (first) {
                first = false;
                continue;
            }
            // The key includes its "=", so "DEVNAME=sda1" gives "sda1" for "DEVNAME=". A field
            // that does not start with the key gives nullopt.
            const auto value = [&](std::string_view key) -> std::optional<std::string> {
                if (field.starts_with(key)) {
                    return std::string(field.substr(key.size()));
                }
                return std::nullopt;
            };
            if (auto v = value("ACTION=")) {
                event.action = *v;
            } else if (auto s = value("SUBSYSTEM=")) {
                event.subsystem = *s;
            } else if (auto d = value("DEVNAME=")) {
                event.devName = *d;
            }
        }
        // A key that the message lacks leaves its string empty.
        return event;
    }
}
