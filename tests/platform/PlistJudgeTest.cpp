/*
 * Checks that plist::judge accepts well-formed property lists, binary and XML, and names the right
 * Refusal for those that are malformed, cyclic, too deep or too big once shared objects are
 * expanded. Binary inputs are mostly built with BinaryPlist, whose objects refer to each other by
 * index, starting from object 0. judgeBytes and judgeText run the judge with default or tightened
 * limits, and nullopt means accepted. Many cases also call plist::parse, which must return nothing
 * for a refused list.
 */
#include <gtest/gtest.h>

#include <string>

#include "../BinaryPlistWriter.h"
#include "platform/plist/PlistFile.h"
#include "platform/plist/PlistJudge.h"

namespace {

using plist::Refusal;
using testplist::array;
using testplist::ascii;
using testplist::BinaryPlist;
using testplist::Bytes;

std::optional<Refusal> judgeBytes(const Bytes& bytes, const plist::JudgeLimits& limits = {}) {
    return plist::judge(std::span<const std::uint8_t>(bytes), limits);
}

std::optional<Refusal> judgeText(const std::string& text, const plist::JudgeLimits& limits = {}) {
    return plist::judge(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
                        limits);
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
// GCC 12 at -O3 takes the inactive members of a value built from an initializer list for
// read before written: a known false -Wmaybe-uninitialized of that compiler with variants.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
// Mixes nested containers with string, data, integer, real and date values. The 20 document types
// exceed the 14 entries a binary array marker can count by itself, which brings in the extended
// length form; 1 << 40 needs more than 32 bits; 0.5 is exact in binary, so it can be compared with
// ==.
plist::Value infoDictionary() {
    plist::Array types;
    for (int i = 0; i < 20; ++i) {
        types.push_back(plist::Dictionary{{"CFBundleTypeName", "Document " + std::to_string(i)},
                                          {"LSItemContentTypes", plist::Array{"public.data"}}});
    }
    return plist::Dictionary{{"CFBundleIdentifier", "com.zentu.pro"},
                             {"CFBundleExecutable", "Zentu"},
                             {"CFBundleVersion", "1.0"},
                             {"CFBundleDocumentTypes", std::move(types)},
                             {"LSMinimumSystemVersion", "10.13"},
                             {"Data", plist::Data{{1, 2, 3}}},
                             {"Number", std::int64_t{1} << 40},
                             {"Real", 0.5},
                             {"Date", plist::Date{1552348800}}};
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

TEST(PlistJudgeTest, RealListsOfBothEncodingsPassAndParse) {
    const auto value = infoDictionary();
    const auto binary = plist::toBinary(value);
    const auto xml = plist::toXml(value);
    EXPECT_EQ(judgeBytes(binary), std::nullopt);
    EXPECT_EQ(judgeText(xml), std::nullopt);
    EXPECT_EQ(plist::parse(std::span<const std::uint8_t>(binary)), value);
    EXPECT_EQ(plist::parse(xml), value);
}

TEST(PlistJudgeTest, SharedReferencesCountEachUse) {
    // An array holding the same string ten times is eleven nodes.
    BinaryPlist list;
    // The string is stored once, at index 1. The root plus ten uses makes 11, so a limit equal to
    // the count passes and one less is refused.
    list.objects = {array({1, 1, 1, 1, 1, 1, 1, 1, 1, 1}), ascii("x")};
    EXPECT_EQ(judgeBytes(list.bytes(), {.maxNodes = 11}), std::nullopt);
    EXPECT_EQ(judgeBytes(list.bytes(), {.maxNodes = 10}), Refusal::TooManyNodes);
    // Dictionary keys are nodes too: {x: x, x: x} is five.
    list.objects = {testplist::container(0xD, {1, 1, 1, 1}), ascii("x")};
    EXPECT_EQ(judgeBytes(list.bytes(), {.maxNodes = 5}), std::nullopt);
    EXPECT_EQ(judgeBytes(list.bytes(), {.maxNodes = 4}), Refusal::TooManyNodes);
    // Strings are counted in bytes once per use as well.
    list.objects = {array({1, 1, 1, 1}), ascii("abcd")};
    // Four uses of a 4-byte string make 16 bytes; the array itself adds nothing to this sum.
    EXPECT_EQ(judgeBytes(list.bytes(), {.maxExpandedBytes = 16}), std::nullopt);
    EXPECT_EQ(judgeBytes(list.bytes(), {.maxExpandedBytes = 15}), Refusal::TooLarge);
}

TEST(PlistJudgeTest, ExpansionBombIsRefusedAndNeverExpanded) {
    const auto bomb = testplist::expansionBomb(25);
    EXPECT_LT(bomb.size(), 400U);
    EXPECT_EQ(judgeBytes(bomb), Refusal::TooManyNodes);
    // 2^26 nodes would take gigabytes; parse answers at once.
    EXPECT_EQ(plist::parse(std::span<const std::uint8_t>(bomb)), std::nullopt);
    // A small one of the same shape is a real list.
    const auto small = testplist::expansionBomb(4);
    EXPECT_EQ(judgeBytes(small), std::nullopt);
    EXPECT_TRUE(plist::parse(std::span<const std::uint8_t>(small)).has_value());
}

TEST(PlistJudgeTest, MalformedBinaryListsAreRefused) {
    // The cases patch fixed offsets in this layout: bytes 0-7 header, 8 the array marker 0xA1, 9
    // its reference to object 1, 10 the string marker 0x51, 11 'a', 12-13 the offset table holding
    // 8 and 10, then the 32-byte trailer. Another object or a longer string here would move them.
    const BinaryPlist good{{array({1}), ascii("a")}};
    struct Case {
        const char* name;
        std::function<void(Bytes&)> tamper;
        Refusal refusal;
    };
    // In the trailer, byte 6 is the offset size, 7 the reference size, and 8-15, 16-23 and 24-31
    // are the big-endian object count, root index and table offset, so the cases patch the lowest
    // byte of each.
    const auto trailer = [](Bytes& b) { return b.size() - 32; };
    // Objects must end before the offset table at 12, not merely before the end of the file:
    // marker 0x5E claims 14 characters from byte 11 and would end at 25, within the 46 bytes but
    // past the table's start. 0x61 needs bytes 11 and 12 for its one unit. 0xAF expects an integer
    // object with the count next, but byte 9 holds 0x01.
    const std::vector<Case> cases = {
        {"self reference", [](Bytes& b) { b[9] = 0; }, Refusal::Cycle},
        {"reference past the count", [](Bytes& b) { b[9] = 2; }, Refusal::BadObject},
        {"offset size 0", [&](Bytes& b) { b[trailer(b) + 6] = 0; }, Refusal::BadTrailer},
        {"reference size 9", [&](Bytes& b) { b[trailer(b) + 7] = 9; }, Refusal::BadTrailer},
        {"no objects", [&](Bytes& b) { b[trailer(b) + 15] = 0; }, Refusal::BadTrailer},
        {"root past the count", [&](Bytes& b) { b[trailer(b) + 23] = 2; }, Refusal::BadTrailer},
        {"table past the end", [&](Bytes& b) { b[trailer(b) + 31] = 0xF0; }, Refusal::OutsideFile},
        {"object count past the table", [&](Bytes& b) { b[trailer(b) + 15] = 200; },
         Refusal::OutsideFile},
        {"object offset in the table", [](Bytes& b) { b[12] = 12; }, Refusal::OutsideFile},
        {"object offset in the header", [](Bytes& b) { b[12] = 3; }, Refusal::OutsideFile},
        {"string longer than the file", [](Bytes& b) { b[10] = 0x5E; }, Refusal::OutsideFile},
        {"unknown marker", [](Bytes& b) { b[10] = 0xE1; }, Refusal::BadObject},
        {"array count past the end", [](Bytes& b) { b[8] = 0xAE; }, Refusal::OutsideFile},
        {"bad extended length", [](Bytes& b) { b[8] = 0xAF; }, Refusal::BadObject},
        {"other version", [](Bytes& b) { b[7] = '1'; }, Refusal::BadTrailer},
        {"UTF-16 string of one unit in one byte", [](Bytes& b) { b[10] = 0x61; },
         Refusal::OutsideFile},
    };
    // The untouched list has to pass first, or a refusal below could come from the base and not
    // from the patch.
    ASSERT_EQ(judgeBytes(good.bytes()), std::nullopt);
    for (const auto& c : cases) {
        auto bytes = good.bytes();
        c.tamper(bytes);
        EXPECT_EQ(judgeBytes(bytes), c.refusal) << c.name;
        EXPECT_EQ(plist::parse(std::span<const std::uint8_t>(bytes)), std::nullopt) << c.name;
    }
    // libplist asserts that a key is a C string: keys with NUL, or not strings, never reach it.
    const BinaryPlist nulKey{{testplist::container(0xD, {1, 2}), {0x52, 'a', 0}, ascii("v")}};
    EXPECT_EQ(judgeBytes(nulKey.bytes()), Refusal::BadObject);
    EXPECT_EQ(plist::parse(std::span<const std::uint8_t>(nulKey.bytes())), std::nullopt);
    // Two UTF-16 units, 0x0061 and 0x0000. The first already has a zero byte, so NUL must be
    // looked for by unit, not by byte.
    const BinaryPlist nulKey16{
        {testplist::container(0xD, {1, 2}), {0x62, 0, 'a', 0, 0}, ascii("v")}};
    EXPECT_EQ(judgeBytes(nulKey16.bytes()), Refusal::BadObject);
    const BinaryPlist numberKey{{testplist::container(0xD, {1, 2}), {0x10, 7}, ascii("v")}};
    EXPECT_EQ(judgeBytes(numberKey.bytes()), Refusal::BadObject);
    // A value met first as a value and then used as a key is checked as a key: [s, {s: v}].
    for (const Bytes& unfitKey : {Bytes{0x52, 'a', 0}, Bytes{0x10, 7}}) {
        // Object 1 is acceptable as an array element, so having passed it once cannot stand for
        // its check as a key.
        const BinaryPlist reused{
            {array({1, 2}), unfitKey, testplist::container(0xD, {1, 3}), ascii("v")}};
        EXPECT_EQ(judgeBytes(reused.bytes()), Refusal::BadObject);
        EXPECT_EQ(plist::parse(std::span<const std::uint8_t>(reused.bytes())), std::nullopt);
    }
    EXPECT_EQ(plist::parse("<plist><dict><key>a&#0;b</key><string>x</string></dict></plist>"),
              std::nullopt);
    // An indirect cycle: 0 -> 1 -> 2 -> 1.
    const BinaryPlist loop{{array({1}), array({2}), array({1})}};
    EXPECT_EQ(judgeBytes(loop.bytes()), Refusal::Cycle);
    // Every cut of a real list is judged without reading past its end.
    const auto real = plist::toBinary(infoDictionary());
    for (std::size_t size = 0; size < real.size(); ++size) {
        (void)plist::judge(std::span(real.data(), size));
    }
}

TEST(PlistJudgeTest, NestingIsBoundedInBothEncodings) {
    BinaryPlist chain;
    // 600 one-element arrays, each pointing at the next, and a string at index 600 make 601
    // levels. Indexes above 255 and offsets up to 1808 need two bytes, hence the sizes of 2 below
    // and the high byte first in each reference.
    for (int i = 0; i < 600; ++i) {
        chain.objects.push_back({0xA1, static_cast<std::uint8_t>((i + 1) >> 8),
                                 static_cast<std::uint8_t>((i + 1) & 0xFF)});
    }
    chain.objects.push_back(ascii("end"));
    chain.refSize = 2;
    chain.offsetSize = 2;
    EXPECT_EQ(judgeBytes(chain.bytes()), Refusal::TooDeep);
    EXPECT_EQ(judgeBytes(chain.bytes(), {.maxDepth = 601}), std::nullopt);

    // A shallow path to a deep shared subtree is as deep as its longest use, whichever use
    // the walk meets first.
    for (const auto& first : {array({1, 2}), array({2, 1})}) {
        // The long path 0, 1, 2, 3 has four levels and the short one 0, 2, 3 has three, so a depth
        // remembered for object 2 from the short path would wrongly let maxDepth 3 pass.
        BinaryPlist shared{{first, array({2}), array({3}), ascii("x")}};
        EXPECT_EQ(judgeBytes(shared.bytes(), {.maxDepth = 4}), std::nullopt);
        EXPECT_EQ(judgeBytes(shared.bytes(), {.maxDepth = 3}), Refusal::TooDeep);
    }

    // The arrays are left open, so the depth limit has to answer before the missing end tags do.
    std::string deep = "<?xml version=\"1.0\"?><plist version=\"1.0\">";
    for (int i = 0; i < 600; ++i) {
        deep += "<array>";
    }
    EXPECT_EQ(judgeText(deep), Refusal::TooDeep);
    EXPECT_EQ(plist::parse(deep), std::nullopt);
    // Empty containers and comments do not nest.
    std::string flat = "<plist><array>";
    for (int i = 0; i < 600; ++i) {
        flat += "<array/><dict/><!-- <array> -->";
    }
    flat += "</array></plist>";
    EXPECT_EQ(judgeText(flat), std::nullopt);
    EXPECT_EQ(judgeText(flat, {.maxNodes = 100}), Refusal::TooManyNodes);
    // Markup that could be read with more nesting is read so.
    struct Reading {
        const char* text;
        std::optional<Refusal> atDepthTwo;
    };
    // At a limit of 2, plist with one open array passes, a further open container is refused, and
    // a self-closed one adds no level. An end tag with a space before its bracket does not count
    // as closing, x=/ does not count as self-closing, and an end tag for string does not close an
    // array.
    const Reading readings[] = {
        {"<plist><array><array/></array></plist>", std::nullopt},
        {"<plist><? ?> <array><array>", Refusal::TooDeep},
        {"<plist><!-- > --> <array><array>", Refusal::TooDeep},
        {"<plist><array></array ><array>", Refusal::TooDeep},
        {"<plist><array x=/><array>", Refusal::TooDeep},
        {"<plist\f><array\v>", std::nullopt},
        {"<plist\f><array\v><dict\t>", Refusal::TooDeep},
        {"<plist><array></string><array></string><array></string><array></string>",
         Refusal::TooDeep},
    };
    for (const auto& reading : readings) {
        EXPECT_EQ(judgeText(reading.text, {.maxDepth = 2}), reading.atDepthTwo) << reading.text;
    }
    EXPECT_EQ(judgeText("<plist><!-- never ends"), Refusal::MalformedMarkup);
    EXPECT_EQ(judgeText("<plist><array"), Refusal::MalformedMarkup);
}

}  // namespace
