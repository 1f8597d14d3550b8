// SPDX-License-Identifier: MIT
#include "pcap.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace jorvanel_test {

namespace {

constexpr uint32_t PCAP_MAGIC = 0xa1b2c3d4;
constexpr uint32_t PCAP_MAGIC_NS = 0xa1b23c4d;
constexpr uint32_t LINKTYPE_ETHERNET = 1;
constexpr uint32_t LINKTYPE_RAW = 101;
constexpr std::size_t FILE_HEADER = 24;
constexpr std::size_t RECORD_HEADER = 16;
constexpr std::size_t ETHERNET_HEADER = 14;
constexpr uint16_t ETHERTYPE_IPV4 = 0x0800;

// Reads a little-endian 32-bit value and throws when fewer than 4 bytes remain at at. The bytes d4
// c3 b2 a1 give 0xa1b2c3d4.
uint32_t le32(const std::string& s, std::size_t at) {
    if (at + 4 > s.size())
        throw std::runtime_error("pcap file cut short");
    uint32_t v = 0;
    for (int k = 3; k >= 0; --k)
        v = v << 8 | static_cast<uint8_t>(s[at + static_cast<std::size_t>(k)]);
    return v;
}

// Reads a big-endian 16-bit value, the byte order of IP, UDP and TCP headers.
uint16_t be16(const Bytes& b, std::size_t at) {
    return static_cast<uint16_t>(b[at] << 8 | b[at + 1]);
}

void put16(Bytes& b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}

void put32(Bytes& b, uint32_t v) {
    put16(b, static_cast<uint16_t>(v >> 16));
    put16(b, static_cast<uint16_t>(v));
}

void put_le32(std::string& s, uint32_t v) {
    for (int k = 0; k < 4; ++k)
        s.push_back(static_cast<char>(v >> (8 * k)));
}

void put_le16(std::string& s, uint16_t v) {
    s.push_back(static_cast<char>(v));
    s.push_back(static_cast<char>(v >> 8));
}

// Computes the Internet checksum. It sums 16-bit big-endian words, counts an odd last byte as the
// high byte of a word, and folds the carries back in. For the words 0xffff and 0x0002, the sum
// 0x10001 folds to 0x0002 and the result is 0xfffd.
uint16_t checksum(const Bytes& b, std::size_t from, std::size_t len) {
    uint32_t sum = 0;
    for (std::size_t i = 0; i + 1 < len; i += 2)
        sum += be16(b, from + i);
    if (len % 2 != 0)
        sum += static_cast<uint32_t>(b[from + len - 1]) << 8;
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

Bytes ipv4(uint32_t src, uint32_t dst, uint8_t protocol, const Bytes& body) {
    Bytes p;
    // Version 4 with a header length of 5 words (20 bytes), so the header has no options.
    p.push_back(0x45);
    p.push_back(0);
    put16(p, static_cast<uint16_t>(20 + body.size()));
    put16(p, 0);      // identification
    put16(p, 0x4000); // don't fragment
    p.push_back(64);
    p.push_back(protocol);
    // The header checksum field stays zero while the sum over the 20 bytes is computed; the result
    // is then written at bytes 10 and 11.
    put16(p, 0);
    put32(p, src);
    put32(p, dst);
    const uint16_t sum = checksum(p, 0, 20);
    p[10] = static_cast<uint8_t>(sum >> 8);
    p[11] = static_cast<uint8_t>(sum);
    p.insert(p.end(), body.begin(), body.end());
    return p;
}

// Fills in the UDP or TCP checksum over the pseudo header.
void transport_checksum(Bytes& packet, std::size_t sum_at) {
    // Assumes the 20-byte IP header that ipv4 builds. The pseudo header is the source and
    // destination addresses (bytes 12 to 19), a zero byte, the protocol from byte 9 and the
    // transport length. The segment follows it with its checksum field still zero.
    const std::size_t len = packet.size() - 20;
    Bytes pseudo(packet.begin() + 12, packet.begin() + 20);
    pseudo.push_back(0);
    pseudo.push_back(packet[9]);
    put16(pseudo, static_cast<uint16_t>(len));
    pseudo.insert(pseudo.end(), packet.begin() + 20, packet.end());
    const uint16_t sum = checksum(pseudo, 0, pseudo.size());
    // sum_at is the offset of the checksum inside the transport header: 6 for UDP, 16 for TCP.
    packet[20 + sum_at] = static_cast<uint8_t>(sum >> 8);
    packet[20 + sum_at + 1] = static_cast<uint8_t>(sum);
}

} // namespace

std::vector<CapturedPacket> read_pcap(const std::string& file) {
    // Only little-endian files are read, with microsecond or nanosecond timestamps. The link type
    // sits at offset 20 of the file header.
    const uint32_t magic = le32(file, 0);
    if (magic != PCAP_MAGIC && magic != PCAP_MAGIC_NS)
        throw std::runtime_error("not a little-endian pcap file");
    const uint32_t linktype = le32(file, 20);
    if (linktype != LINKTYPE_ETHERNET && linktype != LINKTYPE_RAW)
        throw std::runtime_error("unsupported link type " + std::to_string(linktype));
    std::vector<CapturedPacket> out;
    std::size_t at = FILE_HEADER;
    unsigned frame = 0;
    // Each record header carries the captured length at offset 8. A record that runs past the end
    // of the file stops the loop without an error.
    while (at + RECORD_HEADER <= file.size()) {
        const uint32_t caplen = le32(file, at + 8);
        at += RECORD_HEADER;
        if (at + caplen > file.size())
            break; // a record cut off by the end of the capture
        const Bytes rec(file.begin() + static_cast<std::ptrdiff_t>(at),
                        file.begin() + static_cast<std::ptrdiff_t>(at + caplen));
        at += caplen;
        // Counted for every complete record, skipped ones included, so frame stays the record's
        // 1-based position in the capture.
        ++frame;
        std::size_t ip = 0;
        if (linktype == LINKTYPE_ETHERNET) {
            if (rec.size() < ETHERNET_HEADER || be16(rec, 12) != ETHERTYPE_IPV4)
                continue;
            ip = ETHERNET_HEADER;
        }
        if (rec.size() < ip + 20 || rec[ip] >> 4 != 4)
            continue;
        // The IP header length is in 32-bit words, so a first byte of 0x45 gives 20. end is
        // limited by both the captured bytes and the IP total length, which drops any link-layer
        // padding.
        const std::size_t ihl = (rec[ip] & 0x0F) * 4u;
        const std::size_t total = be16(rec, ip + 2);
        const uint8_t proto = rec[ip + 9];
        const std::size_t t = ip + ihl;
        const std::size_t end = std::min(rec.size(), ip + total);
        CapturedPacket p;
        p.frame = frame;
        p.protocol = proto;
        if (proto == PROTO_UDP && end >= t + 8) {
            p.payload.assign(rec.begin() + static_cast<std::ptrdiff_t>(t + 8),
                             rec.begin() + static_cast<std::ptrdiff_t>(end));
        } else if (proto == PROTO_TCP && end >= t + 20) {
            // The TCP data offset is in the high nibble, in 32-bit words: 0x50 gives a 20-byte
            // header.
            const std::size_t off = (rec[t + 12] >> 4) * 4u;
            if (end < t + off)
                continue;
            p.payload.assign(rec.begin() + static_cast<std::ptrdiff_t>(t + off),
                             rec.begin() + static_cast<std::ptrdiff_t>(end));
        } else {
            continue;
        }
        p.src_addr = static_cast<uint32_t>(be16(rec, ip + 12)) << 16 | be16(rec, ip + 14);
        p.dst_addr = static_cast<uint32_t>(be16(rec, ip + 16)) << 16 | be16(rec, ip + 18);
        p.src_port = be16(rec, t);
        p.dst_port = be16(rec, t + 2);
        out.push_back(std::move(p));
    }
    return out;
}

// Returns the length of the file up to the end of its last complete record. For a 24-byte header,
// one record of 16+40 bytes and a partial record, it returns 80. A file shorter than the header
// gives 0.
std::size_t whole_records_length(const std::string& file) {
    if (file.size() < FILE_HEADER)
        return 0;
    std::size_t at = FILE_HEADER;
    while (at + RECORD_HEADER <= file.size()) {
        const std::size_t end = at + RECORD_HEADER + le32(file, at + 8);
        if (end > file.size())
            break;
        at = end;
    }
    return at;
}

Bytes ipv4_udp(uint32_t src, uint32_t dst, uint16_t src_port, uint16_t dst_port,
               const Bytes& payload) {
    Bytes u;
    put16(u, src_port);
    put16(u, dst_port);
    // The UDP length covers the 8-byte header plus the payload. The checksum starts at zero and is
    // filled in once the IP header exists.
    put16(u, static_cast<uint16_t>(8 + payload.size()));
    put16(u, 0);
    u.insert(u.end(), payload.begin(), payload.end());
    Bytes p = ipv4(src, dst, PROTO_UDP, u);
    transport_checksum(p, 6);
    return p;
}

Bytes ipv4_tcp(uint32_t src, uint32_t dst, uint16_t src_port, uint16_t dst_port, uint32_t seq,
               uint32_t ack, uint8_t flags, const Bytes& payload) {
    Bytes t;
    put16(t, src_port);
    put16(t, dst_port);
    put32(t, seq);
    put32(t, ack);
    // A data offset of 5 words, so the segment has no TCP options.
    t.push_back(5 << 4); // 20-byte header
    t.push_back(flags);
    put16(t, 65535); // window
    put16(t, 0);     // checksum
    put16(t, 0);     // urgent pointer
    t.insert(t.end(), payload.begin(), payload.end());
    Bytes p = ipv4(src, dst, PROTO_TCP, t);
    transport_checksum(p, 16);
    return p;
}

void write_pcap(const std::string& path, const std::vector<Bytes>& packets) {
    std::string s;
    // The header fields are, in order, the magic, version 2.4, time zone offset, timestamp
    // accuracy, snap length 65535 and the raw IP link type. The raw link type means records hold
    // IP packets without an Ethernet header.
    put_le32(s, PCAP_MAGIC);
    put_le16(s, 2);
    put_le16(s, 4);
    put_le32(s, 0);
    put_le32(s, 0);
    put_le32(s, 65535);
    put_le32(s, LINKTYPE_RAW);
    // Timestamps start at a fixed second and go up by one for each packet. The captured and
    // original lengths are both the packet size.
    uint32_t second = 1700000000;
    for (const Bytes& p : packets) {
        put_le32(s, second++);
        put_le32(s, 0);
        put_le32(s, static_cast<uint32_t>(p.size()));
        put_le32(s, static_cast<uint32_t>(p.size()));
        s.append(p.begin(), p.end());
    }
    std::ofstream f(path, std::ios::binary);
    f << s;
    // The stream is checked after the write, so a file that could not be opened or written throws.
    if (!f)
        throw std::runtime_error("cannot write " + path);
}

std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream ss;
    // A file that cannot be opened yields an empty string.
    ss << f.rdbuf();
    return ss.str();
}

std::string hex(const Bytes& b) {
    std::string s;
    char two[3];
    for (uint8_t v : b) {
        // Two lowercase digits plus the terminating zero fill the 3-byte buffer: {0x0a, 0xff}
        // gives "0aff".
        std::snprintf(two, sizeof two, "%02x", v);
        s += two;
    }
    return s;
}

} // namespace jorvanel_test
