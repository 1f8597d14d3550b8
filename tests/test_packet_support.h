// SPDX-License-Identifier: MIT
// Helpers shared by the packet tests: owning packet pointers, a plain view of
// a packet's tuples, and an independent frame encoder (bitwise CRC-16/XMODEM)
// to check the library's frames against.
#pragma once

#include <libjorvanel/packet.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <ostream>
#include <span>
#include <stdexcept>
#include <vector>

namespace packet_test {

struct PktDeleter {
    void operator()(j_packet* p) const { j_pkt_free(p); }
};
using Pkt = std::unique_ptr<j_packet, PktDeleter>;

inline Pkt alloc() {
    return Pkt(j_pkt_alloc());
}

using Bytes = std::vector<uint8_t>;
using TypeCode = std::array<uint8_t, 2>;

// Packed type codes, written out by hand.
inline constexpr TypeCode T_CAC{0x66, 0x40};
inline constexpr TypeCode T_CAD{0x6C, 0x80};
inline constexpr TypeCode T_ACM{0xA5, 0x0E};
inline constexpr TypeCode T_GPS{0xCC, 0x9C};
inline constexpr TypeCode T_ABC{0x66, 0x66};
inline constexpr TypeCode T_CCC{0x66, 0x90};

struct Tuple {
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

// The tuples of the list as they are linked, whatever the flags say.
inline std::vector<Tuple> tuples_of(const j_packet* pkt) {
    std::vector<Tuple> out;
    for (const j_acl_tuple* t = TAILQ_FIRST(&pkt->j_acl_list); t; t = TAILQ_NEXT(t, entries))
        out.push_back(
            {{t->acl_type[0], t->acl_type[1]}, Bytes(t->acl_data, t->acl_data + t->acl_len)});
    return out;
}

inline void add_all(j_packet* pkt, const std::vector<Tuple>& tuples, int may_frag = 0) {
    for (const Tuple& t : tuples)
        if (j_acl_add(pkt, t.type.data(), t.data.data(), t.data.size(), may_frag) != 0)
            throw std::runtime_error("j_acl_add failed");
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

inline Bytes serialize(const std::vector<Tuple>& tuples) {
    Bytes out;
    for (const Tuple& t : tuples) {
        out.push_back(t.type[0]);
        out.push_back(t.type[1]);
        out.push_back(static_cast<uint8_t>(t.data.size()));
        out.insert(out.end(), t.data.begin(), t.data.end());
    }
    return out;
}

struct Header {
    uint8_t version = 2;
    std::array<uint8_t, 44> location{};
    std::array<uint8_t, 8> id{};
    uint8_t seq = 0;
};

// version | location | id | seq | payload | CRC high | CRC low
inline Bytes frame_of(const Header& h, const Bytes& payload) {
    Bytes f;
    f.push_back(h.version);
    f.insert(f.end(), h.location.begin(), h.location.end());
    f.insert(f.end(), h.id.begin(), h.id.end());
    f.push_back(h.seq);
    f.insert(f.end(), payload.begin(), payload.end());
    const uint16_t crc = crc16_xmodem(f);
    f.push_back(static_cast<uint8_t>(crc >> 8));
    f.push_back(static_cast<uint8_t>(crc & 0xFF));
    return f;
}

inline Header sample_header() {
    Header h;
    for (std::size_t i = 0; i < h.location.size(); ++i)
        h.location[i] = static_cast<uint8_t>(i + 1);
    h.id = {1, 2, 3, 4, 5, 6, 7, 8};
    h.seq = 0x2A;
    return h;
}

inline void set_header(j_packet* pkt, const Header& h) {
    pkt->j_version = h.version;
    j_pkt_set_location(pkt, h.location.data());
    j_pkt_set_srcid(pkt, h.id.data());
    j_pkt_set_seq(pkt, h.seq);
}

} // namespace packet_test
