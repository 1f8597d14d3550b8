// SPDX-License-Identifier: MIT
// -F pcap:FILE: every packet the gateway takes in, written to a pcap capture
// file as the UDP/IPv4 datagram it came in (link type raw IPv4), so that a
// capture made on a gateway without Wireshark can be read elsewhere with
// Wireshark, tshark and the project's dissector.
//
// The outputs see parsed packets, not datagrams: the frame is rebuilt from
// the packet (version, location, source ID, sequence, the tuples as they
// were on the wire, CRC). The receive path has checked the CRC and the
// tuples cover the payload exactly, so these are the bytes that arrived.
// The source address and port are the sender's; the destination is the
// gateway's receive port at address 0.0.0.0, since the gateway does not
// learn whether a datagram was sent to it or to a broadcast address.
// A transfer the library reassembled arrived as many parts and is no
// single frame: it is counted as dropped instead.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include <libjorvanel/packet.h>
#include <libjorvanel/util.h>

#include "output.h"

namespace jorvanel::listen {
namespace {

constexpr uint32_t PCAP_MAGIC = 0xa1b2c3d4; // microsecond time stamps
constexpr uint16_t PCAP_VERSION_MAJOR = 2;
constexpr uint16_t PCAP_VERSION_MINOR = 4;
constexpr uint32_t PCAP_SNAPLEN = 65535;
constexpr uint32_t LINKTYPE_RAW = 101; // raw IPv4/IPv6 packets
constexpr std::size_t IPV4_HEADER = 20;
constexpr std::size_t UDP_HEADER = 8;
constexpr uint8_t DEFAULT_TTL = 64;
constexpr uint8_t PROTO_UDP = 17;
// Frame layout: version, location, source ID, sequence, tuples, CRC.
constexpr std::size_t FRAME_HEADER = 54;
constexpr std::size_t FRAME_CRC = 2;
// A received frame is at most this long, so its payload is at most 255.
constexpr std::size_t RECEIVED_MAX = 311;
constexpr std::size_t PAYLOAD_MAX = RECEIVED_MAX - FRAME_HEADER - FRAME_CRC;

using Bytes = std::vector<uint8_t>;

void put16(Bytes& b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}

void put_le32(Bytes& b, uint32_t v) {
    for (int k = 0; k < 4; ++k)
        b.push_back(static_cast<uint8_t>(v >> (8 * k)));
}

void put_le16(Bytes& b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}

uint16_t ip_checksum(const uint8_t* p, std::size_t len) {
    uint32_t sum = 0;
    for (std::size_t i = 0; i + 1 < len; i += 2)
        sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

// The frame the packet came in; false for a packet that is no single frame.
bool frame_of(const j_packet* pkt, Bytes& frame) {
    if ((pkt->j_flags & PKT_MAY_FRAG) != 0)
        return false;
    std::array<uint8_t, PAYLOAD_MAX> payload{};
    std::size_t len = payload.size();
    if (j_pkt_get_payload(pkt, payload.data(), &len) == nullptr)
        return false;
    frame.assign(FRAME_HEADER + len + FRAME_CRC, 0);
    frame[0] = pkt->j_version;
    std::memcpy(&frame[1], pkt->j_location, PKT_LOCATION_LEN);
    std::memcpy(&frame[1 + PKT_LOCATION_LEN], pkt->j_src_id, PKT_ID_LEN);
    frame[FRAME_HEADER - 1] = pkt->j_seq;
    std::memcpy(&frame[FRAME_HEADER], payload.data(), len);
    return j_util_crc16_append(frame.data(), frame.size()) == 1;
}

// One record: the frame in a UDP datagram in an IPv4 packet.
Bytes record_of(const Bytes& frame, const j_packet* pkt, uint16_t port, const timespec& when) {
    sockaddr_in peer{};
    std::memcpy(&peer, &pkt->j_bgd_peer, sizeof peer);
    const std::size_t ip_len = IPV4_HEADER + UDP_HEADER + frame.size();
    Bytes ip;
    ip.reserve(ip_len);
    ip.push_back(0x45); // version 4, 20-byte header
    ip.push_back(0);
    put16(ip, static_cast<uint16_t>(ip_len));
    put16(ip, 0);      // identification
    put16(ip, 0x4000); // don't fragment
    ip.push_back(DEFAULT_TTL);
    ip.push_back(PROTO_UDP);
    put16(ip, 0); // header checksum, below
    const uint32_t src = ntohl(peer.sin_addr.s_addr);
    put16(ip, static_cast<uint16_t>(src >> 16));
    put16(ip, static_cast<uint16_t>(src));
    put16(ip, 0); // destination 0.0.0.0: not known to the gateway
    put16(ip, 0);
    const uint16_t sum = ip_checksum(ip.data(), IPV4_HEADER);
    ip[10] = static_cast<uint8_t>(sum >> 8);
    ip[11] = static_cast<uint8_t>(sum);
    put16(ip, ntohs(peer.sin_port));
    put16(ip, port);
    put16(ip, static_cast<uint16_t>(UDP_HEADER + frame.size()));
    put16(ip, 0); // no UDP checksum, which IPv4 allows
    ip.insert(ip.end(), frame.begin(), frame.end());

    Bytes rec;
    put_le32(rec, static_cast<uint32_t>(when.tv_sec));
    put_le32(rec, static_cast<uint32_t>(when.tv_nsec / 1000));
    put_le32(rec, static_cast<uint32_t>(ip.size()));
    put_le32(rec, static_cast<uint32_t>(ip.size()));
    rec.insert(rec.end(), ip.begin(), ip.end());
    return rec;
}

class PcapOutput final : public Output {
  public:
    PcapOutput(std::string spec, std::FILE* file, uint16_t port)
        : Output(std::move(spec)), file_(file), port_(port) {}
    ~PcapOutput() override { std::fclose(file_); }
    PcapOutput(const PcapOutput&) = delete;
    PcapOutput& operator=(const PcapOutput&) = delete;

    void write(const Received& r) override {
        Bytes frame;
        if (!frame_of(r.packet(), frame)) {
            ++counters_.dropped;
            return;
        }
        const Bytes rec = record_of(frame, r.packet(), port_, r.when());
        // Flushed record by record: a gateway that is killed leaves a file
        // that ends with its last whole packet.
        if (std::fwrite(rec.data(), 1, rec.size(), file_) != rec.size() || std::fflush(file_) != 0)
            ++counters_.failed;
        else
            ++counters_.written;
    }

  private:
    std::FILE* file_;
    uint16_t port_;
};

} // namespace

std::unique_ptr<Output> make_pcap_output(std::string_view spec, std::string_view arg,
                                         const OutputContext& ctx, std::string& error) {
    if (arg.empty()) {
        error = "-F pcap: needs a file name, e.g. -F pcap:/tmp/jorvanel.pcap";
        return nullptr;
    }
    const std::string path(arg);
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        error = "-F " + std::string(spec) + ": cannot write " + path + ": " + std::strerror(errno);
        return nullptr;
    }
    Bytes header;
    put_le32(header, PCAP_MAGIC);
    put_le16(header, PCAP_VERSION_MAJOR);
    put_le16(header, PCAP_VERSION_MINOR);
    put_le32(header, 0); // time zone: UTC
    put_le32(header, 0); // accuracy
    put_le32(header, PCAP_SNAPLEN);
    put_le32(header, LINKTYPE_RAW);
    if (std::fwrite(header.data(), 1, header.size(), file) != header.size() ||
        std::fflush(file) != 0) {
        error = "-F " + std::string(spec) + ": cannot write " + path + ": " + std::strerror(errno);
        std::fclose(file);
        return nullptr;
    }
    return std::make_unique<PcapOutput>(std::string(spec), file, ctx.recv_port);
}

} // namespace jorvanel::listen
