/*
 * Exercises the life of a four-part version value: parsing from text, printing, ordering, storing
 * in property-list containers and building from a bundle's information dictionary. The fourth part
 * of the text holds eight date digits followed by the build number, so 201903120 is 12 March 2019,
 * build 0. Parsing and decoding give an optional, and the tests assert that it holds a value
 * before reading through it. The parsing cases run under a fixed time zone because a build date is
 * local midnight; the other tests use the zone of the process and expect results that do not
 * depend on it.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <string>

#include "service/BundleVersion.h"
#include "service/XNTVersion.h"

namespace {

// What a parsed "-1" becomes in an unsigned field; the coders store the same bits as the signed
// integer -1.
constexpr std::uint64_t kMinusOne = std::numeric_limits<std::uint64_t>::max();
// A number too large for a signed 64-bit integer stops at this value instead of wrapping or
// failing the parse.
constexpr std::uint64_t kInt64Max = std::numeric_limits<std::int64_t>::max();

// Runs each test in a zone nine hours east of UTC, so that a date taken in UTC instead of
// the local zone shows; restores the zone afterwards.
class LocalZone : public ::testing::Test {
  protected:
    void SetUp() override {
        // The text is copied because the pointer from getenv may no longer be valid once setenv
        // changes the variable.
        if (const char* tz = std::getenv("TZ")) {
            saved_ = tz;
        }
        // POSIX zone strings count the offset westwards, so -9 means local time is nine hours
        // ahead of UTC. The tzset call then makes the C library take up the new value.
        setenv("TZ", "XST-9", 1);
        tzset();
    }
    void TearDown() override {
        // An unset TZ and an empty one are different states, so an absent value is restored by
        // unsetting the variable.
        if (saved_) {
            setenv("TZ", saved_->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

    // The start of the day as seconds since 1970, in the zone above.
    static double startOfDay(int year, int month, int day) {
        // timegm reads the fields as UTC whatever TZ says, which keeps the expected value
        // independent of local-time conversion. Local midnight comes nine hours earlier:
        // 2019-03-12 gives 1552348800 - 32400 = 1552316400. The tm fields count years from 1900
        // and months from 0.
        std::tm fields{};
        fields.tm_year = year - 1900;
        fields.tm_mon = month - 1;
        fields.tm_mday = day;
        return static_cast<double>(timegm(&fields)) - 9 * 3600;
    }

  private:
    std::optional<std::string> saved_;
};

struct ParseCase {
    const char* text = "";
    const char* printed = nullptr;  // null when the text does not parse
    // Rows that expect a refusal leave these fields at zero, and the loop never reads them.
    std::uint64_t major = 0, minor = 0, patch = 0;
    int year = 0, month = 0, day = 0;
    std::uint64_t buildNumber = 0;
};

using XNTVersionParse = LocalZone;

TEST_F(XNTVersionParse, ParsesPrintsOrRefuses) {
    const ParseCase cases[] = {
        {"11.1.4.201903120", "11.1.4.201903120", 11, 1, 4, 2019, 3, 12, 0},
        {"11.1.4.201903120.7", "11.1.4.201903120", 11, 1, 4, 2019, 3, 12, 0},
        {"x.1.4.201903120", "0.1.4.201903120", 0, 1, 4, 2019, 3, 12, 0},
        {"11..4.201903120", "11.0.4.201903120", 11, 0, 4, 2019, 3, 12, 0},
        {"10.15.7.2021123142", "10.15.7.2021123142", 10, 15, 7, 2021, 12, 31, 42},
        // Leading zeros are lost; white space, signs and trailing text are read as numbers.
        {"011.1.4.2019031205", "11.1.4.201903125", 11, 1, 4, 2019, 3, 12, 5},
        {" -1.+2.3abc.201903120", "-1.2.3.201903120", kMinusOne, 2, 3, 2019, 3, 12, 0},
        {"99999999999999999999.0.0.201903120", "9223372036854775807.0.0.201903120", kInt64Max, 0, 0,
         2019, 3, 12, 0},
        {"1.2.3.20190312123456789012", "1.2.3.20190312123456789012", 1, 2, 3, 2019, 3, 12,
         123456789012},
        // Month 13 and day 32 carry over as the calendar does.
        {"1.0.0.201913327", "1.0.0.202002017", 1, 0, 0, 2020, 2, 1, 7},
        {"11.1.4.20190312", nullptr},
        {"11.1.4", nullptr},
        {"11.1.4.", nullptr},
        {"", nullptr},
        {"201903120", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto version = XNTVersion::versionWithString(c.text);
        // A mismatch ends the whole test here, so the dereferences below never meet an empty
        // optional.
        ASSERT_EQ(version.has_value(), c.printed != nullptr);
        if (c.printed == nullptr) {
            continue;
        }
        EXPECT_EQ(version->verMajor(), c.major);
        EXPECT_EQ(version->verMinor(), c.minor);
        EXPECT_EQ(version->verPatch(), c.patch);
        ASSERT_TRUE(version->buildDate().has_value());
        // Exact comparison of doubles works because whole seconds of this size are represented
        // without rounding.
        EXPECT_EQ(version->buildDate()->secondsSince1970, startOfDay(c.year, c.month, c.day));
        EXPECT_EQ(version->buildNumber(), c.buildNumber);
        EXPECT_EQ(version->description(), c.printed);
        // What it prints parses back to the same value.
        EXPECT_EQ(XNTVersion::versionWithString(version->description()), version);
    }
}

TEST(XNTVersionOrder, ComparesFieldByFieldFirstDifferenceDeciding) {
    struct OrderCase {
        const char* a;
        const char* b;
        bool less;
    };
    const OrderCase cases[] = {
        {"11.1.4.201903120", "11.1.4.201903121", true},
        {"11.1.4.201903120", "11.1.5.201801010", true},
        {"11.2.0.201801010", "11.1.9.209912319", false},
        {"11.1.9.209912319", "11.2.0.201801010", true},
        {"10.99.99.209912319", "11.0.0.201801010", true},
        // The date decides before the build number.
        {"11.1.4.201903129", "11.1.4.201903130", true},
        {"11.1.4.201903130", "11.1.4.201903129", false},
        // Equal values: false both ways.
        {"11.1.4.201903120", "11.1.4.201903120", false},
        // Unsigned: a negative major is the largest.
        {"-1.0.0.201903120", "11.1.4.201903120", false},
        {"11.1.4.201903120", "-1.0.0.201903120", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " < " + c.b);
        const auto a = XNTVersion::versionWithString(c.a);
        const auto b = XNTVersion::versionWithString(c.b);
        ASSERT_TRUE(a && b);
        // The named method and the operator must agree on each pair.
        EXPECT_EQ(a->isLessThan(*b), c.less);
        EXPECT_EQ(*a < *b, c.less);
    }
}

TEST(XNTVersionCoding, KeyedAndUnkeyedRoundTripsGiveEqualIndependentValues) {
    const auto original = XNTVersion::versionWithString("-1.1.4.201903120987654321");
    ASSERT_TRUE(original);

    // The unrelated entry shows that encoding adds to the dictionary rather than replacing its
    // content.
    plist::Dictionary keyed{{"other", "kept"}};
    original->encodeWithCoder(keyed);
    EXPECT_EQ(keyed, (plist::Dictionary{
                         {"other", "kept"},
                         {"major", std::int64_t{-1}},
                         {"minor", std::int64_t{1}},
                         {"patch", std::int64_t{4}},
                         {"buildDate", *original->buildDate()},
                         {"buildNumber", std::int64_t{987654321}},
                     }));
    EXPECT_EQ(XNTVersion::initWithCoder(keyed), original);

    // Encoding appends five elements in the order major, minor, patch, date, build number. After
    // the leading "before" they fill indexes 1 to 5, which puts the date at 4 and makes decoding
    // start at 1.
    plist::Array unkeyed{"before"};
    original->encodeWithCoder(unkeyed);
    ASSERT_EQ(unkeyed.size(), 6u);
    EXPECT_EQ(unkeyed[4], plist::Value(*original->buildDate()));
    EXPECT_EQ(XNTVersion::initWithCoder(unkeyed, 1), original);
    EXPECT_FALSE(XNTVersion::initWithCoder(unkeyed, 0));  // "before" is not a number
    EXPECT_FALSE(XNTVersion::initWithCoder(unkeyed, 2));  // too short from there
    EXPECT_FALSE(XNTVersion::initWithCoder(unkeyed, 7));

    XNTVersion copy = *original;
    EXPECT_EQ(copy, *original);
    // Assigning to the copy must leave the original's fields as they were.
    copy = *XNTVersion::versionWithString("1.0.0.201801010");
    EXPECT_EQ(original->verMajor(), kMinusOne);
}

TEST(XNTVersionCoding, MissingFieldsAndWrongKinds) {
    // Keyed: absent integers read as 0 and an absent date as none, which counts as 0
    // seconds and prints as 00000000.
    const auto sparse = XNTVersion::initWithCoder(plist::Dictionary{{"major", 3}});
    ASSERT_TRUE(sparse);
    EXPECT_EQ(sparse->verMajor(), 3u);
    EXPECT_EQ(sparse->verMinor(), 0u);
    EXPECT_FALSE(sparse->buildDate());
    // Eight zeros stand for the missing date and the ninth is the build number.
    EXPECT_EQ(sparse->description(), "3.0.0.000000000");
    EXPECT_TRUE(*sparse < *XNTVersion::versionWithString("3.0.0.201903120"));

    // No date survives both coders.
    plist::Array unkeyed;
    sparse->encodeWithCoder(unkeyed);
    // An unkeyed array has no keys to omit, so an empty array holds the date's place and the build
    // number stays at index 4.
    EXPECT_EQ(unkeyed[3], plist::Value(plist::Array{}));
    EXPECT_EQ(XNTVersion::initWithCoder(unkeyed), sparse);
    // Starts with a stale date: encoding a version without one must remove the entry, or decoding
    // would bring back the old date.
    plist::Dictionary keyed{{"buildDate", plist::Date{5}}};
    sparse->encodeWithCoder(keyed);
    EXPECT_FALSE(keyed.contains("buildDate"));
    EXPECT_EQ(XNTVersion::initWithCoder(keyed), sparse);

    // Absent keys are accepted, so each refusal here comes from the one entry of the wrong kind. A
    // fractional number does not count as an integer.
    const plist::Dictionary badKeyed[] = {
        {{"major", "11"}},
        {{"buildNumber", 1.5}},
        {{"buildDate", "2019-03-12"}},
    };
    for (const auto& coder : badKeyed) {
        EXPECT_FALSE(XNTVersion::initWithCoder(coder)) << plist::Value(coder);
    }
    const plist::Date day{1552348800};
    // In turn: no elements, four instead of five, a string as patch, a plain number as date, and a
    // date wrapped in an array. Only an empty array may stand for a missing date.
    const plist::Array badUnkeyed[] = {
        {}, {1, 2, 3, day}, {1, 2, "3", day, 4}, {1, 2, 3, 0, 4}, {1, 2, 3, plist::Array{day}, 4},
    };
    for (const auto& coder : badUnkeyed) {
        EXPECT_FALSE(XNTVersion::initWithCoder(coder)) << plist::Value(coder);
    }
}

TEST(BundleVersionTest, VersionFromTheInformationDictionary) {
    struct BundleCase {
        plist::Dictionary info;
        const char* shortVersion;
        const char* versionString;
        const char* version;  // description, or null when it does not parse
    };
    const BundleCase cases[] = {
        {{}, "0.0", "0.0.0", nullptr},
        {{{"CFBundleShortVersionString", "11.1.4"}, {"CFBundleVersion", "201903120"}},
         "11.1.4",
         "11.1.4.201903120",
         "11.1.4.201903120"},
        {{{"CFBundleShortVersionString", "11.1.4"}}, "11.1.4", "11.1.4.0", nullptr},
        {{{"CFBundleVersion", "201903120"}}, "0.0", "0.0.201903120", nullptr},
        {{{"CFBundleShortVersionString", "2.0.1"}, {"CFBundleVersion", 202001017}},
         "2.0.1",
         "2.0.1.202001017",
         "2.0.1.202001017"},
        {{{"CFBundleShortVersionString", true}, {"CFBundleVersion", plist::Array{}}},
         "0.0",
         "0.0.0",
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.versionString);
        EXPECT_EQ(BundleVersion::shortVersionString(c.info), c.shortVersion);
        EXPECT_EQ(BundleVersion::versionString(c.info), c.versionString);
        const auto version = BundleVersion::version(c.info);
        ASSERT_EQ(version.has_value(), c.version != nullptr);
        if (version) {
            EXPECT_EQ(version->description(), c.version);
        }
    }
}

}  // namespace
