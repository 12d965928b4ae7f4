/*
 * Sends log entries to the systemd journal and falls back to the system log's socket when that
 * fails. journalSend goes through deliver, which tries sendToJournal first and only then flattens
 * the fields with systemLogLine for sendToSystemLog. An entry that neither takes is counted in
 * atomics shared by all threads, and the next entry to get through is followed by one telling how
 * many were lost. standardErrorIsJournal stands apart and sends nothing.
 */
#include "platform/base/Journal.h"

// The entry names its caller's site itself; sd-journal's own would name this file.
#define SD_JOURNAL_SUPPRESS_LOCATION

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <syslog.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/base/AuditTrail.h"
#include "platform/base/UniqueFd.h"

namespace {

constexpr std::string_view kIdentifier = "com.zentu.pro.deploy";
constexpr const char* kJournalSocket = "/run/systemd/journal/socket";
constexpr const char* kSystemLogSocket = "/dev/log";

// Only ever grows, unlike unreported, which goes back to zero when the losses are reported.
std::atomic<std::uint64_t> lost{0};
// Losses not yet reported in the log itself.
std::atomic<std::uint64_t> unreported{0};
std::atomic<bool> lossSaid{false};

// The source's path from the top of the tree ("src/..."), however the compiler was given it
// (absolute, relative to the build folder, or already mapped).
std::string_view treePath(std::string_view file) {
    if (file.starts_with("src/")) {
        return file;
    }
    // The last "/src/" counts, so "/usr/src/tree/src/platform/a.cpp" becomes "src/platform/a.cpp".
    const auto at = file.rfind("/src/");
    return at == std::string_view::npos ? file : file.substr(at + 1);
}

// Errno of the send, or 0.
int sendToJournal(std::string_view messageId, int priority, std::string_view message,
                  const std::vector<JournalField>& fields, const JournalSite& site) {
    std::vector<std::string> lines;
    lines.reserve(fields.size() + 6);
    lines.push_back("MESSAGE=" + std::string(message));
    lines.push_back("PRIORITY=" + std::to_string(priority));
    lines.push_back("MESSAGE_ID=" + std::string(messageId));
    for (const JournalField& field : fields) {
        lines.push_back(std::string(field.name) + "=" + field.value);
    }
    lines.push_back("CODE_FILE=" + std::string(treePath(site.file)));
    lines.push_back("CODE_LINE=" + std::to_string(site.line));
    lines.push_back("CODE_FUNC=" + std::string(site.function));
    // The iovecs point into the strings of lines, so lines must be complete before this and must
    // outlive the send.
    std::vector<iovec> parts;
    parts.reserve(lines.size());
    for (std::string& line : lines) {
        parts.push_back({line.data(), line.size()});
    }
    // sd_journal_sendv drops an entry silently when the socket is not there at all.
    struct stat socket {};
    if (::stat(kJournalSocket, &socket) != 0) {
        return errno;
    }
    // Values may hold newlines: sd_journal_sendv sends those in the protocol's binary form.
    const int result = sd_journal_sendv(parts.data(), static_cast<int>(parts.size()));
    // sd-journal returns a negative errno on failure; the sign is turned to match the other
    // senders.
    return result < 0 ? -result : 0;
}

// Keeps an entry on one line: control bytes become escapes, such as \x1b for 0x1b. Only quoted
// text has its quotes and backslashes escaped, so that a value cannot end its own quotes early.
// Bytes from 0x80 up pass unchanged, which leaves UTF-8 intact.
void appendEscaped(std::string& out, std::string_view text, bool quoted) {
    static constexpr char kHex[] = "0123456789abcdef";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (byte < 0x20 || byte == 0x7f || (quoted && (c == '"' || c == '\\'))) {
            if (quoted && (c == '"' || c == '\\')) {
                out += '\\';
                out += c;
            } else {
                out += "\\x";
                out += kHex[byte >> 4];
                out += kHex[byte & 0xf];
            }
        } else {
            out += c;
        }
    }
}

// Errno of the send, or 0. Sent the way syslog(3) sends, to the same socket, but with its
// outcome known: "<PRI>Mmm dd hh:mm:ss TAG: MESSAGE".
int sendToSystemLog(int priority, std::string_view line) {
    const UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        return errno;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address was zeroed and one byte is held back, so the path stays terminated.
    std::strncpy(address.sun_path, kSystemLogSocket, sizeof address.sun_path - 1);
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    char stamp[32] = "";
    if (::localtime_r(&now, &local) != nullptr) {
        std::strftime(stamp, sizeof stamp, "%b %e %H:%M:%S", &local);
    }
    // The number combines facility and priority: LOG_AUTHPRIV is 80, so a warning (4) is sent as
    // <84>. The mask keeps stray high bits of priority from changing the facility.
    const std::string datagram = "<" + std::to_string(LOG_AUTHPRIV | (priority & LOG_PRIMASK)) +
                                 ">" + stamp + " " + std::string(kIdentifier) + ": " +
                                 std::string(line);
    const ssize_t sent = ::sendto(fd.get(), datagram.data(), datagram.size(), MSG_NOSIGNAL,
                                  reinterpret_cast<const sockaddr*>(&address), sizeof address);
    if (sent < 0) {
        return errno;
    }
    return static_cast<std::size_t>(sent) == datagram.size() ? 0 : EMSGSIZE;
}

// Where an entry went: taken by the journal or the system log, or refused by both (with
// their errnos).
struct Delivery {
    bool taken = false;
    int journalError = 0;
    int systemLogError = 0;
};

// The system log is tried only after the journal has failed, so an entry is not logged twice. Its
// error stays 0 when it was not needed.
Delivery deliver(std::string_view messageId, int priority, std::string_view message,
                 const std::vector<JournalField>& fields, const JournalSite& site) {
    Delivery delivery;
    delivery.journalError = sendToJournal(messageId, priority, message, fields, site);
    if (delivery.journalError != 0) {
        delivery.systemLogError =
            sendToSystemLog(priority, systemLogLine(messageId, message, fields));
    }
    delivery.taken = delivery.journalError == 0 || delivery.systemLogError == 0;
    return delivery;
}

}  // namespace

std::string systemLogLine(std::string_view messageId, std::string_view message,
                          const std::vector<JournalField>& fields) {
    std::string line;
    appendEscaped(line, message, false);
    line += " [MESSAGE_ID=";
    line += messageId;
    for (const JournalField& field : fields) {
        line += ' ';
        line += field.name;
        line += "=\"";
        appendEscaped(line, field.value, true);
        line += '"';
    }
    line += ']';
    if (line.size() > kSystemLogLineBytes) {
        constexpr std::string_view kCut = "...]";
        // Leaves room for the closing mark, so the result never exceeds kSystemLogLineBytes. If
        // the byte at end continues a character, end moves back to that character's first byte and
        // the whole character is dropped.
        std::size_t end = kSystemLogLineBytes - kCut.size();
        // Not inside a UTF-8 sequence.
        while (end > 0 && (static_cast<unsigned char>(line[end]) & 0xc0) == 0x80) {
            --end;
        }
        line.resize(end);
        line += kCut;
    }
    return line;
}

void journalSend(std::string_view messageId, int priority, std::string_view message,
                 const std::vector<JournalField>& fields, const JournalSite& site) {
    const Delivery delivery = deliver(messageId, priority, message, fields, site);
    if (delivery.taken) {
        // Through again: then how many went missing before.
        if (const std::uint64_t missing = unreported.exchange(0); missing != 0) {
            // The exchange has already claimed the count, so two threads cannot report the same
            // losses. The report calls deliver, not journalSend, so its own failure neither
            // recurses nor counts as another loss; the number is just added back for a later try.
            const std::string count = std::to_string(missing);
            if (!deliver(audit::kEntriesLost, LOG_WARNING,
                         count + " earlier log entries could not be logged",
                         {{"SYSLOG_IDENTIFIER", std::string(kIdentifier)}, {"LOST_ENTRIES", count}},
                         JournalSite::here())
                     .taken) {
                unreported += missing;
            }
        }
        return;
    }
    ++lost;
    ++unreported;
    // Only the first loss in the process finds false here and prints.
    if (!lossSaid.exchange(true)) {
        std::fprintf(stderr,
                     "%s: a log entry was lost: neither the journal (%s) nor the system log at "
                     "%s (%s) took it; further losses are only counted\n",
                     std::string(kIdentifier).c_str(), std::strerror(delivery.journalError),
                     kSystemLogSocket, std::strerror(delivery.systemLogError));
    }
}

std::uint64_t lostJournalEntries() {
    return lost.load();
}

// JOURNAL_STREAM is inherited by child processes even when their standard error has been
// redirected, so its presence proves nothing. Its "device:inode" pair must match the file that
// descriptor 2 refers to now.
bool standardErrorIsJournal() {
    const char* stream = std::getenv("JOURNAL_STREAM");
    if (stream == nullptr) {
        return false;
    }
    unsigned long long device = 0;
    unsigned long long inode = 0;
    if (std::sscanf(stream, "%llu:%llu", &device, &inode) != 2) {
        return false;
    }
    struct stat status {};
    if (::fstat(STDERR_FILENO, &status) != 0) {
        return false;
    }
    return status.st_dev == device && status.st_ino == inode;
}
