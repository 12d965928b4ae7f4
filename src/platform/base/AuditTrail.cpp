/*
 * Gathers one audit entry's fields in a fixed order, the common ones before the call's extra ones,
 * and hands them to journalSend. Unknown caller details are left out rather than sent empty.
 */
#include "platform/base/AuditTrail.h"

#include <utility>

namespace audit {

void record(std::string_view messageId, int priority, std::string_view message,
            const Caller& caller, std::string_view operation, std::string_view target,
            std::string_view outcome, std::vector<JournalField> extra, const JournalSite& site) {
    std::vector<JournalField> fields;
    // Seven is the most the common fields can come to: the identifier, three for the caller and
    // three for the act.
    fields.reserve(extra.size() + 7);
    fields.push_back({"SYSLOG_IDENTIFIER", "com.zentu.pro.deploy"});
    if (caller.uid) {
        fields.push_back({"CALLER_UID", std::to_string(*caller.uid)});
    }
    if (caller.pid) {
        fields.push_back({"CALLER_PID", std::to_string(*caller.pid)});
    }
    if (!caller.busName.empty()) {
        fields.push_back({"CALLER_BUS_NAME", caller.busName});
    }
    fields.push_back({"OPERATION", std::string(operation)});
    fields.push_back({"TARGET", std::string(target)});
    fields.push_back({"OUTCOME", std::string(outcome)});
    for (JournalField& field : extra) {
        fields.push_back(std::move(field));
    }
    journalSend(messageId, priority, message, fields, site);
}

}  // namespace audit
