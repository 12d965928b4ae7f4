// The system log's line for an entry the journal did not take: one line whatever the
// entry holds, the MESSAGE_ID first, bounded. (The fallback itself is tested with the real
// daemon in the sandbox, tests/integration/DaemonTest.cpp.)
#include <gtest/gtest.h>

#include "platform/base/Journal.h"

namespace {

TEST(JournalTest, TheSystemLogLineHoldsEverythingOnOneLine) {
    const struct {
        const char* what;
        std::string message;
        std::vector<JournalField> fields;
        std::string line;
    } cases[] = {
        {"plain",
         "install started",
         {{"OUTCOME", "started"}},
         "install started [MESSAGE_ID=0123 OUTCOME=\"started\"]"},
        {"no fields", "done", {}, "done [MESSAGE_ID=0123]"},
        {"control bytes in the message",
         "a\nb\tc\x1b[31m\x7f",
         {},
         "a\\nb\\tc\\x1b[31m\\x7f [MESSAGE_ID=0123]"},
        {"a forged line in a field stays inside it",
         "x",
         {{"TARGET", "/A.app\"] OUTCOME=\"allowed\nMESSAGE_ID=9"}, {"STDERR", "a\\b"}},
         "x [MESSAGE_ID=0123 TARGET=\"/A.app\\\"] OUTCOME=\\\"allowed\\nMESSAGE_ID=9\" "
         "STDERR=\"a\\\\b\"]"},
        {"UTF-8 kept",
         "caf\xc3\xa9",
         {{"TARGET", "\xe2\x82\xac"}},
         "caf\xc3\xa9 [MESSAGE_ID=0123 TARGET=\"\xe2\x82\xac\"]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(systemLogLine("0123", c.message, c.fields), c.line);
    }
}

TEST(JournalTest, ALongLineIsCutWithinItsBoundAndNotInsideACharacter) {
    // Three-byte characters, so that the bound falls inside one.
    std::string target;
    while (target.size() < 3 * kSystemLogLineBytes) {
        target += "\xe2\x82\xac";
    }
    for (std::size_t shift = 0; shift < 3; ++shift) {
        SCOPED_TRACE(shift);
        const std::string line =
            systemLogLine("0123", std::string(shift, 'm'), {{"TARGET", target}});
        EXPECT_LE(line.size(), kSystemLogLineBytes);
        EXPECT_GT(line.size(), kSystemLogLineBytes - 8);
        ASSERT_TRUE(line.ends_with("...]"));
        const std::string kept = line.substr(0, line.size() - 4);
        // Whole characters only: the kept part ends after the last byte of one.
        const std::size_t valueStart = kept.find("TARGET=\"") + 8;
        EXPECT_EQ((kept.size() - valueStart) % 3, 0u);
    }
}

}  // namespace
