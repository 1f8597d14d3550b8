// SPDX-License-Identifier: MIT
// Dotted decimal text and packed type codes.
#include <gtest/gtest.h>

#include <ostream>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "_util.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t UNTOUCHED = 0xEE;
// Every row's maxlen is at most this room, so any byte written past what a row expects still lands
// inside the vector, where the check below catches it.
constexpr std::size_t DEST_ROOM = 64;

// One row per call: the text, the room given, the expected return, the bytes expected at the start
// of dest and the expected errno.
struct DotCase {
    const char* text;
    int maxlen;
    int result;
    Bytes stored; // bytes expected at the start of dest
    int error;    // errno when result is -1
};

// Rows print as what they test, not as raw bytes.
void PrintTo(const DotCase& c, std::ostream* os) {
    *os << '"' << c.text << "\" maxlen " << c.maxlen;
}

// Rows are named by index because the texts hold dots and other characters that cannot appear in a
// test name.
std::string dot_name(const testing::TestParamInfo<DotCase>& info) {
    return "row" + std::to_string(info.index);
}

class DecodeDot : public testing::TestWithParam<DotCase> {};

TEST_P(DecodeDot, StoresValuesAndCounts) {
    const DotCase& c = GetParam();
    Bytes dest(DEST_ROOM, UNTOUCHED);
    // Cleared first, so an errno left over from earlier cannot make a failing row pass.
    errno = 0;
    // The rows show how the result counts fields: it is the number of fields, but a text with more
    // fields than maxlen returns maxlen + 1. For example, ten fields with maxlen 8 return 9, and
    // "1.2" with maxlen 0 returns 1.
    EXPECT_EQ(j_util_decode_dot(dest.data(), c.text, c.maxlen), c.result);
    // errno is checked only on failure; what the decoder leaves in errno on success is not
    // asserted.
    if (c.result < 0) {
        EXPECT_EQ(errno, c.error);
    }
    for (std::size_t i = 0; i < c.stored.size(); ++i)
        EXPECT_EQ(dest[i], c.stored[i]) << "byte " << i;
    // Nothing is written past the values stored nor past maxlen.
    for (std::size_t i = c.stored.size(); i < dest.size(); ++i)
        EXPECT_EQ(dest[i], UNTOUCHED) << "byte " << i;
}

// On failure, the fields before the bad one are already stored ("1.2.a.4" leaves 1, 2). An empty
// field stores 0, so "" gives one zero and "1.2." ends with a zero. Leading zeros are accepted,
// but spaces, signs and values above 255 are not.
INSTANTIATE_TEST_SUITE_P(
    Texts, DecodeDot,
    testing::Values(DotCase{"1.2.3.4.5.6.7.8", 8, 8, {1, 2, 3, 4, 5, 6, 7, 8}, 0},
                    DotCase{"1.2.3.4.5.6", 8, 6, {1, 2, 3, 4, 5, 6}, 0},
                    DotCase{"1.2.3.4.5.6.7.8.9.10", 8, 9, {1, 2, 3, 4, 5, 6, 7, 8}, 0},
                    DotCase{"1.2.3.4.5.6.7.300", 8, -1, {1, 2, 3, 4, 5, 6, 7}, EILSEQ},
                    DotCase{"1.2.a.4", 8, -1, {1, 2}, EILSEQ}, DotCase{"", 8, 1, {0}, 0},
                    DotCase{"1..2", 8, 3, {1, 0, 2}, 0}, DotCase{"1.2.", 8, 3, {1, 2, 0}, 0},
                    DotCase{"007", 8, 1, {7}, 0}, DotCase{"255.0", 8, 2, {255, 0}, 0},
                    DotCase{"256", 8, -1, {}, EILSEQ}, DotCase{" 1", 8, -1, {}, EILSEQ},
                    DotCase{"-1", 8, -1, {}, EILSEQ}, DotCase{"1 .2", 8, -1, {}, EILSEQ},
                    // a long run of digits fails at once, without overflowing
                    DotCase{"99999999999999999999", 8, -1, {}, EILSEQ},
                    DotCase{"10.20.30.40", 4, 4, {10, 20, 30, 40}, 0},
                    DotCase{"1.2.3.4.5", 4, 5, {1, 2, 3, 4}, 0}, DotCase{"1.2", 0, 1, {}, 0}),
    dot_name);

// Builds count fields 0, 5, 10 and so on. For 45 fields the largest is 44 * 5 = 220, so every
// field fits in a byte.
std::string dotted(int count) {
    std::string s;
    for (int i = 0; i < count; ++i)
        s += (i ? "." : "") + std::to_string(i * 5);
    return s;
}

TEST(DecodeDot, LocationLengthTexts) {
    constexpr int LOC = 44;
    // The three counts are one field short of the room, exactly the room, and one field over it.
    for (int count : {LOC - 1, LOC, LOC + 1}) {
        Bytes dest(DEST_ROOM, UNTOUCHED);
        // With 45 fields the result is 45 (maxlen + 1), matching the ten-field row above.
        EXPECT_EQ(j_util_decode_dot(dest.data(), dotted(count).c_str(), LOC), count);
        for (int i = 0; i < LOC; ++i)
            EXPECT_EQ(dest[i], i < count ? i * 5 : UNTOUCHED);
        // The byte just past the room must stay untouched even when the text has more fields.
        EXPECT_EQ(dest[LOC], UNTOUCHED);
    }
}

TEST(DecodeDot, NullTextIsInvalid) {
    uint8_t dest[8];
    errno = 0;
    // A null text fails with EINVAL, while malformed text fails with EILSEQ.
    EXPECT_EQ(j_util_decode_dot(dest, nullptr, 8), -1);
    EXPECT_EQ(errno, EINVAL);
}

// ---- Type codes -------------------------------------------------------------

struct AclCase {
    // This is a std::string so rows can hold high bytes, and its size gives the exact heap copy
    // below.
    std::string text; // may hold any bytes
    uint8_t hi, lo;
    const char* out; // text that the bytes unpack to
};
// This prints the expected output and the input's size, because the input may not be printable.
void PrintTo(const AclCase& c, std::ostream* os) {
    *os << "\"" << c.out << "\" from " << c.text.size() << " bytes";
}

class TypeCode : public testing::TestWithParam<AclCase> {};

TEST_P(TypeCode, PacksAndUnpacks) {
    const AclCase& c = GetParam();
    // Exactly the text and its terminator on the heap: reading further would
    // be caught by the address sanitizer.
    auto text = std::make_unique<char[]>(c.text.size() + 1);
    // Copies the terminator too, so the buffer ends exactly at it.
    std::memcpy(text.get(), c.text.c_str(), c.text.size() + 1);
    uint8_t raw[2] = {0, 0};
    // Both calls return the output pointer they were given.
    EXPECT_EQ(j_util_str2acl(text.get(), raw), raw);
    EXPECT_EQ(raw[0], c.hi);
    EXPECT_EQ(raw[1], c.lo);
    // Three characters plus a terminator.
    char out[4];
    EXPECT_EQ(j_util_acl2str(raw, out), out);
    EXPECT_STREQ(out, c.out);
}

// Packing ignores case and unpacks to lower case. A short text is completed with spaces, and
// anything past the third character is ignored. ':' and ';' come back as '-' and '/'. '.', '<',
// '[' and high bytes come back as spaces, so "" and "\x80\xff[" pack alike.
INSTANTIATE_TEST_SUITE_P(
    Texts, TypeCode,
    testing::Values(AclCase{"CAC", 0x66, 0x40, "cac"}, AclCase{"cac", 0x66, 0x40, "cac"},
                    AclCase{"Cac", 0x66, 0x40, "cac"}, AclCase{"CAD", 0x6C, 0x80, "cad"},
                    AclCase{"ACM", 0xA5, 0x0E, "acm"}, AclCase{"gps", 0xCC, 0x9C, "gps"},
                    AclCase{"abc", 0x66, 0x66, "abc"}, AclCase{"ccc", 0x66, 0x90, "ccc"},
                    AclCase{"000", 0x00, 0x00, "000"}, AclCase{"zzz", 0xF9, 0xFF, "zzz"},
                    AclCase{"", 0x4C, 0xEC, "   "}, AclCase{"ab", 0x4D, 0x66, "ab "},
                    AclCase{"ab ", 0x4D, 0x66, "ab "}, AclCase{"ab<", 0x4D, 0x66, "ab "},
                    AclCase{"a.b", 0x5F, 0xAE, "a b"}, AclCase{"a b", 0x5F, 0xAE, "a b"},
                    AclCase{"abcdef", 0x66, 0x66, "abc"}, AclCase{":;@", 0x53, 0x02, "-/@"},
                    AclCase{"-/@", 0x53, 0x02, "-/@"}, AclCase{"\x80\xff[", 0x4C, 0xEC, "   "},
                    AclCase{"a", 0x4C, 0xEE, "a  "}));

// A pair above the range covered below still unpacks to letters, but it does not pack back to the
// same pair.
TEST(TypeCode, HighPairsUnpackWithThirdValueForty) {
    const uint8_t raw[2] = {0xFF, 0xFF};
    char out[4];
    EXPECT_STREQ(j_util_acl2str(raw, out), "byx");
}

TEST(TypeCode, EveryPairBelowFA00ComesBack) {
    // 0xFA00 is 64000, which is 40 cubed: the number of three-character texts over the
    // 40-character alphabet of the next test.
    for (unsigned v = 0; v < 0xFA00; ++v) {
        const uint8_t raw[2] = {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
        char text[4];
        uint8_t back[2];
        j_util_str2acl(j_util_acl2str(raw, text), back);
        // ASSERT stops at the first failing pair instead of reporting thousands.
        ASSERT_EQ(back[0], raw[0]) << v;
        ASSERT_EQ(back[1], raw[1]) << v;
    }
}

TEST(TypeCode, EveryLowerCaseTextComesBack) {
    // This alphabet has 40 characters, so the loops cover 64000 texts.
    const std::string alphabet = "0123456789-/ @abcdefghijklmnopqrstuvwxyz";
    for (char a : alphabet)
        for (char b : alphabet)
            for (char c : alphabet) {
                const char text[4] = {a, b, c, '\0'};
                uint8_t raw[2];
                char back[4];
                j_util_acl2str(j_util_str2acl(text, raw), back);
                ASSERT_STREQ(back, text);
            }
}

TEST(TypeCode, NullOutputsUseTheUnitBuffers) {
    const uint8_t cac[2] = {0x66, 0x40};
    const uint8_t cad[2] = {0x6C, 0x80};
    // With no output buffer, both calls return the same shared buffer. The second call overwrites
    // it, so the first pointer now reads "cad" and a caller must copy the text before calling
    // again.
    char* first = j_util_acl2str(cac, nullptr);
    char* second = j_util_acl2str(cad, nullptr);
    EXPECT_EQ(first, second);
    EXPECT_EQ(first, jorvanel::_acl_str);
    EXPECT_STREQ(second, "cad");

    // Packing with no output likewise returns a shared buffer of its own.
    uint8_t* raw = j_util_str2acl("ACM", nullptr);
    EXPECT_EQ(raw, jorvanel::_acl_raw);
    EXPECT_EQ(raw[0], 0xA5);
    EXPECT_EQ(raw[1], 0x0E);
}

// ---- Longer texts -----------------------------------------------------------

TEST(PackLong, NineCharactersMakeSixBytesAndBack) {
    uint8_t raw[6];
    // Each group of three characters packs into two bytes: 9 characters give 6 bytes.
    EXPECT_EQ(j_util_3to2(raw, "gateway-1", 9), 6);
    char text[10];
    // Filled with 'X' so the check below shows that unpacking writes a terminator after the ninth
    // character.
    std::memset(text, 'X', sizeof text);
    EXPECT_EQ(j_util_2to3(text, raw, 6), 9);
    EXPECT_STREQ(text, "gateway-1");
}

TEST(PackLong, ShortTextIsCompletedWithSpaces) {
    // Only "ab" and its terminator exist; later groups must not be read.
    auto text = std::make_unique<char[]>(3);
    std::memcpy(text.get(), "ab", 3);
    uint8_t raw[6];
    EXPECT_EQ(j_util_3to2(raw, text.get(), 9), 6);
    // The first pair matches the "ab" row, and each later pair is the all-space pair that "" packs
    // to.
    const Bytes expected = {0x4D, 0x66, 0x4C, 0xEC, 0x4C, 0xEC};
    EXPECT_EQ(Bytes(raw, raw + 6), expected);
}

TEST(PackLong, LengthNotAMultipleOfThreeReadsNoFurther) {
    // Four characters without a terminator: the last group has one.
    auto text = std::make_unique<char[]>(4);
    std::memcpy(text.get(), "abcd", 4);
    uint8_t raw[4];
    // Four characters make two groups, and the second holds 'd' and two spaces, so four bytes come
    // out.
    EXPECT_EQ(j_util_3to2(raw, text.get(), 4), 4);
    char back[7];
    // Two pairs unpack to six characters.
    EXPECT_EQ(j_util_2to3(back, raw, 4), 6);
    EXPECT_STREQ(back, "abcd  ");
}

TEST(PackLong, OddByteCountReadsNoFurther) {
    auto raw = std::make_unique<uint8_t[]>(3);
    raw[0] = 0x66;
    raw[1] = 0x40;
    raw[2] = 0x00; // the pair's missing second byte counts as 0
    char text[7];
    EXPECT_EQ(j_util_2to3(text, raw.get(), 3), 6);
    // The second pair is 0x00 0x00, which unpacks to "000" as in the "000" row.
    EXPECT_STREQ(text, "cac000");
}

TEST(PackLong, PacketPrinterPair) {
    // The same pair opens the location root in the WKT test.
    const uint8_t raw[2] = {0xCC, 0x9C};
    char text[4];
    EXPECT_EQ(j_util_2to3(text, raw, 2), 3);
    EXPECT_STREQ(text, "gps");
}

} // namespace
