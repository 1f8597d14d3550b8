// SPDX-License-Identifier: MIT
// Datagrams for the flood and fault tests: good packets that carry who sent
// them and a checkable body, and the malformed or unwelcome kinds that a
// receiver meets in the field. Built from plain bytes so that the tests do
// not depend on the send path they are checking.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "support/wire.h"

namespace robust {

using namespace wire_test;

// The flood receiver's node ID.
inline constexpr Id RX_ID = {1, 1, 1, 1, 0, 0, 7, 7};
// A node nobody here is.
inline constexpr Id OTHER_ID = {1, 1, 1, 1, 0, 0, 9, 9};

// Limits of the flood: senders, and good packets per sender.
inline constexpr uint32_t MAX_SENDERS = 16;
inline constexpr uint32_t MAX_INDEX = 65536;

// Source ID of flood sender i.
inline Id sender_id(uint32_t i) {
    return {1, 1, 1, 1, 0, 1, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
}

// Type texts of the tuples of a good flood packet and of the end marker.
inline constexpr const char* TYPE_MARK = "flo";
inline constexpr const char* TYPE_BODY = "dat";
inline constexpr const char* TYPE_END = "end";
// Bytes in the body tuple of good packet `index`: 0 to BODY_MAX.
inline constexpr uint32_t BODY_MAX = 39;

inline void put_u32(Bytes& out, uint32_t v) {
    for (int i = 3; i >= 0; --i)
        out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

inline uint32_t get_u32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// A frame from src: version 2 (or the one given), zero location, the
// sequence and the payload.
inline Bytes frame(const Id& src, uint8_t seq, const Bytes& body, uint8_t version = 2) {
    return wire_test::frame({.version = version, .src = src, .seq = seq}, body);
}

// The body that good packet (sender, index) carries.
inline Bytes body(uint32_t sender, uint32_t index) {
    Bytes b(index % (BODY_MAX + 1));
    for (size_t i = 0; i < b.size(); ++i)
        b[i] = static_cast<uint8_t>(sender * 31 + index * 7 + i);
    return b;
}

inline Bytes good_payload(uint32_t sender, uint32_t index) {
    Bytes mark;
    put_u32(mark, sender);
    put_u32(mark, index);
    return payload({{TYPE_MARK, mark}, {TYPE_BODY, body(sender, index)}});
}

inline Bytes end_marker() {
    return frame(OTHER_ID, 0, payload({{TYPE_END, {}}}));
}

// Deterministic pseudo-random numbers (64-bit LCG, high bits).
class Rng {
  public:
    explicit Rng(uint64_t seed) : s_(seed * 6364136223846793005ULL + 1442695040888963407ULL) {}
    uint32_t next() {
        s_ = s_ * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<uint32_t>(s_ >> 33);
    }
    uint32_t below(uint32_t n) { return next() % n; }

  private:
    uint64_t s_;
};

// The malformed or unwelcome datagrams of a flood, one kind per entry.
enum class Bad {
    BadCrc,           // a good frame with one byte changed
    Short,            // 0 to 58 bytes: too short to be a frame
    WrongVersion,     // version 1 with a right CRC
    TupleOverrun,     // a tuple length running past the payload, right CRC
    StrayBytes,       // two bytes after the last tuple, right CRC
    Oversize,         // 1400 bytes, cut by the receive buffer
    Noise,            // random bytes of random length
    ForOtherNode,     // a sound packet addressed to another node
    UnknownAckType,   // an acknowledgement of CAC type 3 for the receiver
    EmptyCac,         // a CAC without data for the receiver
    StrayFragmentAck, // an acknowledgement of a part nobody sent
    StrayFragment,    // a middle part of a transfer that never started
    ForgedPartner,    // a first part from a node ID never seen before
};
// The kinds every flood mixes in (all but ForgedPartner).
inline constexpr int COMMON_BAD_KINDS = static_cast<int>(Bad::ForgedPartner);

inline std::string bad_name(Bad b) {
    static const char* names[] = {"bad_crc",
                                  "short",
                                  "wrong_version",
                                  "overrun",
                                  "stray_bytes",
                                  "oversize",
                                  "noise",
                                  "other_node",
                                  "unknown_ack",
                                  "empty_cac",
                                  "stray_fragment_ack",
                                  "stray_fragment",
                                  "forged_partner"};
    return names[static_cast<int>(b)];
}

inline Bytes bad_datagram(Bad kind, const Id& src, uint8_t seq, Rng& rng) {
    const Bytes any_payload = payload({{"gps", {1, 2, 3}}});
    switch (kind) {
    case Bad::BadCrc: {
        Bytes f = frame(src, seq, any_payload);
        f[1 + rng.below(static_cast<uint32_t>(f.size() - 1))] ^= 0x5A;
        return f;
    }
    case Bad::Short: {
        Bytes f = frame(src, seq, any_payload);
        f.resize(rng.below(59));
        return f;
    }
    case Bad::WrongVersion:
        return frame(src, seq, any_payload, 1);
    case Bad::TupleOverrun: {
        Bytes p = any_payload;
        p[2] = 200;
        return frame(src, seq, p);
    }
    case Bad::StrayBytes: {
        Bytes p = any_payload;
        p.push_back(0x66);
        p.push_back(0x40);
        return frame(src, seq, p);
    }
    case Bad::Oversize: {
        Bytes f(1400);
        for (auto& b : f)
            b = static_cast<uint8_t>(rng.next());
        f[0] = 2;
        return f;
    }
    case Bad::Noise: {
        Bytes f(rng.below(320));
        for (auto& b : f)
            b = static_cast<uint8_t>(rng.next());
        return f;
    }
    case Bad::ForOtherNode:
        return frame(src, seq, control(OTHER_ID, {0x00, seq}));
    case Bad::UnknownAckType:
        return frame(src, seq, control(RX_ID, {0x07, seq}));
    case Bad::EmptyCac:
        return frame(src, seq, control(RX_ID, {}));
    case Bad::StrayFragmentAck:
        return frame(src, seq, control(RX_ID, {0x03, seq}));
    case Bad::StrayFragment: {
        Bytes p = payload({{"dat", Bytes(45, 0xEE)}});
        append(p, control(RX_ID, {0x02, static_cast<uint8_t>(seq | 1)}));
        return frame(src, seq, p);
    }
    case Bad::ForgedPartner: {
        Bytes p = payload({{"dat", Bytes(45, 0xEE)}});
        append(p, control(RX_ID, {0x02, 0}));
        Id forged = {9, 9, 9, 9, 0, 0, 0, 0};
        const uint32_t r = rng.next();
        std::memcpy(&forged[4], &r, sizeof r);
        return frame(forged, seq, p);
    }
    }
    return {};
}

} // namespace robust
