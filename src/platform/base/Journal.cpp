#include "platform/base/Journal.h"

#include <sys/stat.h>
#include <sys/uio.h>
#include <syslog.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

void journalSend(std::string_view messageId, int priority, std::string_view message,
                 const std::vector<JournalField>& fields) {
    std::vector<std::string> lines;
    lines.reserve(fields.size() + 3);
    lines.push_back("MESSAGE=" + std::string(message));
    lines.push_back("PRIORITY=" + std::to_string(priority));
    lines.push_back("MESSAGE_ID=" + std::string(messageId));
    for (const JournalField& field : fields) {
        lines.push_back(std::string(field.name) + "=" + field.value);
    }
    std::vector<iovec> parts;
    parts.reserve(lines.size());
    for (std::string& line : lines) {
        parts.push_back({line.data(), line.size()});
    }
    // Values may hold newlines: sd_journal_sendv sends those in the protocol's binary form.
    sd_journal_sendv(parts.data(), static_cast<int>(parts.size()));
}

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
