// SPDX-License-Identifier: MIT
// The tunnel's stream framing: the frame decoder fed with plain bytes, and
// the frame codec around the library's byte stuffing.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "tunnel_frame.h"

namespace {

using jorvanel::tools::decode_frame;
using jorvanel::tools::DecodedFrame;
using jorvanel::tools::encode_frame;
using jorvanel::tools::FrameDecoder;
using Bytes = std::vector<uint8_t>;

// Rows of the test tables print as their name.
template <class Row>
requires requires(const Row& r) {
    // Constrains the overload to types with a name member, so other parameters keep gtest's
    // default printer.
    r.name;
}
void PrintTo(const Row& row, std::ostream* os) {
    *os << row.name;
}

// Feeds everything and collects the complete frames in order.
std::vector<Bytes> frames_of(FrameDecoder& d, const Bytes& input) {
    // feed stops just after an end byte, so the loop feeds the rest again after each frame; it
    // relies on feed taking at least one byte from a non-empty span, and a frame left unfinished
    // at the end of the input never completes and yields nothing.
    std::vector<Bytes> frames;
    std::span<const uint8_t> rest(input);
    while (!rest.empty()) {
        const std::size_t taken = d.feed(rest);
        rest = rest.subspan(taken);
        if (d.complete()) {
            // Copied before clear() resets the decoder for the next start byte.
            frames.emplace_back(d.frame().begin(), d.frame().end());
            d.clear();
        }
    }
    return frames;
}

// Expected frames are raw, as the decoder keeps them: start byte 0x00, escapes untouched, end byte
// 0xC0.
struct DecoderCase {
    const char* name;
    Bytes input;
    std::vector<Bytes> frames;
};

class FrameDecoderTable : public testing::TestWithParam<DecoderCase> {};

TEST_P(FrameDecoderTable, YieldsTheFramesOfTheStream) {
    FrameDecoder d(jorvanel::tools::SERVER_FRAME_MAX);
    EXPECT_EQ(frames_of(d, GetParam().input), GetParam().frames);
}

// 0x00 opens a frame and 0xC0 closes it; bytes outside a frame, even 0xC0 and 0xDB, are noise. A
// second 0x00 inside a frame restarts it, so 00 41 00 42 C0 yields only 00 42 C0.
INSTANTIATE_TEST_SUITE_P(
    Streams, FrameDecoderTable,
    testing::Values(
        DecoderCase{"one_frame", {0x00, 0x61, 0x62, 0x63, 0xC0}, {{0x00, 0x61, 0x62, 0x63, 0xC0}}},
        DecoderCase{"empty_datagram", {0x00, 0xC0}, {{0x00, 0xC0}}},
        DecoderCase{"second_start_restarts", {0x00, 0x41, 0x00, 0x42, 0xC0}, {{0x00, 0x42, 0xC0}}},
        DecoderCase{"noise_before_start_is_discarded",
                    {0x41, 0xC0, 0xDB, 0x42, 0x00, 0x61, 0xC0},
                    {{0x00, 0x61, 0xC0}}},
        DecoderCase{"escapes_are_kept_for_the_codec",
                    {0x00, 0xDB, 0x01, 0xDB, 0xC1, 0xDB, 0xDC, 0xC0},
                    {{0x00, 0xDB, 0x01, 0xDB, 0xC1, 0xDB, 0xDC, 0xC0}}},
        DecoderCase{"two_frames_back_to_back",
                    {0x00, 0x01, 0xC0, 0x00, 0x02, 0xC0},
                    {{0x00, 0x01, 0xC0}, {0x00, 0x02, 0xC0}}},
        DecoderCase{"end_bytes_between_frames_are_noise",
                    {0xC0, 0xC0, 0x00, 0x07, 0xC0, 0xC0},
                    {{0x00, 0x07, 0xC0}}},
        DecoderCase{"garbage_only", {0x41, 0x42, 0xC0, 0xDB}, {}},
        DecoderCase{"unfinished_frame_gives_nothing", {0x00, 0x41, 0x42}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Every cut from 0 to size-1 keeps the end byte in the second piece, so the first feed must take
// all cut bytes and leave the frame open; cut 0 feeds an empty span.
TEST(FrameDecoder, KeepsAFrameFedInPiecesAtEverySplit) {
    const Bytes frame{0x00, 0x10, 0xDB, 0x01, 0x20, 0xC0};
    for (std::size_t cut = 0; cut < frame.size(); ++cut) {
        FrameDecoder d(64);
        EXPECT_EQ(d.feed(std::span(frame).first(cut)), cut);
        EXPECT_FALSE(d.complete()) << "cut " << cut;
        d.feed(std::span(frame).subspan(cut));
        ASSERT_TRUE(d.complete()) << "cut " << cut;
        EXPECT_EQ(Bytes(d.frame().begin(), d.frame().end()), frame);
    }
}

TEST(FrameDecoder, StopsFeedingAtTheEndOfAFrame) {
    FrameDecoder d(64);
    const Bytes input{0x00, 0x01, 0xC0, 0x00, 0x02, 0xC0};
    // Only 00 01 C0 is taken; the second frame stays in the input for the caller.
    EXPECT_EQ(d.feed(input), 3u);
    EXPECT_EQ(d.state(), FrameDecoder::STATE_COMPLETE);
    // A byte fed after a complete frame starts from a clear decoder.
    d.push(0x00);
    EXPECT_EQ(d.state(), FrameDecoder::STATE_IN_FRAME);
    // A size of 1 shows the completed frame was discarded, not extended.
    EXPECT_EQ(d.frame().size(), 1u);
}

// Capacity 8: frames of up to 8 bytes are kept, longer ones dropped without
// a byte stored past the buffer, and the stream goes on with the next frame.
struct OverlongCase {
    const char* name;
    std::size_t body; // bytes between start and end byte
    bool kept;
};

class FrameDecoderOverlong : public testing::TestWithParam<OverlongCase> {};

// A good frame follows the overlong one to show the decoder recovers: body 6 plus start and end
// fills capacity 8 exactly, body 7 makes 9.
TEST_P(FrameDecoderOverlong, DropsFramesLongerThanItsBuffer) {
    constexpr std::size_t capacity = 8;
    FrameDecoder d(capacity);
    Bytes input{0x00};
    input.insert(input.end(), GetParam().body, 0x41);
    input.push_back(0xC0);
    const Bytes next{0x00, 0x42, 0xC0};
    input.insert(input.end(), next.begin(), next.end());

    const auto frames = frames_of(d, input);
    if (GetParam().kept) {
        ASSERT_EQ(frames.size(), 2u);
        // A kept frame holds its start and end bytes besides the body.
        EXPECT_EQ(frames[0].size(), GetParam().body + 2);
        EXPECT_EQ(d.dropped(), 0u);
    } else {
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(d.dropped(), 1u);
    }
    // Whether or not the first frame was dropped, the last one collected is the good frame.
    EXPECT_EQ(frames.back(), next);
}

INSTANTIATE_TEST_SUITE_P(Lengths, FrameDecoderOverlong,
                         testing::Values(OverlongCase{"fits_exactly", 6, true},
                                         OverlongCase{"one_byte_too_long", 7, false},
                                         OverlongCase{"far_too_long", 1000, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// With capacity 4 and no end byte, the frame is counted as dropped once it outgrows the buffer and
// the decoder returns to idle, so every byte fed is consumed and the rest counts as noise until
// the next 0x00.
TEST(FrameDecoder, AnOverlongFrameWithoutEndLeavesTheDecoderWaiting) {
    FrameDecoder d(4);
    const Bytes input{0x00, 1, 2, 3, 4, 5, 6};
    EXPECT_EQ(d.feed(input), input.size());
    EXPECT_FALSE(d.complete());
    EXPECT_EQ(d.state(), FrameDecoder::STATE_IDLE);
    EXPECT_EQ(d.dropped(), 1u);
}

// The codec, through the library's stuffing.
TEST(FrameCodec, EveryByteValueRoundTrips) {
    Bytes datagram;
    for (int v = 0; v < 256; ++v)
        datagram.push_back(static_cast<uint8_t>(v));
    // The encoder returns the used length: 256 data bytes, start and end, and one extra byte for
    // each of three escaped values.
    Bytes frame(jorvanel::tools::frame_room(datagram.size()));
    const auto n = encode_frame(frame, datagram);
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(*n, datagram.size() + 2 + 3); // three bytes need escapes
    frame.resize(*n);
    Bytes out(datagram.size() + 1);
    const DecodedFrame d = decode_frame(out, frame);
    ASSERT_EQ(d.status, DecodedFrame::Status::Ok);
    out.resize(d.length);
    EXPECT_EQ(out, datagram);
}

TEST(FrameCodec, RefusesAFrameThatWouldNotFit) {
    const Bytes datagram{0xC0, 0x41};
    Bytes room(4); // the frame needs 00 DB C1 41 C0
    EXPECT_FALSE(encode_frame(room, datagram).has_value());
}

// The server's largest datagram, 5000 bytes that all need escapes, fits the
// frame buffer and decodes into the datagram buffer.
TEST(FrameCodec, LargestServerDatagramFitsItsBuffers) {
    // Every 0xC0 escapes to two bytes, so the frame is 2 × 5000 + 2 = 10002 bytes, which
    // SERVER_FRAME_MAX must hold.
    const Bytes datagram(jorvanel::tools::SERVER_DATAGRAM_MAX, 0xC0);
    Bytes frame(jorvanel::tools::SERVER_FRAME_MAX);
    const auto n = encode_frame(frame, datagram);
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(*n, 2 * datagram.size() + 2);
    FrameDecoder dec(jorvanel::tools::SERVER_FRAME_MAX);
    // A decoder with the same capacity takes the whole frame in one feed, ending exactly at the
    // end byte.
    EXPECT_EQ(dec.feed(std::span(frame).first(*n)), *n);
    ASSERT_TRUE(dec.complete());
    Bytes out(jorvanel::tools::SERVER_DATAGRAM_MAX + 1);
    const DecodedFrame d = decode_frame(out, dec.frame());
    ASSERT_EQ(d.status, DecodedFrame::Status::Ok);
    EXPECT_EQ(d.length, datagram.size());
}

// Room 4 accepts datagrams of up to 3 bytes, so a fourth data byte gives TooLong.
struct DecodeCase {
    const char* name;
    Bytes frame;
    std::size_t room; // datagram buffer, one byte more than accepted
    DecodedFrame::Status status;
    std::size_t length;
};

class FrameCodecDecode : public testing::TestWithParam<DecodeCase> {};

TEST_P(FrameCodecDecode, ChecksEscapesAndRoom) {
    // The buffer is prefilled with 0xEE; length is compared only for Ok rows.
    Bytes out(GetParam().room, 0xEE);
    const DecodedFrame d = decode_frame(out, GetParam().frame);
    EXPECT_EQ(d.status, GetParam().status);
    if (d.status == DecodedFrame::Status::Ok) {
        EXPECT_EQ(d.length, GetParam().length);
    }
}

// Three escape pairs decode to three bytes, the most room 4 accepts; DB 41 is not an escape the
// codec knows and gives BadFrame.
INSTANTIATE_TEST_SUITE_P(
    Frames, FrameCodecDecode,
    testing::Values(
        DecodeCase{"empty", {0x00, 0xC0}, 4, DecodedFrame::Status::Ok, 0},
        DecodeCase{"fills_the_room", {0x00, 1, 2, 3, 0xC0}, 4, DecodedFrame::Status::Ok, 3},
        DecodeCase{
            "one_byte_too_long", {0x00, 1, 2, 3, 4, 0xC0}, 4, DecodedFrame::Status::TooLong, 0},
        DecodeCase{"escaped_bytes_count_once",
                   {0x00, 0xDB, 0x01, 0xDB, 0xC1, 0xDB, 0xDC, 0xC0},
                   4,
                   DecodedFrame::Status::Ok,
                   3},
        DecodeCase{"bad_escape", {0x00, 0xDB, 0x41, 0xC0}, 4, DecodedFrame::Status::BadFrame, 0}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
