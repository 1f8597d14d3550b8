// SPDX-License-Identifier: MIT
// Internal interface of the packet unit: the one frame builder that the send
// path uses, the one serializer of a tuple list and the one walker over
// serialized tuples.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include <sys/types.h>

#include <libjorvanel/packet.h>

namespace jorvanel {

// Wire layout of a frame (all offsets from the start of the datagram).
inline constexpr std::size_t PKT_OFF_VERSION = 0;
inline constexpr std::size_t PKT_OFF_LOCATION = 1;
inline constexpr std::size_t PKT_OFF_SRCID = PKT_OFF_LOCATION + PKT_LOCATION_LEN; // 45
inline constexpr std::size_t PKT_OFF_SEQ = PKT_OFF_SRCID + PKT_ID_LEN;            // 53
inline constexpr std::size_t PKT_OFF_PAYLOAD = PKT_HEADER_LEN;                    // 54
static_assert(PKT_OFF_SEQ + 1 == PKT_HEADER_LEN);
// A frame must be longer than this to be parsed: header, CRC and at least
// one tuple header.
inline constexpr std::size_t PKT_MIN_FRAME_EXCL = PKT_HEADER_LEN + PKT_CRC_LEN + 2; // 58
// Largest data length one tuple can carry on the wire (one length byte).
inline constexpr std::size_t ACL_MAX_WIRE_LEN = 255;

// Text buffers of the unit used when a caller gives none: 44 values of up to
// three digits with 43 dots, or 8 values with 7 dots, plus a terminator.
inline constexpr std::size_t PKT_LOC_STR_LEN = 176;
inline constexpr std::size_t PKT_ID_STR_LEN = 32;
extern char _loc_str[PKT_LOC_STR_LEN];
extern char _id_str[PKT_ID_STR_LEN];

// Size of the frame that carries a payload of payload_len bytes.
constexpr std::size_t _pkt_frame_len(std::size_t payload_len) {
    return PKT_HEADER_LEN + payload_len + PKT_CRC_LEN;
}

// What the serializer does with a tuple of more than 255 data bytes (only a
// PKT_MAY_FRAG packet holds one).
enum class LongTuple {
    low_byte, // write the low byte of its length (j_pkt_get_payload, for compatibility)
    refuse,   // fail with EPROTO: a frame must never carry a wrong length byte
};

// Writes pkt's tuples, in list order, into out. The list must serialize to
// exactly j_payload_size bytes and out must hold them. Returns the number of
// bytes written, or a negative errno code: -EINVAL (no packet, or j_payload_size 0),
// -EAGAIN (out too small), -EPROTO (no tuple list, a list that does not match
// j_payload_size, or a long tuple under LongTuple::refuse). Never writes past
// out, whatever the packet record holds.
ssize_t _pkt_serialize(const j_packet* pkt, std::span<uint8_t> out, LongTuple long_tuple);

// Builds the whole frame of pkt as it stands into out: version, location,
// source ID and sequence, the payload, then the CRC-16 high byte first.
// Stamping the socket's values is the caller's job. Returns the frame length
// (_pkt_frame_len(j_payload_size)), or a negative errno code as _pkt_serialize
// under LongTuple::refuse (-EAGAIN when out is shorter than the frame).
ssize_t _pkt_build_frame(const j_packet* pkt, std::span<uint8_t> out);

// The first CAD and the first CAC tuple of a packet, null where it has
// none: what the receive path decides on.
struct ControlTuples {
    const j_acl_tuple* cad = nullptr;
    const j_acl_tuple* cac = nullptr;
};

// Fills an empty packet (no tuples, j_payload_size 0) from a frame, as
// j_pkt_parse does: 0, or -EINVAL for a frame of PKT_MIN_FRAME_EXCL bytes or
// fewer, a packet that is not empty, a wrong version, a CRC that does not
// match or malformed tuples. The header fields and the parse status flags
// are set before the CRC is checked, as callers see them on a failed parse
// too; the tuples made before a malformed one (or one that could not be
// allocated) stay attached. With `control` (empty when passed), a successful
// parse leaves there the packet's first CAD and CAC tuples, found as the
// tuples are made, so that the receive path need not walk the list again.
int _pkt_parse(j_packet* pkt, std::span<const uint8_t> frame, ControlTuples* control = nullptr);

// Frees the packet and tuple blocks that j_pkt_free keeps for reuse in the
// calling thread, so that its next allocations reach the allocator (tests
// that make it fail).
void _pkt_cache_clear();

// One tuple as it lies in serialized bytes.
struct AclView {
    std::span<const uint8_t, 2> type;
    std::span<const uint8_t> data;
};

enum class AclWalk {
    complete,  // the bytes ended exactly after the last tuple
    truncated, // a tuple header or its data ran past the end
    stopped,   // the callback asked to stop
};

// Calls fn(AclView) for each tuple in bytes, in order; fn returns false to
// stop. Every length is checked against what remains before anything is read,
// so the tuples passed before a truncation are whole.
template <typename Fn> AclWalk _acl_walk(std::span<const uint8_t> bytes, Fn&& fn) {
    while (!bytes.empty()) {
        if (bytes.size() < ACL_HEADER_LEN)
            return AclWalk::truncated;
        const std::size_t n = bytes[2];
        if (n > bytes.size() - ACL_HEADER_LEN)
            return AclWalk::truncated;
        const AclView view{bytes.first<2>(), bytes.subspan(ACL_HEADER_LEN, n)};
        if (!fn(view))
            return AclWalk::stopped;
        bytes = bytes.subspan(ACL_HEADER_LEN + n);
    }
    return AclWalk::complete;
}

} // namespace jorvanel
