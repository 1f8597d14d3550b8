// SPDX-License-Identifier: MIT
// Frames and tuples for the tests, built from plain bytes: the tuple wire form
// (two type bytes, a length byte, the data), the frame around it (version,
// location, source ID, sequence, payload, CRC), the control tuples, and
// packets made of tuples or read back into them.
//
// The layout is written out here and the CRC is computed here one bit at a
// time, apart from the library's table-driven one, so that frames built here
// can check the library's CRC, builder and parser. Type texts ("dat", "CAC")
// are packed by the library's codec, which has tests of its own against
// codes packed by hand.
#pragma once

#include <libjorvanel/packet.h>
#include <libjorvanel/util.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace wire_test {

using Bytes = std::vector<uint8_t>;
using Id = std::array<uint8_t, 8>;
using Location = std::array<uint8_t, 44>;
using TypeCode = std::array<uint8_t, 2>;

// Where the fields of a frame lie: version, 44 location bytes, 8 source ID
// bytes, sequence, payload, then the CRC high byte first.
inline constexpr std::size_t LOCATION_AT = 1;
inline constexpr std::size_t SRC_AT = LOCATION_AT + 44;
inline constexpr std::size_t SEQ_AT = SRC_AT + 8;
inline constexpr std::size_t PAYLOAD_AT = SEQ_AT + 1;
inline constexpr std::size_t CRC_LEN = 2;

// Packed type codes, written out by hand.
inline constexpr TypeCode T_CAC{0x66, 0x40};
inline constexpr TypeCode T_CAD{0x6C, 0x80};
inline constexpr TypeCode T_ACM{0xA5, 0x0E};
inline constexpr TypeCode T_GPS{0xCC, 0x9C};
inline constexpr TypeCode T_ABC{0x66, 0x66};
inline constexpr TypeCode T_CCC{0x66, 0x90};

// The two bytes of a three-letter type text.
inline TypeCode type_code(const char* text) {
    TypeCode code{};
    j_util_str2acl(text, code.data());
    return code;
}

// One tuple: its type (as packed bytes, or as text) and its data.
struct Tuple {
    Tuple(TypeCode type_bytes, Bytes bytes) : type(type_bytes), data(std::move(bytes)) {}
    Tuple(const char* type_text, Bytes bytes)
        : type(type_code(type_text)), data(std::move(bytes)) {}

    TypeCode type;
    Bytes data;
    bool operator==(const Tuple&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Tuple& t) {
    os << "{" << unsigned{t.type[0]} << "," << unsigned{t.type[1]} << " |" << t.data.size() << "|";
    for (uint8_t b : t.data)
        os << " " << unsigned{b};
    return os << "}";
}

// The wire form of one tuple, appended: the length byte is the low byte of the
// data length, so a tuple of more than 255 bytes makes it lie.
inline void append_tuple(Bytes& out, const Tuple& t) {
    out.push_back(t.type[0]);
    out.push_back(t.type[1]);
    out.push_back(static_cast<uint8_t>(t.data.size()));
    out.insert(out.end(), t.data.begin(), t.data.end());
}

// The tuples one after the other, as a frame carries them.
inline Bytes payload(const std::vector<Tuple>& tuples) {
    Bytes out;
    for (const Tuple& t : tuples)
        append_tuple(out, t);
    return out;
}

inline void append(Bytes& out, const Bytes& more) {
    out.insert(out.end(), more.begin(), more.end());
}

// The control tuples of a request or its answer: CAD naming the node it is
// for, then CAC with the given bytes (kind and sequence byte, or anything).
inline Bytes control(const Id& dest, Bytes cac) {
    return payload({{T_CAD, Bytes(dest.begin(), dest.end())}, {T_CAC, std::move(cac)}});
}

// CRC-16/XMODEM one bit at a time: polynomial 0x1021, start 0, no reflection.
inline uint16_t crc16_xmodem(std::span<const uint8_t> bytes) {
    uint16_t crc = 0;
    for (uint8_t b : bytes) {
        crc ^= static_cast<uint16_t>(b << 8);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021)
                                 : static_cast<uint16_t>(crc << 1);
    }
    return crc;
}

// Writes the CRC of all bytes before the last two into the last two.
inline void set_crc(Bytes& frame) {
    if (frame.size() < CRC_LEN)
        throw std::length_error("no room for a CRC");
    const std::size_t covered = frame.size() - CRC_LEN;
    const uint16_t crc = crc16_xmodem(std::span<const uint8_t>(frame.data(), covered));
    frame[covered] = static_cast<uint8_t>(crc >> 8);
    frame[covered + 1] = static_cast<uint8_t>(crc & 0xFF);
}

// The header fields of a frame. A frame whose sender does not matter comes
// from 9.9.9.9.9.9.9.9, an ID no test gives its own sockets.
struct Header {
    uint8_t version = 2;
    Location location{};
    Id src{9, 9, 9, 9, 9, 9, 9, 9};
    uint8_t seq = 0;
};

// A whole frame: the header, the payload bytes as given, and a correct CRC.
inline Bytes frame(const Header& h, const Bytes& body) {
    Bytes f;
    f.reserve(PAYLOAD_AT + body.size() + CRC_LEN);
    f.push_back(h.version);
    f.insert(f.end(), h.location.begin(), h.location.end());
    f.insert(f.end(), h.src.begin(), h.src.end());
    f.push_back(h.seq);
    f.insert(f.end(), body.begin(), body.end());
    f.resize(f.size() + CRC_LEN);
    set_crc(f);
    return f;
}

inline Id id_of(const uint8_t* bytes) {
    Id id{};
    std::memcpy(id.data(), bytes, id.size());
    return id;
}

// ---- Packets of the library, made of tuples and read back -------------------

struct PacketFree {
    void operator()(j_packet* p) const { j_pkt_free(p); }
};
using Packet = std::unique_ptr<j_packet, PacketFree>;

inline Packet new_packet() {
    return Packet(j_pkt_alloc());
}

// Attaches the tuples in order; may_frag as for j_acl_add. Throws when the
// library refuses one, so that a test never goes on with half a packet.
inline void add_tuples(j_packet* pkt, const std::vector<Tuple>& tuples, int may_frag = 0) {
    for (const Tuple& t : tuples)
        if (j_acl_add(pkt, t.type.data(), t.data.data(), t.data.size(), may_frag) != 0)
            throw std::runtime_error("j_acl_add refused a tuple");
}

// A packet holding the tuples in order.
inline Packet make_packet(const std::vector<Tuple>& tuples, int may_frag = 0) {
    Packet p = new_packet();
    add_tuples(p.get(), tuples, may_frag);
    return p;
}

// Sets the header fields of a packet as a frame would carry them.
inline void set_header(j_packet* pkt, const Header& h) {
    pkt->j_version = h.version;
    j_pkt_set_location(pkt, h.location.data());
    j_pkt_set_srcid(pkt, h.src.data());
    j_pkt_set_seq(pkt, h.seq);
}

// A packet parsed from a frame, as the receive path sees it; null when the
// frame is refused.
inline Packet parsed(const Bytes& frame_bytes) {
    Packet p = new_packet();
    if (j_pkt_parse(p.get(), frame_bytes.data(), frame_bytes.size()) < 0)
        return nullptr;
    return p;
}

inline Packet parsed(const Header& h, const Bytes& body) {
    return parsed(frame(h, body));
}

// The tuples of the list as they are linked, whatever the flags say.
inline std::vector<Tuple> tuples_of(const j_packet* pkt) {
    std::vector<Tuple> out;
    for (const j_acl_tuple* t = TAILQ_FIRST(&pkt->j_acl_list); t; t = TAILQ_NEXT(t, entries))
        out.push_back({TypeCode{t->acl_type[0], t->acl_type[1]},
                       Bytes(t->acl_data, t->acl_data + t->acl_len)});
    return out;
}

// The data of the first tuple of the type, or nothing.
inline std::optional<Bytes> tuple_data(const j_packet* p, const char* type) {
    j_acl_tuple* t = nullptr;
    if (j_acl_findfirst_str(p, type, &t) < 0 || t == nullptr)
        return std::nullopt;
    return Bytes(t->acl_data, t->acl_data + t->acl_len);
}

// The type texts of a packet's tuples, in order.
inline std::vector<std::string> tuple_types(const j_packet* p) {
    std::vector<std::string> out;
    for (j_acl_tuple* t = j_acl_first(p); t != nullptr; t = j_acl_next(p, t)) {
        char buf[4] = {};
        j_util_acl2str(t->acl_type, buf);
        out.emplace_back(buf);
    }
    return out;
}

} // namespace wire_test
