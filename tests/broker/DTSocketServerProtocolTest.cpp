/*
 * Feeds hand-built byte streams to the reader of the broker's request protocol and checks which
 * steps it hands to its delegate, with no socket involved. request() builds the bytes, and a
 * Recorder plays the delegate, logging each call and deciding whether rights pass and whether a
 * reply succeeds. The tests then compare that log with the expected one, along with receive()'s
 * result, which is false once the connection is to end. Each case uses a new reader and recorder,
 * because a reader keeps its state between calls.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "broker/DTSocketServerProtocol.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// The length is copied in the host's byte order: on a little-endian machine 6 becomes 06 00 00 00.
void appendLength(Bytes* out, std::uint32_t length) {
    std::uint8_t raw[4];
    std::memcpy(raw, &length, 4);
    out->insert(out->end(), raw, raw + 4);
}

// Layout: rights length, rights, path length, path. For "good-1" and "/run/a" that is 4 + 6 + 4 +
// 6 = 20 bytes.
Bytes request(const std::string& rights, const std::string& path) {
    Bytes out;
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
// GCC 12 at -O3 takes the vector's growth for a write past a region of size 0: a known false
// -Wstringop-overflow of that compiler.
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#endif
    appendLength(&out, static_cast<std::uint32_t>(rights.size()));
    out.insert(out.end(), rights.begin(), rights.end());
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
    appendLength(&out, static_cast<std::uint32_t>(path.size()));
    out.insert(out.end(), path.begin(), path.end());
    return out;
}

// Records what the reader asks for; rights pass when they start with "good".
struct Recorder : DTSocketServerProtocol::Delegate {
    bool checkRights(std::span<const std::uint8_t> rights) override {
        const std::string text(rights.begin(), rights.end());
        events.push_back("rights " + text);
        return text.rfind("good", 0) == 0;
    }
    bool handleSocketPath(const std::optional<std::string>& path) override {
        events.push_back(path ? "path " + *path : "path <invalid>");
        return replySucceeds;
    }
    std::vector<std::string> events;
    // Set to false to act as a broker that could not send its reply.
    bool replySucceeds = true;
};

TEST(DTSocketServerProtocolTest, EverySplitOfTwoRequestsGivesTheSameSteps) {
    Bytes stream = request("good-1", "/run/a");
    const Bytes second = request("good-2", "/run/b");
    stream.insert(stream.end(), second.begin(), second.end());
    const std::vector<std::string> expected = {"rights good-1", "path /run/a", "rights good-2",
                                               "path /run/b"};
    // The 40-byte stream is cut into three pieces, some of them empty. With cut 5 and cut2 8 the
    // pieces are 5, 3 and 32 bytes, so both cuts fall inside the first rights. As cut2 starts at
    // cut, every single cut is covered too; the step of 3 just keeps the number of pairs down.
    for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
        for (std::size_t cut2 = cut; cut2 <= stream.size(); cut2 += 3) {
            Recorder recorder;
            DTSocketServerProtocol reader(recorder);
            const std::span<const std::uint8_t> all(stream);
            EXPECT_TRUE(reader.receive(all.first(cut)));
            EXPECT_TRUE(reader.receive(all.subspan(cut, cut2 - cut)));
            EXPECT_TRUE(reader.receive(all.subspan(cut2)));
            ASSERT_EQ(recorder.events, expected) << "cuts at " << cut << ", " << cut2;
            // After whole requests nothing may be left over, or the next request would be read out
            // of step.
            EXPECT_EQ(reader.state(), DTSocketServerProtocol::ExpectRightsLength);
            EXPECT_EQ(reader.bufferedSize(), 0u);
        }
    }
}

TEST(DTSocketServerProtocolTest, ConnectionEndingInputs) {
    Bytes zeroRights;
    appendLength(&zeroRights, 0);
    Bytes tooLongRights;
    appendLength(&tooLongRights, DTSocketServerProtocol::kMaxPacketLength + 1);
    Bytes zeroPath = request("good", "");
    Bytes tooLongPath;
    appendLength(&tooLongPath, 4);
    tooLongPath.insert(tooLongPath.end(), {'g', 'o', 'o', 'd'});
    // The largest 32-bit length: a bound check that first added the 4 length bytes in 32 bits
    // would wrap round to 3 and let it through.
    appendLength(&tooLongPath, 0xffffffffu);

    struct Case {
        const char* name;
        Bytes input;
        std::vector<std::string> events;
    };
    const Case cases[] = {
        {"rights length 0", zeroRights, {}},
        {"rights length over the bound", tooLongRights, {}},
        {"refused rights", request("bad!", "/p"), {"rights bad!"}},
        {"path length 0", zeroPath, {"rights good"}},
        {"path length over the bound", tooLongPath, {"rights good"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder recorder;
        DTSocketServerProtocol reader(recorder);
        Bytes input = c.input;
        input.insert(input.end(), {9, 9, 9, 9, 9, 9});  // ignored once the end is decided
        EXPECT_FALSE(reader.receive(input));
        EXPECT_EQ(recorder.events, c.events);
        EXPECT_EQ(reader.packetSize(), 0u);
        // The end is final: even a well-formed request is then refused and never reaches the
        // delegate.
        EXPECT_FALSE(reader.receive(request("good", "/later")));
        EXPECT_EQ(recorder.events, c.events);
    }
}

TEST(DTSocketServerProtocolTest, BoundaryLengthsAreAccepted) {
    Recorder recorder;
    DTSocketServerProtocol reader(recorder);
    // Exactly the maximum length, prefix included, so the bound is inclusive; one byte more is
    // refused in the test above.
    const std::string rights =
        "good" + std::string(DTSocketServerProtocol::kMaxPacketLength - 4, 'x');
    const std::string path(DTSocketServerProtocol::kMaxPacketLength, 'p');
    EXPECT_TRUE(reader.receive(request(rights, path)));
    ASSERT_EQ(recorder.events.size(), 2u);
    EXPECT_EQ(recorder.events[1], "path " + path);
}

TEST(DTSocketServerProtocolTest, PathsThatAreNotUTF8ReachTheDelegateAsNoPath) {
    // In order: a byte that UTF-8 never uses, an overlong "/", a surrogate (U+D800), a sequence
    // cut short after two of its three bytes, and a code point above U+10FFFF.
    const std::vector<std::string> invalid = {"\xff", "\xc0\xaf", "\xed\xa0\x80", "abc\xe2\x82",
                                              "\xf4\x90\x80\x80"};
    for (const auto& path : invalid) {
        Recorder recorder;
        DTSocketServerProtocol reader(recorder);
        // A bad path, unlike a bad length, does not end the connection: the delegate is told there
        // is no path and can still answer.
        EXPECT_TRUE(reader.receive(request("good", path)));
        EXPECT_EQ(recorder.events.back(), "path <invalid>");
    }
    Recorder recorder;
    DTSocketServerProtocol reader(recorder);
    // Valid two-byte and four-byte sequences must arrive unchanged.
    EXPECT_TRUE(reader.receive(request("good", "/tmp/\xc3\xa9t\xc3\xa9-\xf0\x9f\x94\x92")));
    EXPECT_EQ(recorder.events.back(), "path /tmp/\xc3\xa9t\xc3\xa9-\xf0\x9f\x94\x92");
}

TEST(DTSocketServerProtocolTest, FailedReplyEndsTheConnection) {
    Recorder recorder;
    recorder.replySucceeds = false;
    DTSocketServerProtocol reader(recorder);
    // Both requests arrive in one call, so the log shows that the reader stops at the failed reply
    // instead of going on to the bytes it already has.
    Bytes two = request("good", "/a");
    const Bytes more = request("good", "/b");
    two.insert(two.end(), more.begin(), more.end());
    EXPECT_FALSE(reader.receive(two));
    EXPECT_EQ(recorder.events, (std::vector<std::string>{"rights good", "path /a"}));
}

}  // namespace
