// Structured entries for the journal, over sd-journal's native protocol, and whether
// standard error already goes to the journal (so a line is not stored twice).
//
// Where the journal does not take an entry (no journald: the socket is missing or nobody
// listens), it goes to the system log at /dev/log instead, as one line holding the message
// and every field, MESSAGE_ID first. An entry that neither takes is lost: it is counted, and
// the first loss is said once on standard error. The first entry that goes through again is
// followed by one that says how many were lost (audit::kEntriesLost, LOST_ENTRIES).
//
// Threading: any thread; each entry is one datagram.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

struct JournalField {
    std::string_view name;  // upper-case letters, digits and '_', not starting with '_'
    std::string value;
};

// Where an entry is sent from: a default argument of here() is its caller's file, line and
// function. The entry names the file from the top of the tree ("src/...").
struct JournalSite {
    const char* file = "";
    unsigned line = 0;
    const char* function = "";

    static constexpr JournalSite here(const char* file = __builtin_FILE(),
                                      unsigned line = __builtin_LINE(),
                                      const char* function = __builtin_FUNCTION()) {
        return {file, line, function};
    }
};

// Sends one entry: MESSAGE, PRIORITY, MESSAGE_ID, the given fields, and CODE_FILE, CODE_LINE
// and CODE_FUNC of site. A failure never stops the work the entry records.
void journalSend(std::string_view messageId, int priority, std::string_view message,
                 const std::vector<JournalField>& fields,
                 const JournalSite& site = JournalSite::here());

// How many entries neither the journal nor the system log took, over the process's life.
std::uint64_t lostJournalEntries();

// The system log's line for an entry the journal did not take: the message, then
// "[MESSAGE_ID=... NAME="value" ...]", with control characters, quotes and backslashes
// escaped so that the entry stays one line, and at most kSystemLogLineBytes long.
inline constexpr std::size_t kSystemLogLineBytes = 8192;
std::string systemLogLine(std::string_view messageId, std::string_view message,
                          const std::vector<JournalField>& fields);

// True when standard error is the stream that the service manager connected to the journal
// (JOURNAL_STREAM names its device and inode); a child that redirected its standard error
// inherits the variable but no longer matches.
bool standardErrorIsJournal();
