// Structured entries for the journal, over sd-journal's native protocol, and whether
// standard error already goes to the journal (so a line is not stored twice).
//
// Threading: any thread; each entry is one datagram.
#pragma once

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
// and CODE_FUNC of site. Failures are not reported: the journal may be absent, and a log
// entry must never stop the work it records.
void journalSend(std::string_view messageId, int priority, std::string_view message,
                 const std::vector<JournalField>& fields,
                 const JournalSite& site = JournalSite::here());

// True when standard error is the stream that the service manager connected to the journal
// (JOURNAL_STREAM names its device and inode); a child that redirected its standard error
// inherits the variable but no longer matches.
bool standardErrorIsJournal();
