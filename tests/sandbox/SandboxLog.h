#pragma once

// Reads what tools/sandbox recorded and sets the stubs' canned answers, for tests running
// inside it. Functions only; safe from any thread as long as tests do not race on the files.

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace SandboxLog {

namespace detail {

inline std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

inline std::string readWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace detail

// True when running inside tools/sandbox.
inline bool inSandbox() {
    return detail::environment("SANDBOX") == "1";
}

// Every LINE passed as "/bin/sh -c LINE" so far, in order. The log holds "LINE\0\n" per
// run; an unfinished record at the end (a shell still writing) is left out.
inline std::vector<std::string> readCommandLog() {
    const std::string data = detail::readWhole(detail::environment("SANDBOX_CMDLOG"));
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t nul; (nul = data.find('\0', start)) != std::string::npos; start = nul + 2) {
        if (nul + 1 >= data.size() || data[nul + 1] != '\n') {
            break;
        }
        lines.push_back(data.substr(start, nul - start));
    }
    return lines;
}

// Every stub run so far, in order: the stub's path ("/bin/launchctl") and its arguments. The
// log holds each of them followed by NUL, then a newline, per run.
inline std::vector<std::vector<std::string>> readToolLog() {
    const std::string data = detail::readWhole(detail::environment("SANDBOX_TOOLLOG"));
    std::vector<std::vector<std::string>> runs;
    std::vector<std::string> fields;
    size_t start = 0;
    for (size_t nul; (nul = data.find('\0', start)) != std::string::npos;) {
        fields.push_back(data.substr(start, nul - start));
        start = nul + 1;
        if (start < data.size() && data[start] == '\n') {
            runs.push_back(std::move(fields));
            fields.clear();
            ++start;
        }
    }
    return runs;
}

// One entry of the system log as syslog(3) sent it: "<PRI>Mmm dd hh:mm:ss TAG[PID]: MESSAGE"
// (without "[PID]" unless the sender asked for it).
struct SystemLogEntry {
    int priority = -1;  // facility * 8 + severity
    std::string tag;
    long pid = -1;  // -1 when not given
    std::string message;
    std::string raw;  // the whole datagram
};

namespace detail {

inline SystemLogEntry parseSystemLogEntry(std::string raw) {
    SystemLogEntry entry;
    std::string_view rest(raw);
    const std::size_t close = rest.find('>');
    if (rest.starts_with('<') && close != std::string_view::npos) {
        entry.priority = std::atoi(std::string(rest.substr(1, close - 1)).c_str());
        rest.remove_prefix(close + 1);
    }
    constexpr std::size_t kTimestamp = 15;  // "Dec 21 00:45:25"
    if (rest.size() > kTimestamp && rest[kTimestamp] == ' ') {
        rest.remove_prefix(kTimestamp + 1);
    }
    const std::size_t colon = rest.find(": ");
    if (colon != std::string_view::npos) {
        std::string_view tag = rest.substr(0, colon);
        if (tag.ends_with(']') && tag.find('[') != std::string_view::npos) {
            const std::size_t open = tag.rfind('[');
            entry.pid = std::atol(std::string(tag.substr(open + 1)).c_str());
            tag = tag.substr(0, open);
        }
        entry.tag = std::string(tag);
        rest.remove_prefix(colon + 2);
    }
    entry.message = std::string(rest);
    entry.raw = std::move(raw);
    return entry;
}

// Writes path whole or not at all, so that a stub running meanwhile reads the old contents
// or the new ones.
inline bool replaceFile(const std::string& path, std::string_view contents) {
    const std::string temporary = path + ".new";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << contents;
        out.close();
        if (!out.good()) {
            return false;
        }
    }
    return std::rename(temporary.c_str(), path.c_str()) == 0;
}

}  // namespace detail

// Waits until the sandbox's system log has taken in every entry sent before this call
// (datagrams queue in order); false when the listener does not answer within seconds.
inline bool syncSystemLog(int timeoutMilliseconds = 30000) {
    static constexpr char kSync[] = "sandbox-syslog-sync";
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    // An autobound address of our own, for the answer.
    sockaddr_un self{};
    self.sun_family = AF_UNIX;
    sockaddr_un log{};
    log.sun_family = AF_UNIX;
    std::strcpy(log.sun_path, "/dev/log");
    char answer[sizeof kSync];
    bool synced = false;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&self), sizeof(sa_family_t)) == 0 &&
        ::sendto(fd, kSync, sizeof kSync - 1, 0, reinterpret_cast<sockaddr*>(&log), sizeof log) ==
            static_cast<ssize_t>(sizeof kSync - 1)) {
        pollfd wait{fd, POLLIN, 0};
        synced = ::poll(&wait, 1, timeoutMilliseconds) == 1 &&
                 ::recv(fd, answer, sizeof answer, 0) == static_cast<ssize_t>(sizeof kSync - 1);
    }
    ::close(fd);
    return synced;
}

// Every entry the sandbox's system log received so far, in order, once it has taken in
// everything sent before this call.
inline std::vector<SystemLogEntry> readSystemLog() {
    syncSystemLog();
    const std::string data = detail::readWhole(detail::environment("SANDBOX_SYSLOG"));
    std::vector<SystemLogEntry> entries;
    std::size_t start = 0;
    for (std::size_t end;
         (end = data.find(std::string_view("\0\n", 2), start)) != std::string::npos;
         start = end + 2) {
        entries.push_back(detail::parseSystemLogEntry(data.substr(start, end - start)));
    }
    return entries;
}

// The messages of the entries that tag sent, in order.
inline std::vector<std::string> readSystemLogMessages(std::string_view tag) {
    std::vector<std::string> messages;
    for (SystemLogEntry& entry : readSystemLog()) {
        if (entry.tag == tag) {
            messages.push_back(std::move(entry.message));
        }
    }
    return messages;
}

// Empties the command, tool and system logs, so that a test sees only what it caused. The
// system log first takes in what was sent before.
inline bool clearLogs() {
    syncSystemLog();
    std::ofstream commands(detail::environment("SANDBOX_CMDLOG"), std::ios::trunc);
    std::ofstream tools(detail::environment("SANDBOX_TOOLLOG"), std::ios::trunc);
    std::ofstream system(detail::environment("SANDBOX_SYSLOG"), std::ios::trunc);
    return commands.good() && tools.good() && system.good();
}

// Makes the stub named `tool` ("kextstat") print `out` and exit with `status` from now on.
// Each file is replaced whole, so a stub running meanwhile never sees half of it.
inline bool setStubOutput(std::string_view tool, std::string_view out, int status = 0) {
    const std::string base = detail::environment("SANDBOX_STUBS") + "/" + std::string(tool);
    return detail::replaceFile(base + ".status", std::to_string(status) + "\n") &&
           detail::replaceFile(base + ".out", out);
}

}  // namespace SandboxLog
