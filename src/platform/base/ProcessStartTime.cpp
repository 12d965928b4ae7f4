#include "platform/base/ProcessStartTime.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <cstdio>
#include <string_view>

#include "platform/base/UniqueFd.h"

std::optional<std::uint64_t> processStartTime(pid_t pid) {
    if (pid <= 0) {
        return std::nullopt;
    }
    std::array<char, 32> path{};
    std::snprintf(path.data(), path.size(), "/proc/%d/stat", static_cast<int>(pid));
    const UniqueFd fd(::open(path.data(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd) {
        return std::nullopt;
    }
    // pid (comm) state ppid ...: comm may hold spaces and parentheses, so the fields are
    // counted from its last ')'. The line is short; the start time is far from its end.
    std::array<char, 1024> buffer{};
    ssize_t length = 0;
    do {
        length = ::read(fd.get(), buffer.data(), buffer.size() - 1);
    } while (length < 0 && errno == EINTR);
    if (length <= 0) {
        return std::nullopt;
    }
    std::string_view text(buffer.data(), static_cast<std::size_t>(length));
    const auto close = text.rfind(')');
    if (close == std::string_view::npos) {
        return std::nullopt;
    }
    text.remove_prefix(close + 1);
    // After ')': state is field 3, the start time field 22.
    for (int field = 3; field < 22; ++field) {
        const auto start = text.find_first_not_of(' ');
        if (start == std::string_view::npos) {
            return std::nullopt;
        }
        const auto end = text.find(' ', start);
        if (end == std::string_view::npos) {
            return std::nullopt;
        }
        text.remove_prefix(end);
    }
    const auto start = text.find_first_not_of(' ');
    if (start == std::string_view::npos) {
        return std::nullopt;
    }
    text.remove_prefix(start);
    std::uint64_t ticks = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), ticks);
    if (error != std::errc() || end == text.data()) {
        return std::nullopt;
    }
    return ticks;
}
