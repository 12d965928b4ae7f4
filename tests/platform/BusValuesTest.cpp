/*
 * Checks the mapping between the program's values and D-Bus message bodies in both directions,
 * without a bus. LocalMessages builds a message from a fill function, seals it and rewinds it, and
 * the tests then read it back through bus::readValue, bus::readArguments or plain sd-bus calls.
 * Round trips use the bus append functions to fill; the refusal cases write their bodies with raw
 * sd-bus calls, since they need shapes the mapping does not produce. The last tests cover text
 * that is not UTF-8, first inside messages and then in utf8::lossy alone.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cmath>
#include <functional>
#include <limits>

#include "platform/base/Utf8.h"
#include "platform/bus/BusValues.h"

namespace {

using bus::Argument;
using bus::Kind;

// Messages made and read in process, on a connection that never talks to a bus.
class LocalMessages {
  public:
    // One end of a socket pair serves the bus as both input and output, which is enough for sd-bus
    // to start and create messages. The bus is not marked as a bus client, so it sends no hello
    // and waits for no reply. The other end is kept open in peer_ so the connection has a living
    // peer.
    LocalMessages() {
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        peer_ = fds[1];
        EXPECT_GE(sd_bus_new(&bus_), 0);
        EXPECT_GE(sd_bus_set_fd(bus_, fds[0], fds[0]), 0);
        EXPECT_GE(sd_bus_start(bus_), 0);
    }
    // Closes peer_ but not fds[0], which sd_bus_set_fd handed over to the bus. The messages are
    // released after this body, as members are destroyed last; a message keeps its own reference
    // to its bus.
    ~LocalMessages() {
        sd_bus_close_unref(bus_);
        close(peer_);
    }

    // A call whose body fill writes; sealed and rewound for reading. Null when fill fails.
    sd_bus_message* make(const std::function<int(sd_bus_message*)>& fill) {
        sd_bus_message* m = nullptr;
        EXPECT_GE(sd_bus_message_new_method_call(bus_, &m, "a.b", "/a", "a.b", "c"), 0);
        // Stored before fill runs, so a message whose fill fails is still released. The pointer
        // make returns is borrowed and stays valid as long as this object lives.
        messages_.emplace_back(m);
        if (fill(m) < 0) {
            return nullptr;
        }
        // A message can be read only once it is sealed. The counter is raised before use because
        // D-Bus does not allow a serial of zero.
        EXPECT_GE(sd_bus_message_seal(m, ++cookie_, 0), 0);
        EXPECT_GE(sd_bus_message_rewind(m, 1), 0);
        return m;
    }

  private:
    struct Unref {
        void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
    };
    sd_bus* bus_ = nullptr;
    int peer_ = -1;
    std::uint64_t cookie_ = 0;
    std::vector<std::unique_ptr<sd_bus_message, Unref>> messages_;
};

// A dictionary with values that are easy to confuse: true, signed 1, unsigned 1 and 1.0, the ends
// of the 64-bit ranges, and empty strings, data, arrays and dictionaries. It is also used as an
// argument and as an error's nested user info, so a kind added here is tested in those places too.
plist::Dictionary everyKind() {
    plist::Array nested{plist::Value(plist::Array{}), plist::Value(plist::Array{1, "two"}),
                        plist::Value(plist::Dictionary{})};
    return plist::Dictionary{
        {"true", true},
        {"false", false},
        {"zero", 0},
        {"one", 1},
        {"min", std::numeric_limits<std::int64_t>::min()},
        {"umax", std::numeric_limits<std::uint64_t>::max()},
        {"uone", std::uint64_t{1}},
        {"real", 1.0},
        {"negative real", -2.5e-300},
        {"string", "Zentu – Trash"},
        {"empty string", ""},
        {"data", plist::Data{{0, 1, 255, 0}}},
        {"empty data", plist::Data{}},
        {"date", plist::Date{1552348800.25}},
        {"epoch", plist::Date{0}},
        {"arrays", nested},
        {"dict", plist::Dictionary{{"inner", plist::Dictionary{{"x", std::uint64_t{7}}}},
                                   {"list", plist::Array{plist::Date{1}, plist::Data{{9}}}}}},
    };
}

TEST(BusValues, EveryValueKindRoundTripsExactly) {
    LocalMessages messages;
    const plist::Dictionary dict = everyKind();
    std::vector<plist::Value> values;
    for (const auto& [key, value] : dict) {
        values.push_back(value);
    }
    // After the values one by one, the whole dictionary goes through as a single value.
    values.emplace_back(dict);
    for (const auto& value : values) {
        SCOPED_TRACE(::testing::PrintToString(value));
        sd_bus_message* m =
            messages.make([&](sd_bus_message* msg) { return bus::appendValue(msg, value); });
        ASSERT_NE(m, nullptr);
        // Starts as a string that no tested value equals, so a readValue that reports success
        // without storing anything fails the comparison.
        plist::Value back(std::string("sentinel"));
        ASSERT_EQ(bus::readValue(m, back), 0);
        // Equality of the variants includes the kind: 1 stays signed, true stays a boolean.
        EXPECT_EQ(back, value);
        EXPECT_EQ(back.storage().index(), value.storage().index());
    }
}

TEST(BusValues, EveryArgumentKindRoundTripsExactly) {
    LocalMessages messages;
    Error withPath = Error::posix(2, "/Library/Application Support/Zentu/x");
    withPath.userInfo.emplace("nested", everyKind());
    // The order must match the signature expected below. Some values sit outside the neighbouring
    // type's range: 4000000000 does not fit a signed 32-bit integer, and 1 shifted by 63 does not
    // fit a signed 64-bit one. Optional kinds appear both absent and present.
    const std::vector<Argument> arguments = {
        true,
        std::int32_t{-42},
        std::uint32_t{4000000000u},
        std::string("/Applications/Zentu4Mac.app"),
        plist::Data{{0xde, 0xad, 0, 0xef}},
        everyKind(),
        plist::Value(std::uint64_t{1} << 63),
        bus::ObjectPath{"/com/zentu/pro/deploy/client/observer/1"},
        std::optional<std::string>{},
        std::optional<std::string>{"/var/run/.com.zentu.admin"},
        std::optional<std::vector<std::string>>{},
        std::optional<std::vector<std::string>>{std::vector<std::string>{}},
        std::optional<std::vector<std::string>>{{"/bin/a", "/bin/b"}},
        std::optional<bus::VersionFields>{},
        std::optional<bus::VersionFields>{{11, 1, 4, plist::Date{1552348800}, 0}},
        std::optional<bus::VersionFields>{
            {std::numeric_limits<std::uint64_t>::max(), 0, 0, std::nullopt, 5}},
        std::optional<Error>{},
        std::optional<Error>{withPath},
    };
    std::vector<Kind> kinds;
    for (const auto& a : arguments) {
        kinds.push_back(bus::kindOf(a));
    }
    sd_bus_message* m =
        messages.make([&](sd_bus_message* msg) { return bus::appendArguments(msg, arguments); });
    ASSERT_NE(m, nullptr);
    // Eighteen arguments: eight plain ones, two optional strings as "as", three optional lists as
    // "aas", three versions and two errors. An optional is an array of zero or one element, so an
    // absent list is an empty outer array while a present but empty list is an outer array holding
    // one empty array.
    EXPECT_STREQ(sd_bus_message_get_signature(m, 1),
                 "biusaya{sv}vo"
                 "asasaasaasaas"
                 "a(tttadt)a(tttadt)a(tttadt)"
                 "a(sxa{sv})a(sxa{sv})");
    // The reader is given the expected kinds in order, taken from the arguments themselves, and
    // must return as many values.
    auto back = bus::readArguments(m, kinds);
    ASSERT_TRUE(back.has_value());
    ASSERT_EQ(back->size(), arguments.size());
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        EXPECT_TRUE((*back)[i] == arguments[i]) << "argument " << i;
    }
    EXPECT_EQ(std::get<std::optional<Error>>(back->back())->filePath(),
              "/Library/Application Support/Zentu/x");
}

TEST(BusValues, AbsentValuesAreEmptyArrays) {
    LocalMessages messages;
    sd_bus_message* m = messages.make([](sd_bus_message* msg) {
        return bus::appendArguments(
            msg, std::vector<Argument>{std::optional<std::string>{}, std::optional<Error>{}});
    });
    ASSERT_NE(m, nullptr);
    // Entering a container returns a positive number when it worked, and sd_bus_message_at_end is
    // positive when nothing is left in it. Entered and at once at the end means an array with no
    // elements.
    ASSERT_GT(sd_bus_message_enter_container(m, 'a', "s"), 0);
    EXPECT_GT(sd_bus_message_at_end(m, 0), 0);
    ASSERT_GE(sd_bus_message_exit_container(m), 0);
    ASSERT_GT(sd_bus_message_enter_container(m, 'a', "(sxa{sv})"), 0);
    EXPECT_GT(sd_bus_message_at_end(m, 0), 0);
}

// Wraps the integer 1 in depth arrays: depth 0 gives 1 itself, depth 2 gives [[1]].
plist::Value nestedArrays(int depth) {
    plist::Value value(1);
    for (int i = 0; i < depth; ++i) {
        value = plist::Value(plist::Array{value});
    }
    return value;
}

// The limit is inclusive: kMaxDepth arrays around an integer can be written and read back, and one
// more makes appendValue fail, which make turns into null. The reader's own refusal is tested with
// appendDeepVariants below, since this writer will not produce such a body.
TEST(BusValues, NestingIsBoundedBothWays) {
    LocalMessages messages;
    plist::Value deepest = nestedArrays(bus::kMaxDepth);
    sd_bus_message* m =
        messages.make([&](sd_bus_message* msg) { return bus::appendValue(msg, deepest); });
    ASSERT_NE(m, nullptr);
    plist::Value back;
    ASSERT_EQ(bus::readValue(m, back), 0);
    EXPECT_EQ(back, deepest);

    EXPECT_EQ(messages.make([&](sd_bus_message* msg) {
        return bus::appendValue(msg, nestedArrays(bus::kMaxDepth + 1));
    }),
              nullptr);
}

// Bodies that clients could send but that are not values of the mapping.
struct Refused {
    const char* name;
    // What the reader is told to expect, which for some cases deliberately differs from what fill
    // writes.
    std::vector<Kind> kinds;
    std::function<int(sd_bus_message*)> fill;
};

// Writes nested arrays directly with sd-bus, past the limit appendValue keeps. Depth 0 is a
// variant holding true; each further level is a variant holding an array with one such variant, so
// depth 2 reads back as [[true]] if nothing refuses it.
int appendDeepVariants(sd_bus_message* m, int depth) {
    if (depth == 0) {
        return sd_bus_message_append(m, "v", "b", 1);
    }
    // Once r is negative the remaining steps are skipped and the error goes up through the
    // recursion, so make would return null.
    int r = sd_bus_message_open_container(m, 'v', "av");
    if (r >= 0)
        r = sd_bus_message_open_container(m, 'a', "v");
    if (r >= 0)
        r = appendDeepVariants(m, depth - 1);
    if (r >= 0)
        r = sd_bus_message_close_container(m);
    return r < 0 ? r : sd_bus_message_close_container(m);
}

TEST(BusValues, DecoderRefusesWhatTheMappingDoesNotMake) {
    const std::vector<Refused> cases = {
        {"unsigned 32-bit variant",
         {Kind::Value},
         [](sd_bus_message* m) { return sd_bus_message_append(m, "v", "u", 7u); }},
        {"struct variant",
         {Kind::Value},
         [](sd_bus_message* m) { return sd_bus_message_append(m, "v", "(ii)", 1, 2); }},
        {"int array variant",
         {Kind::Value},
         [](sd_bus_message* m) { return sd_bus_message_append(m, "v", "ai", 1, 5); }},
        {"duplicate key",
         {Kind::Dictionary},
         [](sd_bus_message* m) {
             // The 2 is the number of entries; each is a key, the variant's signature and its
             // value. The same key comes with true and then false, and the reader must refuse the
             // body instead of picking one.
             return sd_bus_message_append(m, "a{sv}", 2, "k", "b", 1, "k", "b", 0);
         }},
        {"unsupported value in a dictionary",
         {Kind::Dictionary},
         [](sd_bus_message* m) { return sd_bus_message_append(m, "a{sv}", 1, "k", "g", "s"); }},
        {"two optional strings",
         {Kind::OptionalString},
         [](sd_bus_message* m) { return sd_bus_message_append(m, "as", 2, "a", "b"); }},
        {"two errors",
         {Kind::OptionalError},
         [](sd_bus_message* m) {
             // The 64-bit macros matter because sd_bus_message_append takes variable arguments and
             // reads a full 64 bits for x. The 0 after each code is the entry count of an empty
             // dictionary.
             return sd_bus_message_append(m, "a(sxa{sv})", 2, "d", INT64_C(1), 0, "d", INT64_C(2),
                                          0);
         }},
        {"two build dates",
         {Kind::OptionalVersion},
         [](sd_bus_message* m) {
             // One version whose inner array of doubles has two elements, where an optional date
             // may have none or one.
             return sd_bus_message_append(m, "a(tttadt)", 1, UINT64_C(1), UINT64_C(2), UINT64_C(3),
                                          2, 1.0, 2.0, UINT64_C(4));
         }},
        {"wrong signature",
         {Kind::Bool},
         [](sd_bus_message* m) { return sd_bus_message_append(m, "s", "true"); }},
        {"extra argument",
         {Kind::Bool},
         [](sd_bus_message* m) { return sd_bus_message_append(m, "bb", 1, 1); }},
        {"missing argument",
         {Kind::Bool, Kind::Int32},
         [](sd_bus_message* m) { return sd_bus_message_append(m, "b", 1); }},
        {"too deep",
         {Kind::Value},
         [](sd_bus_message* m) { return appendDeepVariants(m, bus::kMaxDepth + 1); }},
    };
    LocalMessages messages;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sd_bus_message* m = messages.make(c.fill);
        // The body itself must be built successfully, so that the refusal checked next comes from
        // the reader and not from a failed fill.
        ASSERT_NE(m, nullptr);
        EXPECT_FALSE(bus::readArguments(m, c.kinds).has_value());
    }
}

TEST(BusValues, ZeroBytesAreRefusedAndOtherBytesSentLossily) {
    LocalMessages messages;
    // The length is given because construction from the literal alone would stop at the zero byte
    // and leave just "a".
    const std::string nul("a\0b", 3);
    EXPECT_EQ(
        messages.make([&](sd_bus_message* m) { return bus::appendValue(m, plist::Value(nul)); }),
        nullptr);
    EXPECT_EQ(messages.make([&](sd_bus_message* m) {
        return bus::appendArgument(m, std::optional<std::string>(nul));
    }),
              nullptr);

    // A file name that is not UTF-8 still travels, in every place a string goes.
    const std::string name = "/Users/a/.Trash/Zentu\xff.app";
    // The single byte FF becomes EF BF BD, the UTF-8 form of U+FFFD. The change is one way: the
    // receiver gets this text, not the original name.
    const std::string sent = "/Users/a/.Trash/Zentu\xEF\xBF\xBD.app";
    const std::vector<Argument> arguments = {
        name, std::optional<std::string>(name),
        plist::Dictionary{{name, plist::Value(plist::Array{plist::Value(name)})}},
        std::optional<Error>(Error::posix(2, name))};
    // Same shapes as the arguments, with the replaced text as plain string, optional string,
    // dictionary key, nested array element and error path.
    const std::vector<Argument> expected = {
        sent, std::optional<std::string>(sent),
        plist::Dictionary{{sent, plist::Value(plist::Array{plist::Value(sent)})}},
        std::optional<Error>(Error::posix(2, sent))};
    sd_bus_message* m =
        messages.make([&](sd_bus_message* msg) { return bus::appendArguments(msg, arguments); });
    ASSERT_NE(m, nullptr);
    std::vector<Kind> kinds;
    for (const auto& a : arguments) {
        kinds.push_back(bus::kindOf(a));
    }
    const auto back = bus::readArguments(m, kinds);
    ASSERT_TRUE(back.has_value());
    EXPECT_TRUE(*back == expected);
}

TEST(Utf8, LossyReplacesEachStrayByte) {
    // Replacement goes byte by byte, not by sequence: the cut E2 82 gives two replacement
    // characters and the surrogate ED A0 80 gives three. One literal is split after \x80 because
    // the b that follows would otherwise be read as another hex digit.
    const struct {
        const char* name;
        std::string in;
        std::string out;
    } cases[] = {
        {"valid text unchanged", "Zentu \xE2\x80\x93 \xF0\x9F\x98\x80",
         "Zentu \xE2\x80\x93 \xF0\x9F\x98\x80"},
        {"lone continuation byte",
         "a\x80"
         "b",
         "a\xEF\xBF\xBD"
         "b"},
        {"cut sequence at the end", "a\xE2\x82", "a\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"cut sequence before ASCII", "\xE2\x82z", "\xEF\xBF\xBD\xEF\xBF\xBDz"},
        {"overlong form", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"surrogate", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"above U+10FFFF", "\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"Latin-1 name", "caf\xE9.app", "caf\xEF\xBF\xBD.app"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(utf8::lossy(c.in), c.out);
        EXPECT_TRUE(utf8::isValid(utf8::lossy(c.in)));
        // Ties the two functions together: text is valid exactly when lossy leaves it unchanged.
        EXPECT_EQ(utf8::isValid(c.in), c.in == c.out);
    }
}

}  // namespace
