// SPDX-License-Identifier: MIT
// The receive path's handling of datagrams: j_socket_recv on a socket of the
// registry whose descriptor is one end of a local datagram socket pair, so
// that each fuzzed datagram is written into the other end and read by the
// library exactly as one from the network. Nothing leaves the process: the
// sockets have no destinations, and the fragmentation engine's sends and
// acknowledgements are replaced by ones that build the packet and report
// success without sending it.
//
// Input: a settings byte, a length byte for a transfer that this node starts
// sending before the datagrams arrive (so that acknowledgements of its parts
// meet a transfer), then datagrams, each as a control byte, a two-byte
// length (little endian) and the bytes. Control bits: 0 write version 2
// into byte 0; 1 replace the last two bytes by the right CRC; 2 write the
// peer's node ID as source ID. Datagrams longer than the receive buffer
// arrive cut, as from the network.
//
// Checked beside the sanitizers: a datagram that parses and carries no CAD
// tuple is returned with its payload when the duplicate filter is off (a
// peer's plain packet is never lost); a part of a transfer is recognised
// from its bytes exactly when parsing and the decision find one, with the
// same values; and every packet and transfer is released once the state is
// cleared after each input.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include <libjorvanel/frag.h>
#include <libjorvanel/packet.h>
#include <libjorvanel/socket.h>
#include <libjorvanel/util.h>

#include "_acktypes.h"
#include "_frag.h"
#include "_socket.h"

#include "fuzz_input.h"

using namespace jorvanel;

namespace {

constexpr uint8_t MY_ID[PKT_ID_LEN] = {1, 1, 1, 1, 0, 0, 0, 1};
constexpr uint8_t PEER_ID[PKT_ID_LEN] = {1, 1, 1, 1, 0, 0, 0, 2};
constexpr uint8_t DATA_TYPE[2] = {0x12, 0x34};
constexpr size_t MAX_DATAGRAMS = 64;
constexpr size_t MAX_DATAGRAM_LEN = 400; // beyond the receive buffer, to see cutting
constexpr size_t SRC_ID_OFFSET = 1 + PKT_LOCATION_LEN;

constexpr uint8_t CTL_VERSION = 0x1;
constexpr uint8_t CTL_CRC = 0x2;
constexpr uint8_t CTL_PEER = 0x4;

constexpr uint8_t CFG_AUTOACK = 0x01;
constexpr uint8_t CFG_RECV_ALL = 0x02;
constexpr uint8_t CFG_FRAGMENTATION = 0x04;
constexpr uint8_t CFG_DUPFILTER = 0x08;
constexpr uint8_t CFG_ANSWER_SOCKET = 0x10;
constexpr uint8_t CFG_SEND_TRANSFER = 0x20;
constexpr uint8_t CFG_ONE_LASTACK = 0x40;

struct PacketFree {
    void operator()(j_packet* p) const { j_pkt_free(p); }
};
using Packet = std::unique_ptr<j_packet, PacketFree>;

// Touches every byte of the packet's tuples, as a real send would.
void serialize(const j_packet* pkt) {
    std::vector<uint8_t> buf(j_pkt_get_payload_length(pkt) + 1);
    size_t len = buf.size();
    j_pkt_get_payload(pkt, buf.data(), &len);
}

int quiet_send(int fd_out, std::span<const uint8_t> part) {
    // The part's frame is built (and offered to a socket without
    // destinations); the engine is told that it went out.
    _frag_default_io().send(fd_out, part);
    return 1;
}

int quiet_ack(int fd_out, const PartView& part) {
    // The answer is built (and offered to a socket without destinations);
    // the engine is told that it went out.
    _send_answer(fd_out, part.src_id, part.cac, part.cad);
    return 0;
}

bool same_tuple(const TupleRef& a, const TupleRef& b) {
    if (!a || !b)
        return !a && !b;
    return a.type[0] == b.type[0] && a.type[1] == b.type[1] && a.len == b.len &&
           (a.len == 0 || std::memcmp(a.data, b.data, a.len) == 0);
}

// A part is taken from the datagram's bytes exactly when parsing and the
// decision call it one, and the engine then sees what the parsed packet
// would show it.
void check_part_request(std::span<const uint8_t> frame, const j_packet* parsed) {
    const auto request = _part_request(frame, MY_ID);
    bool fragment = false;
    if (parsed != nullptr) {
        DupRing ring;
        j_packetlist list = TAILQ_HEAD_INITIALIZER(list);
        RepeatList lastacks{list};
        const RecvSettings settings{SOCKET_FRAGMENTATION, MY_ID, true, true};
        fragment =
            _recv_decide(*parsed, settings, ring, lastacks, 5).verdict == RecvVerdict::Fragment;
        _lastacks_clear(lastacks);
    }
    FUZZ_CHECK(request.has_value() == fragment);
    if (!request)
        return;
    const PartView& v = request->part;
    const PartView w = _part_view(*parsed);
    FUZZ_CHECK(std::memcmp(v.src_id, w.src_id, PKT_ID_LEN) == 0);
    FUZZ_CHECK(v.ack_seq == w.ack_seq && v.kind == w.kind && request->seq == parsed->j_seq);
    FUZZ_CHECK(same_tuple(v.first, w.first) && same_tuple(v.cac, w.cac) &&
               same_tuple(v.cad, w.cad));
    FUZZ_CHECK(same_tuple(v.find(DATA_TYPE), w.find(DATA_TYPE)));
}

// A registry record for one end of the socket pair, bound, non-blocking and
// without destinations. Released by j_socket_close.
void add_socket(int fd, int flags) {
    auto* sock = static_cast<j_socket*>(std::calloc(1, sizeof(j_socket)));
    FUZZ_CHECK(sock != nullptr);
    sock->fd = fd;
    sock->ack_retry = SOCKET_DEFAULT_RETRIES;
    sock->ack_to = SOCKET_DEFAULT_TIMEOUT_MS;
    std::memcpy(sock->my_id, MY_ID, sizeof MY_ID);
    sock->socket_flags = flags | SOCKET_BOUND;
    TAILQ_INSERT_TAIL(&j_allsockets, sock, entries);
}

bool has_cad(const j_packet* pkt) {
    j_acl_tuple* t = nullptr;
    return j_acl_findfirst(pkt, ACL_TYPE_CAD, &t) >= 0 && t != nullptr;
}

// Everything a run leaves in process-wide state is released, so that each
// input starts alike and the leak check sees what one input leaked.
void clear_state() {
    while (j_frag* f = TAILQ_FIRST(&j_allfrags)) {
        uint8_t partner[PKT_ID_LEN];
        std::memcpy(partner, f->partner_address, sizeof partner);
        j_frag_abort(partner);
        FUZZ_CHECK(j_frag_delete(partner) == 1);
    }
    _frag_forget_completions();
    _lastacks_clear(repeat_list);
    lastdups = DupRing{};
}

class Reader {
  public:
    Reader(const uint8_t* data, size_t size) : p_(data), end_(data + size) {}
    bool empty() const { return p_ == end_; }
    uint8_t byte() { return p_ < end_ ? *p_++ : 0; }
    std::vector<uint8_t> bytes(size_t n) {
        n = std::min(n, static_cast<size_t>(end_ - p_));
        std::vector<uint8_t> out(p_, p_ + n);
        p_ += n;
        return out;
    }

  private:
    const uint8_t* p_;
    const uint8_t* end_;
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FragIo io = _frag_default_io();
    io.send = quiet_send;
    io.ack = quiet_ack;
    _frag_set_io(io);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Reader in(data, size);
    const uint8_t cfg = in.byte();
    const uint8_t transfer_len = in.byte();

    int pair[2];
    if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0)
        return 0;
    const int fd_in = pair[0];
    const int feed = pair[1];
    int flags = 0;
    if (cfg & CFG_AUTOACK)
        flags |= SOCKET_AUTOACK;
    if (cfg & CFG_RECV_ALL)
        flags |= SOCKET_RECV_ALL;
    if (cfg & CFG_FRAGMENTATION)
        flags |= SOCKET_FRAGMENTATION;
    if (cfg & CFG_DUPFILTER)
        flags |= SOCKET_DUPFILTER;
    add_socket(fd_in, flags);
    // The answer socket: the feeding end, registered without destinations.
    add_socket(feed, 0);
    const int fd_out = (cfg & CFG_ANSWER_SOCKET) ? feed : 0;
    max_lastacks = (cfg & CFG_ONE_LASTACK) ? 1 : 5;

    if (cfg & CFG_SEND_TRANSFER) {
        std::vector<uint8_t> payload(transfer_len, 0x5A);
        j_socket_send_buffer(feed, fd_in, payload.data(), transfer_len, PEER_ID, DATA_TYPE);
    }

    for (size_t i = 0; i < MAX_DATAGRAMS && !in.empty(); ++i) {
        const uint8_t ctl = in.byte();
        size_t len = in.byte();
        len |= static_cast<size_t>(in.byte()) << 8;
        std::vector<uint8_t> dgram = in.bytes(len % (MAX_DATAGRAM_LEN + 1));
        if ((ctl & CTL_VERSION) && !dgram.empty())
            dgram[0] = PKT_VERSION;
        if ((ctl & CTL_PEER) && dgram.size() >= SRC_ID_OFFSET + PKT_ID_LEN)
            std::memcpy(&dgram[SRC_ID_OFFSET], PEER_ID, PKT_ID_LEN);
        // The library reads at most its buffer's worth; the CRC is made over
        // what it will see.
        const size_t seen = std::min(dgram.size(), RECV_BUFFER_SIZE);
        if ((ctl & CTL_CRC) && seen >= 3)
            j_util_crc16_append(dgram.data(), seen);

        if (send(feed, dgram.data(), dgram.size(), 0) != static_cast<ssize_t>(dgram.size()))
            break;

        // What the datagram is on its own, to check that a plain packet
        // gets through.
        Packet alone(j_pkt_alloc());
        const bool parses = alone && j_pkt_parse(alone.get(), dgram.data(), seen) == 0;
        const bool plain = parses && !has_cad(alone.get());
        check_part_request(std::span<const uint8_t>(dgram.data(), seen),
                           parses ? alone.get() : nullptr);

        Packet got(j_socket_recv(fd_in, fd_out));
        if (plain && !(flags & SOCKET_DUPFILTER)) {
            FUZZ_CHECK(got != nullptr);
            FUZZ_CHECK(std::memcmp(got->j_src_id, alone->j_src_id, PKT_ID_LEN) == 0);
            FUZZ_CHECK(got->j_payload_size == alone->j_payload_size);
        }
        if (got)
            serialize(got.get());
    }

    clear_state();
    j_socket_close(fd_in);
    j_socket_close(feed);
    return 0;
}
