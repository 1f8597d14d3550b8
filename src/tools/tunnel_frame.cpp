// SPDX-License-Identifier: MIT
#include "tunnel_frame.h"

#include <libjorvanel/util.h>

namespace jorvanel::tools {

FrameDecoder::FrameDecoder(std::size_t capacity)
    : buf_(capacity < MIN_FRAME ? MIN_FRAME : capacity) {}

void FrameDecoder::clear() {
    bytecounter_ = 0;
    state_ = STATE_IDLE;
}

bool FrameDecoder::push(uint8_t byte) {
    if (state_ == STATE_COMPLETE)
        clear();
    if (byte == FRAME_START) {
        // In or out of a frame, a start byte begins a new one: whatever was
        // gathered belonged to a frame that was cut.
        buf_[0] = byte;
        bytecounter_ = 1;
        state_ = STATE_IN_FRAME;
        return false;
    }
    if (state_ == STATE_IDLE)
        return false; // bytes between frames are noise
    if (bytecounter_ == buf_.size()) {
        ++dropped_;
        clear();
        return false;
    }
    buf_[bytecounter_++] = byte;
    if (byte == FRAME_END) {
        state_ = STATE_COMPLETE;
        return true;
    }
    return false;
}

std::size_t FrameDecoder::feed(std::span<const uint8_t> bytes) {
    std::size_t taken = 0;
    for (uint8_t b : bytes) {
        ++taken;
        if (push(b))
            break;
    }
    return taken;
}

std::size_t frame_length(std::span<const uint8_t> datagram) {
    std::size_t needed = 2;
    for (uint8_t b : datagram)
        needed += (b == FRAME_START || b == FRAME_END || b == FRAME_ESCAPE) ? 2 : 1;
    return needed;
}

std::optional<std::size_t> encode_frame(std::span<uint8_t> out, std::span<const uint8_t> datagram) {
    // j_util_escape closes a frame early when the room runs out; such a cut
    // frame would carry another datagram, so it is refused before.
    const std::size_t needed = frame_length(datagram);
    if (needed > out.size())
        return std::nullopt;
    const std::size_t n = j_util_escape(out.data(), datagram.data(), datagram.size(), out.size());
    if (n != needed)
        return std::nullopt;
    return n;
}

DecodedFrame decode_frame(std::span<uint8_t> out, std::span<const uint8_t> frame) {
    if (out.empty())
        return {DecodedFrame::Status::TooLong, 0};
    const ssize_t n = j_util_unescape(out.data(), frame.data(), frame.size(), out.size());
    if (n < 0)
        return {DecodedFrame::Status::BadFrame, 0};
    if (static_cast<std::size_t>(n) >= out.size())
        return {DecodedFrame::Status::TooLong, 0};
    return {DecodedFrame::Status::Ok, static_cast<std::size_t>(n)};
}

} // namespace jorvanel::tools
