// SPDX-License-Identifier: MIT
// The 44-byte location: scaled values, node names, packed-decimal
// coordinates and the WKT point.
#include <gtest/gtest.h>

#include <ostream>

#include <algorithm>
#include <array>
#include <memory>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "_util.h"

namespace {

using Location = std::array<uint8_t, jorvanel::LOCATION_LEN>;
using Root = std::array<uint8_t, jorvanel::LOCATION_ROOT_LEN>;

// The root bytes all differ (0xF0, 0xE9, 0xE2 and so on), so a byte moved or dropped shows in the
// comparison.
Root sample_root() {
    Root r;
    for (std::size_t i = 0; i < r.size(); ++i)
        r[i] = static_cast<uint8_t>(0xF0 - i * 7);
    return r;
}

struct Split {
    Root root{};
    char node[4][jorvanel::LOCATION_NODE_TEXT_LEN]{};
    // These start at -1, so a value the split never wrote stands out.
    int x = -1, y = -1, z = -1;
    uint8_t deviation = 0;
};

Split split(const Location& loc) {
    Split s;
    // Every output is passed, so each part is decoded.
    j_util_raw2location(s.root.data(), s.node[0], s.node[1], s.node[2], s.node[3], &s.x, &s.y, &s.z,
                        &s.deviation, loc.data());
    return s;
}

// ---- Scaled values ----------------------------------------------------------

struct ScaledCase {
    int given;
    int back;
};

// Rows print as what they test, not as raw bytes.
void PrintTo(const ScaledCase& c, std::ostream* os) {
    *os << c.given;
}

class ScaledValue : public testing::TestWithParam<ScaledCase> {};

TEST_P(ScaledValue, BuildAndSplit) {
    // Each value is stored in one byte and comes back rounded. Values to 63 come back exactly.
    // Larger ones fall to steps of ten, a hundred or a thousand (67 gives 70, 670 gives 700),
    // capped at 63000, and negatives give 0.
    const auto [given, back] = GetParam();
    const Root root = sample_root();
    Location loc{};
    // The same value in x, y and z lands in bytes 40, 41 and 42.
    j_util_location2raw(root.data(), "", "", "", "", given, given, given, 0, loc.data());
    EXPECT_EQ(loc[40], loc[41]);
    EXPECT_EQ(loc[41], loc[42]);
    const Split s = split(loc);
    EXPECT_EQ(s.x, back);
    EXPECT_EQ(s.y, back);
    EXPECT_EQ(s.z, back);
}

INSTANTIATE_TEST_SUITE_P(
    Values, ScaledValue,
    testing::Values(ScaledCase{0, 0}, ScaledCase{1, 1}, ScaledCase{63, 63}, ScaledCase{64, 63},
                    ScaledCase{66, 63}, ScaledCase{67, 70}, ScaledCase{74, 70}, ScaledCase{75, 80},
                    ScaledCase{634, 630}, ScaledCase{635, 630}, ScaledCase{639, 630},
                    ScaledCase{640, 630}, ScaledCase{669, 630}, ScaledCase{670, 700},
                    ScaledCase{699, 700}, ScaledCase{6349, 6300}, ScaledCase{6350, 6300},
                    ScaledCase{6399, 6300}, ScaledCase{6400, 6300}, ScaledCase{6700, 7000},
                    ScaledCase{63499, 63000}, ScaledCase{63500, 63000}, ScaledCase{100000, 63000},
                    // the code has no sign: negative values are stored as 0
                    ScaledCase{-1, 0}, ScaledCase{-70000, 0}));

TEST(ScaledValue, EveryCodeComesBackUnchanged) {
    for (int code = 0; code < 256; ++code) {
        Location loc{};
        loc[40] = static_cast<uint8_t>(code);
        const Split s = split(loc);
        Location again{};
        // Re-encodes the decoded x alone, with an empty root and names.
        j_util_location2raw(s.root.data(), "", "", "", "", s.x, 0, 0, 0, again.data());
        // 252 to 255 and their lower twins decode to the same value; the
        // value must come back, not necessarily the code.
        EXPECT_EQ(split(again).x, s.x) << code;
    }
}

// ---- Node names, root, deviation ---------------------------------------------

TEST(LocationNames, ComeBackLowerCaseAndPadded) {
    const Root root = sample_root();
    Location loc{};
    // The names exercise upper case and a name longer than nine characters.
    j_util_location2raw(root.data(), "abc", "ABC", "abcdefghij", "", 0, 0, 0, 0xA7, loc.data());
    const Split s = split(loc);
    EXPECT_STREQ(s.node[0], "abc      ");
    EXPECT_STREQ(s.node[1], "abc      ");
    EXPECT_STREQ(s.node[2], "abcdefghi");
    EXPECT_STREQ(s.node[3], "         ");
    EXPECT_EQ(s.root, root);
    EXPECT_EQ(s.deviation, 0xA7);
    // Bytes 34 to 39 hold the fourth, empty name: three of the all-space pairs that "" packs to in
    // the type-code tests.
    const std::vector<uint8_t> empty(loc.begin() + 34, loc.begin() + 40);
    EXPECT_EQ(empty, (std::vector<uint8_t>{0x4C, 0xEC, 0x4C, 0xEC, 0x4C, 0xEC}));
}

TEST(LocationNames, NameBuffersOfElevenBytesAreEnough) {
    // Heap buffers of exactly 11 bytes: a write past them is caught by the
    // address sanitizer.
    Location loc{};
    // With a null root given, the root part reads back as zeros here; loc itself started zeroed.
    j_util_location2raw(nullptr, "n1", "n2", "n3", "n4", 1, 2, 3, 4, loc.data());
    std::vector<std::unique_ptr<char[]>> names;
    for (int i = 0; i < 4; ++i)
        names.push_back(std::make_unique<char[]>(jorvanel::LOCATION_NODE_TEXT_LEN));
    int x, y, z;
    uint8_t dev;
    Root root;
    j_util_raw2location(root.data(), names[0].get(), names[1].get(), names[2].get(), names[3].get(),
                        &x, &y, &z, &dev, loc.data());
    EXPECT_STREQ(names[3].get(), "n4       ");
    // The make_unique buffers start zeroed, and the last byte must still be a terminator.
    EXPECT_EQ(names[3][10], '\0');
    EXPECT_EQ(root, Root{});
    EXPECT_EQ(x, 1);
    EXPECT_EQ(z, 3);
    EXPECT_EQ(dev, 4);
}

TEST(LocationNames, NullPartsAreLeftOut) {
    Location loc{};
    // Null names and a null root are skipped when building.
    j_util_location2raw(nullptr, nullptr, "b", nullptr, nullptr, 5, 0, 0, 9, loc.data());
    int x = 0;
    char node2[jorvanel::LOCATION_NODE_TEXT_LEN];
    // Null outputs are skipped when splitting; only x and the second name are asked for.
    j_util_raw2location(nullptr, nullptr, node2, nullptr, nullptr, &x, nullptr, nullptr, nullptr,
                        loc.data());
    EXPECT_EQ(x, 5);
    EXPECT_STREQ(node2, "b        ");
}

// ---- Packed-decimal coordinates ----------------------------------------------

struct BcdCase {
    std::array<uint8_t, 6> bytes;
    const char* text;
};
void PrintTo(const BcdCase& c, std::ostream* os) {
    *os << c.text;
}

class BcdText : public testing::TestWithParam<BcdCase> {};

TEST_P(BcdText, DecodesDigits) {
    const BcdCase& c = GetParam();
    Location loc{};
    // Bytes 4 to 9 hold one coordinate: twelve decimal digits, one per nibble.
    std::copy(c.bytes.begin(), c.bytes.end(), loc.begin() + 4);
    char text[jorvanel::BCD_TEXT_LEN];
    // The arguments 4 and 9 are the first and last bytes read. The result is the text's length
    // without its terminator.
    EXPECT_EQ(jorvanel::_bcd_decode_location(text, 4, 9, loc), std::strlen(c.text));
    EXPECT_STREQ(text, c.text);
}

// The digits are three before the point, with leading zeros dropped, and nine after. 00 12 34 56
// 78 90 gives digits 001234567890, so "1.234567890". In the modulo row, A is read as 0, F as 5 and
// B as 1, giving "5.199999999".
INSTANTIATE_TEST_SUITE_P(
    Coordinates, BcdText,
    testing::Values(BcdCase{{0x00, 0x12, 0x34, 0x56, 0x78, 0x90}, "1.234567890"},
                    BcdCase{{0x01, 0x23, 0x45, 0x00, 0x00, 0x00}, "12.345000000"},
                    BcdCase{{0x12, 0x34, 0x50, 0x00, 0x00, 0x00}, "123.450000000"},
                    BcdCase{{0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, "0.000000000"},
                    // nibbles above 9 are read modulo 10
                    BcdCase{{0x0A, 0xFB, 0x99, 0x99, 0x99, 0x99}, "5.199999999"},
                    BcdCase{{0x99, 0x99, 0x99, 0x99, 0x99, 0x99}, "999.999999999"}));

TEST(BcdText, StaysWithinShortBuffer) {
    Location loc{};
    const uint8_t bytes[] = {0x12, 0x34, 0x50, 0x00, 0x00, 0x00};
    std::copy(std::begin(bytes), std::end(bytes), loc.begin() + 4);
    char text[6];
    std::memset(text, 'X', sizeof text);
    // A five-byte span holds only "123." and its terminator, so 4 is returned and the sixth byte
    // keeps its 'X'.
    EXPECT_EQ(jorvanel::_bcd_decode_location(std::span<char>(text, 5), 4, 9, loc), 4u);
    EXPECT_STREQ(text, "123.");
    EXPECT_EQ(text[5], 'X');
}

TEST(BcdText, ReadsNothingPastTheLocation) {
    Location loc{};
    loc[42] = 0x12;
    loc[43] = 0x34;
    char text[jorvanel::BCD_TEXT_LEN];
    // The range runs past byte 43, so only 0x12 and 0x34 are read: "123" before the point and "4"
    // after it.
    EXPECT_EQ(jorvanel::_bcd_decode_location(text, 42, 47, loc), 5u);
    EXPECT_STREQ(text, "123.4");
}

// ---- WKT ----------------------------------------------------------------------

TEST(LocationWkt, GpsRootGivesItsPoint) {
    Location loc{};
    // It opens with the pair that unpacks to "gps", then 00 02. The coordinates at bytes 4 to 9
    // and 10 to 15 become the point's first and second numbers.
    const uint8_t root[] = {0xCC, 0x9C, 0x00, 0x02, 0x00, 0x12, 0x34, 0x56,
                            0x78, 0x90, 0x01, 0x23, 0x45, 0x00, 0x00, 0x00};
    std::copy(std::begin(root), std::end(root), loc.begin());
    char wkt[jorvanel::WKT_MIN_LEN];
    // On success, the output buffer itself is returned.
    EXPECT_EQ(j_util_location2WKT(loc.data(), wkt, sizeof wkt), wkt);
    EXPECT_STREQ(wkt, "POINT(1.234567890 12.345000000)");
}

TEST(LocationWkt, OtherRootsGiveTheDefaultPoint) {
    Location loc{};
    loc[0] = 0xCC;
    loc[1] = 0x9C;
    loc[2] = 0x00;
    // With 00 03 in place of 00 02, the default point is given.
    loc[3] = 0x03;
    char wkt[jorvanel::WKT_MIN_LEN];
    EXPECT_STREQ(j_util_location2WKT(loc.data(), wkt, sizeof wkt), JORVANEL_DEFAULT_WKT);
    EXPECT_STREQ(JORVANEL_DEFAULT_WKT, "POINT(0.000000000 0.000000000)");
}

TEST(LocationWkt, RefusesShortBufferAndNulls) {
    Location loc{};
    char wkt[jorvanel::WKT_MIN_LEN];
    struct Row {
        const uint8_t* loc;
        char* wkt;
        std::size_t n;
    };
    // Refused with EINVAL: a 254-byte buffer (taken as below WKT_MIN_LEN, since sizeof wkt
    // passes), a null location and a null output.
    for (const Row& r : {Row{loc.data(), wkt, 254}, Row{nullptr, wkt, sizeof wkt},
                         Row{loc.data(), nullptr, sizeof wkt}}) {
        errno = 0;
        EXPECT_EQ(j_util_location2WKT(r.loc, r.wkt, r.n), nullptr);
        EXPECT_EQ(errno, EINVAL);
    }
}

} // namespace
