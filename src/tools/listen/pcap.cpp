// SPDX-License-Identifier: MIT
// -F pcap:FILE: every datagram the gateway's two sockets receive and send,
// written to a pcap capture file as the UDP/IPv4 packet it was (link type
// raw IPv4), so that a capture made on a gateway without Wireshark can be
// read elsewhere with Wireshark, tshark and the project's dissector.
//
// The datagrams come from the library's socket taps, not from the packets
// the outputs see: what the receive path drops (duplicates, garbage, packets
// for other nodes), the parts of transfers it reassembles, the answers it
// sends by itself and the commands sent for MQTT are all in the file, and
// the -f filters do not apply.
//
// Addresses: a received datagram is written from its sender's address and
// port to the receive socket's port. The socket is bound to every interface
// and does not learn which address the datagram was sent to; the library
// broadcasts unless told otherwise, so the destination written is the
// broadcast address of the sender's network (the gateway's own address on
// it for a network without broadcast, such as loopback; 0.0.0.0 for a sender
// on no local network). A sent datagram is written from the gateway's
// address on the destination's network and the socket's port to the
// destination it was sent to.
//
// Each record goes to the file with one write call and nothing is buffered,
// so a gateway killed at any point (kill -9 included) leaves every record
// written so far; only a kill inside that one call could cut the last
// record short. A write that the disk cuts short is taken back, so the file
// stays readable; the record is counted as failed.
#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

#include <libjorvanel/socket.h>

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
constexpr std::size_t IPV4_MAX = 65535;
constexpr uint8_t DEFAULT_TTL = 64;
constexpr uint8_t PROTO_UDP = 17;
constexpr long NS_PER_US = 1000;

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

// One IPv4 network of the machine (addresses in network byte order).
struct LocalNet {
    uint32_t addr;
    uint32_t mask;
    uint32_t broadcast; // 0 for a network without one
};

std::vector<LocalNet> local_networks() {
    std::vector<LocalNet> nets;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return nets;
    for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
        if (i->ifa_addr == nullptr || i->ifa_netmask == nullptr ||
            i->ifa_addr->sa_family != AF_INET)
            continue;
        LocalNet n{};
        n.addr = reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr;
        n.mask = reinterpret_cast<const sockaddr_in*>(i->ifa_netmask)->sin_addr.s_addr;
        if ((i->ifa_flags & IFF_BROADCAST) != 0 && i->ifa_broadaddr != nullptr &&
            i->ifa_broadaddr->sa_family == AF_INET)
            n.broadcast = reinterpret_cast<const sockaddr_in*>(i->ifa_broadaddr)->sin_addr.s_addr;
        nets.push_back(n);
    }
    freeifaddrs(list);
    return nets;
}

// The local network that holds the address (its broadcast address counts),
// or null.
const LocalNet* network_of(const std::vector<LocalNet>& nets, uint32_t addr) {
    for (const LocalNet& n : nets) {
        if ((addr & n.mask) == (n.addr & n.mask) || (n.broadcast != 0 && addr == n.broadcast))
            return &n;
    }
    return nullptr;
}

// The UDP datagram in an IPv4 packet, after the record header.
void append_ipv4_udp(Bytes& rec, const sockaddr_in& from, const sockaddr_in& to,
                     const uint8_t* data, std::size_t len) {
    const std::size_t start = rec.size();
    rec.push_back(0x45); // version 4, 20-byte header
    rec.push_back(0);
    put16(rec, static_cast<uint16_t>(IPV4_HEADER + UDP_HEADER + len));
    put16(rec, 0);      // identification
    put16(rec, 0x4000); // don't fragment
    rec.push_back(DEFAULT_TTL);
    rec.push_back(PROTO_UDP);
    put16(rec, 0); // header checksum, below
    for (const in_addr a : {from.sin_addr, to.sin_addr}) {
        const auto* b = reinterpret_cast<const uint8_t*>(&a.s_addr);
        rec.insert(rec.end(), b, b + sizeof a.s_addr);
    }
    const uint16_t sum = ip_checksum(&rec[start], IPV4_HEADER);
    rec[start + 10] = static_cast<uint8_t>(sum >> 8);
    rec[start + 11] = static_cast<uint8_t>(sum);
    put16(rec, ntohs(from.sin_port));
    put16(rec, ntohs(to.sin_port));
    put16(rec, static_cast<uint16_t>(UDP_HEADER + len));
    put16(rec, 0); // no UDP checksum, which IPv4 allows
    rec.insert(rec.end(), data, data + len);
}

class PcapOutput final : public Output {
  public:
    PcapOutput(std::string spec, int file, const OutputContext& ctx)
        : Output(std::move(spec)), file_(file), sockets_{ctx.recv_fd, ctx.send_fd},
          nets_(local_networks()) {
        for (const int fd : sockets_)
            j_socket_set_tap(fd, on_datagram, this);
    }
    ~PcapOutput() override {
        for (const int fd : sockets_)
            j_socket_set_tap(fd, nullptr, nullptr);
        close(file_);
    }
    PcapOutput(const PcapOutput&) = delete;
    PcapOutput& operator=(const PcapOutput&) = delete;

    // The datagrams come from the taps, not from the packets.
    void write(const Received& /*r*/) override {}

  private:
    static void on_datagram(void* user, int direction, const uint8_t* data, size_t len,
                            const sockaddr_in* from, const sockaddr_in* to) {
        static_cast<PcapOutput*>(user)->record(direction, data, len, *from, *to);
    }

    void record(int direction, const uint8_t* data, std::size_t len, sockaddr_in from,
                sockaddr_in to) {
        if (len > IPV4_MAX - IPV4_HEADER - UDP_HEADER) {
            ++counters_.dropped; // no IPv4 packet holds it
            return;
        }
        if (direction == J_TAP_IN && to.sin_addr.s_addr == INADDR_ANY) {
            if (const LocalNet* n = network_of(nets_, from.sin_addr.s_addr))
                to.sin_addr.s_addr = n->broadcast != 0 ? n->broadcast : n->addr;
        } else if (direction == J_TAP_OUT && from.sin_addr.s_addr == INADDR_ANY) {
            if (const LocalNet* n = network_of(nets_, to.sin_addr.s_addr))
                from.sin_addr.s_addr = n->addr;
        }
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        const auto ip_len = static_cast<uint32_t>(IPV4_HEADER + UDP_HEADER + len);
        Bytes rec;
        rec.reserve(16 + ip_len);
        put_le32(rec, static_cast<uint32_t>(now.tv_sec));
        put_le32(rec, static_cast<uint32_t>(now.tv_nsec / NS_PER_US));
        put_le32(rec, ip_len);
        put_le32(rec, ip_len);
        append_ipv4_udp(rec, from, to, data, len);
        if (write_whole(rec))
            ++counters_.written;
        else
            ++counters_.failed;
    }

    // One write call for the record; a partial one (a full disk) is taken
    // back so that the file still ends with a whole record.
    bool write_whole(const Bytes& rec) {
        const off_t end = lseek(file_, 0, SEEK_CUR);
        ssize_t n = -1;
        do {
            n = ::write(file_, rec.data(), rec.size());
        } while (n < 0 && errno == EINTR);
        if (n == static_cast<ssize_t>(rec.size()))
            return true;
        if (n > 0 && end >= 0 && ftruncate(file_, end) == 0)
            lseek(file_, end, SEEK_SET);
        return false;
    }

    int file_;
    int sockets_[2];
    std::vector<LocalNet> nets_;
};

// Only one pcap output: a socket has one tap.
bool pcap_output_made = false;

} // namespace

std::unique_ptr<Output> make_pcap_output(std::string_view spec, std::string_view arg,
                                         const OutputContext& ctx, std::string& error) {
    if (arg.empty()) {
        error = "-F pcap: needs a file name, e.g. -F pcap:/tmp/jorvanel.pcap";
        return nullptr;
    }
    if (pcap_output_made) {
        error = "-F " + std::string(spec) + ": only one -F pcap: output can be given";
        return nullptr;
    }
    const std::string path(arg);
    const int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (file < 0) {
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
    errno = 0;
    if (::write(file, header.data(), header.size()) != static_cast<ssize_t>(header.size())) {
        error = "-F " + std::string(spec) + ": cannot write " + path + ": " +
                std::strerror(errno != 0 ? errno : ENOSPC);
        close(file);
        return nullptr;
    }
    pcap_output_made = true;
    return std::make_unique<PcapOutput>(std::string(spec), file, ctx);
}

} // namespace jorvanel::listen
