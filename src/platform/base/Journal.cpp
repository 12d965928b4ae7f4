#include "platform/base/Journal.h"

// The entry names its caller's site itself; sd-journal's own would name this file.
#define SD_JOURNAL_SUPPRESS_LOCATION

#include <sys/stat.h>
#include <sys/uio.h>
#include <syslog.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace {

// The source's path from the top of the tree ("src/..."), however the compiler was given it
// (absolute, relative to the build folder, or already mapped).
std::string_view treePath(std::string_view file) {
    if (file.starts_with("src/")) {
        return file;
    }
    const auto at = file.rfind("/src/");
    return at == std::string_view::npos ? file : file.substr(at + 1);
}

}  // namespace

void journalSend(std::string_view messageId, int priority, std::string_view message,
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
