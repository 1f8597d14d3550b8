// SPDX-License-Identifier: MIT
// Capture files for the dissector tests: reading the IPv4 UDP and TCP
// packets of a pcap file (Ethernet or raw IPv4 link type), and writing raw
// IPv4 packets built by the tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace jorvanel_test {

using Bytes = std::vector<uint8_t>;

inline constexpr uint8_t PROTO_TCP = 6;
inline constexpr uint8_t PROTO_UDP = 17;

// One IPv4 packet of a capture carrying UDP or TCP.
struct CapturedPacket {
    unsigned frame = 0; // 1-based, as tshark numbers frames
    uint8_t protocol = 0;
    uint32_t src_addr = 0; // host byte order
    uint32_t dst_addr = 0;
    uint16_t src_port = 0;
    uint16_t dst_port = 0;
    Bytes payload;
};

// Every UDP and TCP packet over IPv4 in a pcap file held in memory; frames
// of other kinds still count in the numbering. Throws on a file that is not
// a pcap file of a supported link type.
std::vector<CapturedPacket> read_pcap(const std::string& file_bytes);

// The length of the file's header and of the whole records that follow it,
// without a record cut off at the end.
std::size_t whole_records_length(const std::string& file_bytes);

// Builders of raw IPv4 packets (addresses in host byte order).
Bytes ipv4_udp(uint32_t src, uint32_t dst, uint16_t src_port, uint16_t dst_port,
               const Bytes& payload);
Bytes ipv4_tcp(uint32_t src, uint32_t dst, uint16_t src_port, uint16_t dst_port, uint32_t seq,
               uint32_t ack, uint8_t flags, const Bytes& payload);
inline constexpr uint8_t TCP_SYN = 0x02, TCP_PSH = 0x08, TCP_ACK = 0x10;

// Writes the packets as a pcap file of raw IPv4 frames, one second apart.
void write_pcap(const std::string& path, const std::vector<Bytes>& packets);

std::string read_file(const std::string& path);
std::string hex(const Bytes& b);

} // namespace jorvanel_test
