#pragma once

// Reads what tools/sandbox recorded and sets the stubs' canned answers, for tests running
// inside it. Functions only; safe from any thread as long as tests do not race on the files.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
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
inline bool syncSystemLog(int timeoutMilliseconds = 30000, const char* socketPath = "/dev/log") {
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
    std::strncpy(log.sun_path, socketPath, sizeof log.sun_path - 1);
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

// One entry of the journal as a sender's native-protocol datagram carried it: its fields.
using JournalEntry = std::map<std::string, std::string>;

namespace detail {

// "NAME=value\n" per field, or "NAME\n", a 64-bit little-endian length, the value and "\n"
// for a value that holds a newline.
inline JournalEntry parseJournalEntry(std::string_view rest) {
    JournalEntry entry;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        const std::size_t equals = line.find('=');
        if (equals != std::string_view::npos) {
            entry[std::string(line.substr(0, equals))] = std::string(line.substr(equals + 1));
            rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
            continue;
        }
        if (end == std::string_view::npos || rest.size() < end + 1 + 8) {
            break;
        }
        std::uint64_t size = 0;
        for (int i = 7; i >= 0; --i) {
            size = size << 8 | static_cast<unsigned char>(rest[end + 1 + i]);
        }
        const std::size_t start = end + 1 + 8;
        if (rest.size() < start + size) {
            break;
        }
        entry[std::string(line)] = std::string(rest.substr(start, size));
        rest.remove_prefix(std::min(rest.size(), start + size + 1));
    }
    return entry;
}

}  // namespace detail

// Every entry the sandbox's journal socket received so far, in order, once it has taken in
// everything sent before this call.
inline std::vector<JournalEntry> readJournal() {
    syncSystemLog(30000, "/run/systemd/journal/socket");
    const std::string data = detail::readWhole(detail::environment("SANDBOX_JOURNAL"));
    std::vector<JournalEntry> entries;
    std::size_t start = 0;
    for (std::size_t end;
         (end = data.find(std::string_view("\0\n", 2), start)) != std::string::npos;
         start = end + 2) {
        entries.push_back(
            detail::parseJournalEntry(std::string_view(data).substr(start, end - start)));
    }
    return entries;
}

// The journal entries with the given MESSAGE_ID, in order.
inline std::vector<JournalEntry> readJournal(std::string_view messageId) {
    std::vector<JournalEntry> matching;
    for (JournalEntry& entry : readJournal()) {
        if (entry["MESSAGE_ID"] == messageId) {
            matching.push_back(std::move(entry));
        }
    }
    return matching;
}

// What the sandbox's system bus and the services it started wrote on their standard error
// (a daemon the bus activated says why it ended there).
inline std::string readBusLog() {
    return detail::readWhole(detail::environment("SANDBOX_BUSLOG"));
}

// For a failing test's output: the bus's log and the system log's messages so far (nothing
// outside the plain sandbox).
inline std::string report() {
    if (detail::environment("SANDBOX_BUSLOG").empty()) {
        return {};
    }
    std::string text = "--- what the bus and the services it started wrote:\n" + readBusLog();
    text += "--- the system log:\n";
    for (const auto& entry : readSystemLog()) {
        text += entry.raw + "\n";
    }
    return text + "--- end\n";
}

// Prints report() after the failures of every failing test of a program that includes this
// header, so that a test failing in the sandbox always shows what a daemon it did not start
// itself said.
class FailureReport : public ::testing::EmptyTestEventListener {
    void OnTestEnd(const ::testing::TestInfo& test) override {
        if (test.result() != nullptr && test.result()->Failed()) {
            std::cout << report() << std::flush;
        }
    }
};
// gtest owns the listeners it is given.
inline const bool kFailureReportAdded = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new FailureReport);
    return true;
}();

// Empties the command, tool, system and journal logs, so that a test sees only what it caused. The
// system log first takes in what was sent before.
inline bool clearLogs() {
    syncSystemLog();
    syncSystemLog(30000, "/run/systemd/journal/socket");
    std::ofstream commands(detail::environment("SANDBOX_CMDLOG"), std::ios::trunc);
    std::ofstream tools(detail::environment("SANDBOX_TOOLLOG"), std::ios::trunc);
    std::ofstream system(detail::environment("SANDBOX_SYSLOG"), std::ios::trunc);
    std::ofstream journal(detail::environment("SANDBOX_JOURNAL"), std::ios::trunc);
    return commands.good() && tools.good() && system.good() && journal.good();
}

// Makes the stub named `tool` ("kextstat") print `out` and exit with `status` from now on.
// Each file is replaced whole, so a stub running meanwhile never sees half of it.
inline bool setStubOutput(std::string_view tool, std::string_view out, int status = 0) {
    const std::string base = detail::environment("SANDBOX_STUBS") + "/" + std::string(tool);
    return detail::replaceFile(base + ".status", std::to_string(status) + "\n") &&
           detail::replaceFile(base + ".out", out);
}

}  // namespace SandboxLog
