// SPDX-License-Identifier: MIT
// The tunnel's TCP stream framing, shared by jorvanel_tunnel and
// jorvanel_tunnel_client.
//
// Each datagram travels as one byte-stuffed frame: 0x00, the datagram with
// 0x00, 0xC0 and 0xDB escaped (0xDB followed by the byte plus one), 0xC0.
// Nothing else travels on a connection, so 0x00 and 0xC0 occur only as the
// first and last byte of a frame and a receiver can always resynchronise on
// the next 0x00.
//
// FrameDecoder collects one frame from bytes fed to it; it does no I/O, so
// the rules can be checked with plain byte strings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "_common.h" // FRAME_START, FRAME_END, FRAME_ESCAPE

namespace jorvanel::tools {

// The stuffing bytes are the library's.
using jorvanel::FRAME_END;
using jorvanel::FRAME_ESCAPE;
using jorvanel::FRAME_START;

// Buffers of the tunnel server: one datagram from the radio side, and one
// frame, room for the stuffed form of SERVER_DATAGRAM_MAX bytes.
inline constexpr std::size_t SERVER_DATAGRAM_MAX = 5000;
inline constexpr std::size_t SERVER_FRAME_MAX = 10006;
// Buffers of the tunnel client, likewise.
inline constexpr std::size_t CLIENT_DATAGRAM_MAX = 4096;
inline constexpr std::size_t CLIENT_FRAME_MAX = 8198;

// Longest frame that a datagram of n bytes can give.
constexpr std::size_t frame_room(std::size_t n) {
    return 2 * n + 2;
}
static_assert(frame_room(SERVER_DATAGRAM_MAX) <= SERVER_FRAME_MAX);
static_assert(frame_room(CLIENT_DATAGRAM_MAX) <= CLIENT_FRAME_MAX);

class FrameDecoder {
  public:
    // state(): between frames, inside a frame, frame complete.
    static constexpr int STATE_IDLE = 0;
    static constexpr int STATE_IN_FRAME = 1;
    static constexpr int STATE_COMPLETE = 2;

    // capacity: the longest frame kept, start and end byte included; at
    // least MIN_FRAME, the two bytes of an empty frame.
    static constexpr std::size_t MIN_FRAME = 2;
    explicit FrameDecoder(std::size_t capacity);

    // Feeds one byte; true when it completed a frame. A byte fed while a
    // complete frame is held first clears the decoder.
    //
    // A frame that grows beyond the capacity is dropped: nothing is stored
    // past the buffer, the decoder returns to waiting for the next start
    // byte (the rest of the long frame is discarded as bytes between
    // frames) and dropped() counts it.
    bool push(uint8_t byte);

    // Feeds bytes until a frame completes; returns how many were taken, so
    // the caller can feed the rest after handling the frame.
    std::size_t feed(std::span<const uint8_t> bytes);

    bool complete() const { return state_ == STATE_COMPLETE; }
    int state() const { return state_; }
    // The bytes gathered so far; the whole frame, 0x00 through 0xC0, once
    // complete() is true.
    std::span<const uint8_t> frame() const { return {buf_.data(), bytecounter_}; }
    std::size_t capacity() const { return buf_.size(); }
    std::size_t dropped() const { return dropped_; }

    // Back to state 0 with an empty buffer.
    void clear();

  private:
    std::vector<uint8_t> buf_; // escaped_buf
    std::size_t bytecounter_ = 0;
    int state_ = STATE_IDLE;
    std::size_t dropped_ = 0;
};

// Length of the frame of a datagram.
std::size_t frame_length(std::span<const uint8_t> datagram);

// Builds the frame of a datagram into out; its length, or nullopt when out
// cannot hold the whole frame (nothing is written then).
std::optional<std::size_t> encode_frame(std::span<uint8_t> out, std::span<const uint8_t> datagram);

// Outcome of turning a complete frame back into its datagram.
struct DecodedFrame {
    enum class Status {
        Ok,       // length bytes of datagram in the buffer
        BadFrame, // a bad escape: nothing to send
        TooLong,  // the datagram needs more room than the buffer has
    };
    Status status;
    std::size_t length;
};

// Decodes a complete frame into out without writing past it. Datagrams of
// up to out.size() - 1 bytes are accepted: give one byte more than the
// longest datagram wanted, so that a longer one is told apart from one that
// just fits, and is reported as TooLong.
DecodedFrame decode_frame(std::span<uint8_t> out, std::span<const uint8_t> frame);

} // namespace jorvanel::tools
