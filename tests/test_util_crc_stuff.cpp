// SPDX-License-Identifier: MIT
// CRC-16/XMODEM and byte stuffing.
#include <gtest/gtest.h>

#include <ostream>

#include <cerrno>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "_util.h"
#include "support/wire.h"

namespace {

using namespace jorvanel;
using Bytes = std::vector<uint8_t>;

// Independent reference: the textbook bit-by-bit CRC-16/XMODEM of the
// tests' wire helpers.
uint16_t crc_bitwise(const uint8_t* data, std::size_t len) {
    // Forwards to the helper, whose input is a span.
    return wire_test::crc16_xmodem(std::span<const uint8_t>(data, len));
}

Bytes random_bytes(std::mt19937& rng, std::size_t len) {
    // Mostly the stuffing's special values, so that escapes are frequent.
    std::uniform_int_distribution<int> pick(0, 7);
    std::uniform_int_distribution<int> any(0, 255);
    Bytes b(len);
    for (auto& x : b) {
        switch (pick(rng)) {
        case 0:
            x = 0x00;
            break;
        case 1:
            x = 0xC0;
            break;
        case 2:
            x = 0xDB;
            break;
        default:
            x = static_cast<uint8_t>(any(rng));
        }
    }
    return b;
}

// ---- CRC ----------------------------------------------------------------------

TEST(Crc16, WorkedExample) {
    const uint8_t abc[] = {'a', 'b', 'c'};
    uint8_t h = 0, l = 0;
    // The CRC register starts from h and l, which must be zeroed for a fresh CRC; 1 means success.
    EXPECT_EQ(j_util_crc16(abc, 3, &h, &l), 1);
    EXPECT_EQ(h, 0x9D);
    EXPECT_EQ(l, 0xD6);

    // The CRC follows the data, high byte first; changing one bit of it makes the check return 0.
    const uint8_t intact[] = {0x61, 0x62, 0x63, 0x9D, 0xD6};
    const uint8_t damaged[] = {0x61, 0x62, 0x63, 0x9D, 0xD7};
    EXPECT_EQ(j_util_crc16_check(intact, 5), 1);
    EXPECT_EQ(j_util_crc16_check(damaged, 5), 0);
}

// Every form of the CRC gives the byte-wise form's register (six shifts and
// XORs a byte, the form the others are measured against) on every length up
// to 4 096, from any starting register; the bit-by-bit reference checks the
// byte-wise form itself.
class Crc16Form : public ::testing::TestWithParam<crc16_form> {};

TEST_P(Crc16Form, MatchesTheByteWiseFormOnEveryLength) {
    std::mt19937 rng(1234);
    std::uniform_int_distribution<int> any(0, 255);
    Bytes data(4096);
    for (auto& x : data)
        x = static_cast<uint8_t>(any(rng));
    for (std::size_t len = 0; len <= data.size(); ++len) {
        const std::span<const uint8_t> part(data.data(), len);
        // Each length starts from a different register: len 1 gives 0x9E37, and len 2 gives
        // 0x13C6E, cut to 0x3C6E.
        const auto start = static_cast<uint16_t>(len * 0x9E37u);
        // Lengths run from 0 to 4096 inclusive, so the empty span is checked too.
        ASSERT_EQ(_crc16_update(start, part, GetParam()), _crc16_bytewise(start, part)) << len;
    }
    // Only here is the byte-wise form tied to the bit-by-bit reference, from a zero register over
    // all 4096 bytes.
    EXPECT_EQ(_crc16_bytewise(0, data), crc_bitwise(data.data(), data.size()));
}

TEST_P(Crc16Form, ContinuesOverSplitInputs) {
    std::mt19937 rng(99);
    const Bytes data = random_bytes(rng, 1000);
    const uint16_t whole = _crc16_bytewise(0, data);
    // The cuts sit on and around 8, 16, 32 and 64 bytes, so the second part starts at every kind
    // of offset inside a block.
    for (std::size_t cut :
         {1u, 7u, 8u, 15u, 16u, 17u, 31u, 32u, 33u, 47u, 63u, 64u, 65u, 97u, 500u, 999u}) {
        const std::span<const uint8_t> all(data);
        const uint16_t first = _crc16_update(0, all.first(cut), GetParam());
        // Resuming from the first part's register must give the CRC of the whole.
        EXPECT_EQ(_crc16_update(first, all.subspan(cut), GetParam()), whole) << cut;
    }
}

// Lengths on either side of one block (16 bytes) and of two (the folding's
// step), where the first block is padded by 0, 1 or 15 bytes (with 15 the
// register's two bytes would straddle two blocks), a frame's length with and
// without its CRC, and the largest frame; from every single-bit register and
// a spread of others.
TEST_P(Crc16Form, MatchesTheByteWiseFormFromEveryKindOfRegister) {
    std::mt19937 rng(7);
    const Bytes data = random_bytes(rng, 257);
    std::vector<uint16_t> registers = {0x0000, 0xFFFF};
    for (int bit = 0; bit < 16; ++bit)
        registers.push_back(static_cast<uint16_t>(1u << bit));
    // Adds 17 more registers, from 0x0101 in steps of 0x0fed, for 35 registers in all.
    for (uint32_t r = 0x0101; r < 0x10000; r += 0x0fed)
        registers.push_back(static_cast<uint16_t>(r));
    for (std::size_t len : {15u, 16u, 17u, 18u, 31u, 32u, 33u, 47u, 48u, 49u, 63u, 64u, 65u, 97u,
                            99u, 255u, 256u, 257u}) {
        const std::span<const uint8_t> part(data.data(), len);
        for (const uint16_t start : registers)
            ASSERT_EQ(_crc16_update(start, part, GetParam()), _crc16_bytewise(start, part))
                << len << " from " << start;
    }
}

TEST_P(Crc16Form, GivesTheCheckValue) {
    const std::string_view check = "123456789";
    const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(check.data()),
                                         check.size());
    // 0x31C3 is the published check value of CRC-16/XMODEM for "123456789".
    EXPECT_EQ(_crc16_update(0, bytes, GetParam()), 0x31C3);
}

INSTANTIATE_TEST_SUITE_P(Forms, Crc16Form,
                         ::testing::Values(crc16_form::fastest, crc16_form::folded_sse,
                                           crc16_form::words, crc16_form::bytewise),
                         [](const auto& info) {
                             switch (info.param) {
                             case crc16_form::fastest:
                                 return std::string("Fastest");
                             case crc16_form::folded_sse:
                                 return std::string("FoldedWithoutAvx");
                             case crc16_form::words:
                                 return std::string("EightBytesAStep");
                             default:
                                 return std::string("ByteWise");
                             }
                         });

TEST(Crc16, InterfaceMatchesBitwiseReferenceOnRandomData) {
    std::mt19937 rng(1234);
    // Lengths 1, 8, 15 and so on up to 295.
    for (std::size_t len = 1; len < 300; len += 7) {
        const Bytes data = random_bytes(rng, len);
        uint8_t h = 0, l = 0;
        ASSERT_EQ(j_util_crc16(data.data(), data.size(), &h, &l), 1);
        const uint16_t ref = crc_bitwise(data.data(), data.size());
        ASSERT_EQ(h, ref >> 8) << len;
        ASSERT_EQ(l, ref & 0xff) << len;
    }
}

TEST(Crc16, ContinuesFromTheBytesPassedIn) {
    std::mt19937 rng(99);
    const Bytes data = random_bytes(rng, 120);
    uint8_t whole_h = 0, whole_l = 0;
    j_util_crc16(data.data(), data.size(), &whole_h, &whole_l);
    for (std::size_t cut : {1u, 54u, 119u}) {
        uint8_t h = 0, l = 0;
        j_util_crc16(data.data(), cut, &h, &l);
        // Passing the first call's h and l continues the CRC, so the two calls match a single one.
        j_util_crc16(data.data() + cut, data.size() - cut, &h, &l);
        EXPECT_EQ(h, whole_h) << cut;
        EXPECT_EQ(l, whole_l) << cut;
    }
}

TEST(Crc16, NothingToCoverFails) {
    const uint8_t data[] = {1, 2, 3};
    uint8_t h = 0x12, l = 0x34;
    // A zero length and a null buffer both fail with EACCES and leave h and l as they were.
    for (const auto& [buf, len] : {std::pair<const uint8_t*, std::size_t>{data, 0}, {nullptr, 3}}) {
        errno = 0;
        EXPECT_EQ(j_util_crc16(buf, len, &h, &l), -1);
        EXPECT_EQ(errno, EACCES);
        EXPECT_EQ(h, 0x12);
        EXPECT_EQ(l, 0x34);
    }
    errno = 0;
    // The check function reports the same empty or null input with EILSEQ instead.
    EXPECT_EQ(j_util_crc16_check(data, 0), -1);
    EXPECT_EQ(errno, EILSEQ);
    errno = 0;
    EXPECT_EQ(j_util_crc16_check(nullptr, 3), -1);
    EXPECT_EQ(errno, EILSEQ);
}

TEST(Crc16Append, ProtectsFrameSoThatCheckPasses) {
    std::mt19937 rng(7);
    for (std::size_t len = 3; len < 130; len += 11) {
        Bytes frame = random_bytes(rng, len);
        // The last two bytes are the CRC's places; the CRC covers the first len - 2 bytes.
        ASSERT_EQ(j_util_crc16_append(frame.data(), frame.size()), 1);
        const uint16_t ref = crc_bitwise(frame.data(), len - 2);
        EXPECT_EQ(frame[len - 2], ref >> 8);
        EXPECT_EQ(frame[len - 1], ref & 0xff);
        EXPECT_EQ(j_util_crc16_check(frame.data(), frame.size()), 1);
        // Flipping one bit in the middle must make the check fail.
        frame[len / 2] ^= 0x10;
        EXPECT_EQ(j_util_crc16_check(frame.data(), frame.size()), 0);
    }
}

TEST(Crc16Append, TooShortFails) {
    uint8_t two[2] = {0xAA, 0xBB};
    errno = 0;
    // Two bytes leave no data to protect. The call fails, but it still zeroes both CRC places.
    EXPECT_EQ(j_util_crc16_append(two, 2), -1);
    EXPECT_EQ(errno, EILSEQ);
    EXPECT_EQ(two[0], 0); // the two CRC places are cleared
    EXPECT_EQ(two[1], 0);

    uint8_t one[1] = {0xAA};
    errno = 0;
    // With a single byte there are not even two CRC places, and that byte is left alone.
    EXPECT_EQ(j_util_crc16_append(one, 1), -1);
    EXPECT_EQ(errno, EILSEQ);
    EXPECT_EQ(one[0], 0xAA);
}

// ---- Stuffing -------------------------------------------------------------------

constexpr uint8_t GUARD = 0xEE;

// data is packed into a frame in room bytes; frame is the expected prefix of dest, and result is
// the returned length.
struct EscapeCase {
    Bytes data;
    std::size_t room;
    Bytes frame; // the bytes written, all within room
    std::size_t result;
};

// Rows print as what they test, not as raw bytes.
void PrintTo(const EscapeCase& c, std::ostream* os) {
    *os << c.data.size() << " bytes, room " << c.room;
}

class Escape : public testing::TestWithParam<EscapeCase> {};

TEST_P(Escape, BuildsFrameWithinRoom) {
    const EscapeCase& c = GetParam();
    // Eight guard bytes follow the room, and every byte from room onward must keep its guard
    // value.
    Bytes dest(c.room + 8, GUARD);
    EXPECT_EQ(j_util_escape(dest.data(), c.data.data(), c.data.size(), c.room), c.result);
    EXPECT_EQ(Bytes(dest.begin(), dest.begin() + c.frame.size()), c.frame);
    for (std::size_t i = c.room; i < dest.size(); ++i)
        EXPECT_EQ(dest[i], GUARD) << "written past the room at " << i;
}

// A frame is 0x00, the body, then 0xC0. Inside the body, 0xDB, 0x00 and 0xC0 become 0xDB followed
// by 0xDC, 0x01 or 0xC1. In the {'a', 0xDB, 'b'} row, the full frame 00 61 DB DC 62 C0 needs 6
// bytes, so the return is 6.
INSTANTIATE_TEST_SUITE_P(
    Frames, Escape,
    testing::Values(EscapeCase{{'a', 'b', 'c'}, 10, {0x00, 0x61, 0x62, 0x63, 0xC0}, 5},
                    EscapeCase{{0xDB}, 10, {0x00, 0xDB, 0xDC, 0xC0}, 4},
                    EscapeCase{{0x00}, 10, {0x00, 0xDB, 0x01, 0xC0}, 4},
                    EscapeCase{{0xC0}, 10, {0x00, 0xDB, 0xC1, 0xC0}, 4},
                    EscapeCase{{}, 2, {0x00, 0xC0}, 2},
                    EscapeCase{{'a', 'b', 'c'}, 5, {0x00, 0x61, 0x62, 0x63, 0xC0}, 5},
                    // room too short: the frame is closed in the last place;
                    // an escape pair that fills the room reports the length
                    // the whole frame needs, an ordinary byte reports maxlen
                    EscapeCase{{0xC0}, 3, {0x00, 0xDB, 0xC0}, 4},
                    EscapeCase{{'a', 'b', 'c'}, 4, {0x00, 0x61, 0x62, 0xC0}, 4},
                    EscapeCase{{'a', 0xDB, 'b'}, 4, {0x00, 0x61, 0xDB, 0xC0}, 6},
                    EscapeCase{{'a', 'b', 0x00, 'c'}, 3, {0x00, 0x61, 0xC0}, 3}));

// The result is signed because a bad escape returns -1.
struct UnescapeCase {
    Bytes stream;
    std::size_t room;
    ssize_t result;
    Bytes data; // bytes written to dest
};
void PrintTo(const UnescapeCase& c, std::ostream* os) {
    *os << c.stream.size() << " bytes, room " << c.room;
}

class Unescape : public testing::TestWithParam<UnescapeCase> {};

TEST_P(Unescape, DecodesFirstFrame) {
    const UnescapeCase& c = GetParam();
    // The stream on the heap at its exact size: no read past len goes unseen
    // under the address sanitizer.
    auto src = std::make_unique<uint8_t[]>(c.stream.size());
    std::copy(c.stream.begin(), c.stream.end(), src.get());
    Bytes dest(c.room + 8, GUARD);
    errno = 0;
    EXPECT_EQ(j_util_unescape(dest.data(), src.get(), c.stream.size(), c.room), c.result);
    if (c.result < 0) {
        EXPECT_EQ(errno, EILSEQ);
    }
    EXPECT_EQ(Bytes(dest.begin(), dest.begin() + c.data.size()), c.data);
    // Bytes below the room may be written beyond the expected data; only bytes past both must keep
    // their guard.
    for (std::size_t i = std::max(c.data.size(), c.room); i < dest.size(); ++i)
        EXPECT_EQ(dest[i], GUARD) << "written past the room at " << i;
}

// Decoding starts at the first 0x00. A 0xDB followed by a byte other than 0xDC, 0x01 or 0xC1
// fails, but what was decoded before it stays in dest. A raw 0x00 inside the body is kept as data.
// No start byte, or an empty stream, yields 0.
INSTANTIATE_TEST_SUITE_P(
    Streams, Unescape,
    testing::Values(
        UnescapeCase{{0x00, 0x61, 0x62, 0x63, 0xC0}, 10, 3, {0x61, 0x62, 0x63}},
        UnescapeCase{{0x00, 0xDB, 0xDC, 0xC0}, 10, 1, {0xDB}},
        UnescapeCase{{0x00, 0xDB, 0x01, 0xC0}, 10, 1, {0x00}},
        UnescapeCase{{0x00, 0xDB, 0xC1, 0xC0}, 10, 1, {0xC0}},
        // noise before the start byte is ignored
        UnescapeCase{{0x41, 0xC0, 0xDB, 0x00, 0x61, 0xC0}, 10, 1, {0x61}},
        UnescapeCase{{0x00, 0xDB, 0x41, 0xC0}, 10, -1, {}},
        UnescapeCase{{0x00, 0x61, 0xDB, 0x42, 0xC0}, 10, -1, {0x61}},
        // an escape right before the end byte is ignored
        UnescapeCase{{0x00, 0x61, 0xDB, 0xC0}, 10, 1, {0x61}},
        UnescapeCase{{0x00, 0xDB, 0xDB, 0xDC, 0xC0}, 10, 1, {0xDB}},
        UnescapeCase{{0x00, 0x00, 0xC0}, 10, 1, {0x00}},
        UnescapeCase{{0x61, 0x62, 0xC0}, 10, 0, {}}, UnescapeCase{{}, 10, 0, {}},
        // the stream ends before the end byte
        UnescapeCase{{0x00, 0x61, 0x62}, 10, 2, {0x61, 0x62}},
        UnescapeCase{{0x00, 0x61, 0xDB}, 10, 1, {0x61}},
        // room too small: the result is the room the frame needs
        UnescapeCase{{0x00, 0x61, 0x62, 0x63, 0x64, 0x65, 0xC0}, 3, 5, {0x61, 0x62, 0x63}},
        UnescapeCase{{0x00, 0x61, 0x62, 0x63, 0xDB, 0xDC, 0xC0}, 3, 4, {0x61, 0x62, 0x63}},
        UnescapeCase{{0x00, 0x61, 0x62, 0x63, 0x64}, 2, 4, {0x61, 0x62}},
        UnescapeCase{{0x00, 0x61, 0xC0}, 0, 1, {}}));

TEST(Stuffing, RoundTripOfRandomData) {
    std::mt19937 rng(2024);
    for (std::size_t len = 0; len < 400; len += 13) {
        const Bytes data = random_bytes(rng, len);
        // Escaping every byte doubles it, and the start and end bytes add two, so this room always
        // fits.
        const std::size_t room = 2 * len + 2;
        auto frame = std::make_unique<uint8_t[]>(room);
        const std::size_t flen = j_util_escape(frame.get(), data.data(), len, room);
        ASSERT_LE(flen, room);
        EXPECT_EQ(frame[0], 0x00);
        // Only the first and last bytes of a frame are 0x00 and 0xC0; the loop below proves no
        // body byte is either.
        EXPECT_EQ(frame[flen - 1], 0xC0);
        for (std::size_t i = 1; i + 1 < flen; ++i)
            ASSERT_TRUE(frame[i] != 0x00 && frame[i] != 0xC0) << "special byte in body";

        // Exactly len bytes of room, exactly flen bytes of stream.
        auto back = std::make_unique<uint8_t[]>(len + 1);
        // The unpacked data must fit in exactly len bytes of room and the frame's exact length.
        ASSERT_EQ(j_util_unescape(back.get(), frame.get(), flen, len), static_cast<ssize_t>(len));
        EXPECT_EQ(Bytes(back.get(), back.get() + len), data);
    }
}

TEST(Stuffing, ArbitraryStreamsStayWithinBounds) {
    std::mt19937 rng(77);
    std::uniform_int_distribution<std::size_t> size(0, 40);
    for (int round = 0; round < 2000; ++round) {
        const Bytes stream = random_bytes(rng, size(rng));
        const std::size_t room = size(rng);
        auto src = std::make_unique<uint8_t[]>(stream.size() + 1);
        std::copy(stream.begin(), stream.end(), src.get());
        auto dest = std::make_unique<uint8_t[]>(room + 1);
        const ssize_t r = j_util_unescape(dest.get(), src.get(), stream.size(), room);
        ASSERT_GE(r, -1);
        // This is only a bound on the result: never below -1 and never above room plus the
        // stream's length.
        ASSERT_LE(r, static_cast<ssize_t>(room + stream.size()));

        auto frame = std::make_unique<uint8_t[]>(room + 1);
        const std::size_t need = j_util_escape(frame.get(), src.get(), stream.size(), room + 1);
        // Any frame has at least its start and end bytes.
        ASSERT_GE(need, 2u);
    }
}

} // namespace
