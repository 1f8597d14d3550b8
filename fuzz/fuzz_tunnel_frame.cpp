// SPDX-License-Identifier: MIT
// The tunnel's stream framing as the programs use it: a frame decoder of the
// server's or the client's size, fed a byte stream in pieces of any size.
//
// Part one feeds the whole input as a stream from a peer: every frame the
// decoder completes starts with 0x00, ends with 0xC0, holds neither byte in
// between and fits the decoder; decoding it never writes past the datagram
// buffer, and a datagram that decodes gives the same datagram again after a
// second encoding.
//
// Part two reads the input as a noise prefix followed by datagrams, puts the
// datagrams on a stream behind the noise as the programs do, and feeds that
// stream in pieces: the last frames decoded are exactly those datagrams, in
// order. Whatever a misbehaving peer sent before, a peer's correct frames
// are not lost.
//
// Input: byte 0 chooses the decoder (bit 0: server, else client) and seeds
// the piece sizes; the rest is the stream (part one) and, read again, a
// two-byte noise length, the noise, and datagrams as a two-byte length and
// the bytes (part two).
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "tunnel_frame.h"

#include "fuzz_input.h"

using namespace jorvanel::tools;

namespace {

using Bytes = std::vector<uint8_t>;

// Piece sizes from 1 to 64, from a small linear congruential sequence.
class Pieces {
  public:
    explicit Pieces(uint8_t seed) : state_(seed | 1u) {}
    size_t next() {
        state_ = state_ * 1103515245u + 12345u;
        return 1 + ((state_ >> 16) % 64);
    }

  private:
    uint32_t state_;
};

struct Side {
    size_t frame_max;
    size_t datagram_max;
};

// Feeds the stream to the decoder in pieces and returns the datagram of
// every frame that decodes; checks every completed frame.
std::vector<Bytes> run_stream(std::span<const uint8_t> stream, const Side& side, uint8_t seed) {
    FrameDecoder decoder(side.frame_max);
    Bytes buf(side.datagram_max + 1);
    Pieces pieces(seed);
    std::vector<Bytes> out;
    size_t at = 0;
    while (at < stream.size()) {
        const size_t n = std::min(pieces.next(), stream.size() - at);
        std::span<const uint8_t> piece = stream.subspan(at, n);
        at += n;
        while (!piece.empty()) {
            const size_t taken = decoder.feed(piece);
            piece = piece.subspan(taken);
            if (!decoder.complete())
                continue;
            const auto frame = decoder.frame();
            FUZZ_CHECK(frame.size() >= 2 && frame.size() <= side.frame_max);
            FUZZ_CHECK(frame.front() == FRAME_START && frame.back() == FRAME_END);
            for (size_t i = 1; i + 1 < frame.size(); ++i)
                FUZZ_CHECK(frame[i] != FRAME_START && frame[i] != FRAME_END);
            const DecodedFrame d = decode_frame(buf, frame);
            if (d.status == DecodedFrame::Status::Ok) {
                FUZZ_CHECK(d.length <= side.datagram_max);
                out.emplace_back(buf.begin(), buf.begin() + static_cast<long>(d.length));
            }
            decoder.clear();
        }
    }
    return out;
}

size_t read_len(std::span<const uint8_t>& in) {
    size_t n = 0;
    for (int i = 0; i < 2 && !in.empty(); ++i) {
        n |= static_cast<size_t>(in[0]) << (8 * i);
        in = in.subspan(1);
    }
    return n;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    const Side side = (data[0] & 1) ? Side{SERVER_FRAME_MAX, SERVER_DATAGRAM_MAX}
                                    : Side{CLIENT_FRAME_MAX, CLIENT_DATAGRAM_MAX};
    std::span<const uint8_t> rest(data + 1, size - 1);

    // Part one: the input as a peer's stream.
    for (const Bytes& d : run_stream(rest, side, data[0])) {
        Bytes frame(frame_room(d.size()));
        const auto len = encode_frame(frame, d);
        FUZZ_CHECK(len.has_value());
        Bytes again(side.datagram_max + 1);
        const DecodedFrame back = decode_frame(again, {frame.data(), *len});
        FUZZ_CHECK(back.status == DecodedFrame::Status::Ok && back.length == d.size() &&
                   std::equal(d.begin(), d.end(), again.begin()));
    }

    // Part two: noise, then correctly framed datagrams.
    const size_t noise_len = std::min(read_len(rest), rest.size());
    Bytes stream(rest.begin(), rest.begin() + static_cast<long>(noise_len));
    rest = rest.subspan(noise_len);
    std::vector<Bytes> sent;
    while (!rest.empty()) {
        const size_t n = std::min({read_len(rest), rest.size(), side.datagram_max});
        sent.emplace_back(rest.begin(), rest.begin() + static_cast<long>(n));
        rest = rest.subspan(n);
        Bytes frame(frame_room(n));
        const auto len = encode_frame(frame, sent.back());
        FUZZ_CHECK(len.has_value() && *len == frame_length(sent.back()));
        stream.insert(stream.end(), frame.begin(), frame.begin() + static_cast<long>(*len));
    }
    const std::vector<Bytes> got = run_stream(stream, side, static_cast<uint8_t>(data[0] >> 1));
    FUZZ_CHECK(got.size() >= sent.size());
    for (size_t i = 0; i < sent.size(); ++i)
        FUZZ_CHECK(got[got.size() - sent.size() + i] == sent[i]);
    return 0;
}
