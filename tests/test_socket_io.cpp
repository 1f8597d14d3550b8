// SPDX-License-Identifier: MIT
// Sending and receiving through real sockets in one process: stamping and
// sequence numbers, forwarding, drops in blocking and non-blocking mode, the
// duplicate filter, automatic answers, raw and filtered receives, addressed
// and acknowledged sends, and bulk sends as fragmented transfers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <libjorvanel/filter.h>
#include <libjorvanel/frag.h>

#include "_frag.h"
#include "_socket.h"
#include "test_socket_support.h"

using namespace socket_test;

namespace {

// Base port of this file: tests offset peers and answer sockets from it (PORT + 1 to PORT + 9) so
// that each socket in one test has a port of its own.
constexpr uint16_t PORT = 7200;
// How long a datagram already sent may take to arrive: generous, as a loaded
// machine may be slow to deliver it; only a fault waits the whole time.
constexpr int WAIT_MS = 5000;
constexpr int NO_SOCKET_FD = 4321; // a handle that names no socket

// The two node IDs differ only in their last byte; the *_BYTES forms below are the same eight
// bytes as tuple data, the form a CAD tuple carries.
const Id NODE_A{1, 1, 1, 1, 10, 0, 0, 1};
const Id NODE_B{1, 1, 1, 1, 10, 0, 0, 2};
const Bytes NODE_A_BYTES(NODE_A.begin(), NODE_A.end());
const Bytes NODE_B_BYTES(NODE_B.begin(), NODE_B.end());

// A sending socket on va whose one destination is the broadcast address, so
// every send is one datagram.
int open_sender(uint16_t port = PORT) {
    return j_socket_open(inet(ADDR_VA), inet(ADDR_BCAST), port);
}

// A receiving socket on all interfaces, bound at once.
int open_receiver(uint16_t port = PORT) {
    const int fd = j_socket_open(0, 0, port);
    // The result of this zero-wait select is ignored: the call is made so that the port is bound
    // before any peer sends, as the receivers of these tests expect datagrams sent right after
    // opening to be waiting.
    j_socket_select(fd, 0);
    return fd;
}

// One received frame taken apart by split; crc_ok tells whether the trailing two bytes match the
// rest.
struct Frame {
    uint8_t version;
    Bytes location;
    Id src;
    uint8_t seq;
    Bytes payload;
    bool crc_ok;
};

// Frame layout as split reads it: byte 0 version, bytes 1 to 44 location, 45 to 52 source ID, 53
// sequence number, then the payload up to the last two bytes, which hold the CRC; e.g. the 62-byte
// frame of the first test splits into 56 bytes of frame and a 6-byte payload.
Frame split(const Bytes& f) {
    Frame out{};
    // 56 bytes is a frame with an empty payload; anything shorter leaves out value-initialised, so
    // every field is zero and crc_ok is false.
    if (f.size() < 56)
        return out;
    out.version = f[0];
    out.location.assign(f.begin() + 1, f.begin() + 45);
    std::memcpy(out.src.data(), &f[45], 8);
    out.seq = f[53];
    out.payload.assign(f.begin() + 54, f.end() - 2);
    // The check runs over the whole frame, trailing CRC included, and returns 1 when the CRC fits.
    out.crc_ok = j_util_crc16_check(f.data(), f.size()) == 1;
    return out;
}

// Receives on a non-blocking socket until a packet comes or the time is up.
Packet recv_within(int fd_in, int fd_out, int wait_ms = WAIT_MS) {
    // Elapsed time is an unsigned difference, so a wrap of the 32-bit millisecond clock during the
    // wait still gives the right elapsed value.
    const uint32_t start = j_util_getmstime();
    while (j_util_getmstime() - start < static_cast<uint32_t>(wait_ms)) {
        // Waits in 20 ms slices; a receive that drops its datagram (nullptr) does not end the
        // wait, only a packet or the deadline does.
        if (j_socket_select(fd_in, 20) != 1)
            continue;
        if (j_packet* p = j_socket_recv(fd_in, fd_out))
            return Packet(p);
    }
    return nullptr;
}

TEST(SocketSend, StampsVersionLocationIdAndNextSequence) {
    RawPeer peer(PORT);
    Socket s(open_sender());
    j_socket_set_id(s, NODE_A.data());
    std::string loc = "7";
    // Builds "7.7. … .7" with 44 numbers, which the socket stamps as 44 location bytes of value 7.
    for (int i = 1; i < 44; ++i)
        loc += ".7";
    j_socket_set_loc_str(s, loc.c_str());
    // Read before sending because the stamped sequence is the socket's next one, before + 1 kept
    // to 8 bits.
    const uint8_t before = j_socket_get_last_seq(s);
    Packet p = make_packet({{"dat", {1, 2, 3}}});
    ASSERT_EQ(j_socket_send(s, p.get()), 1);
    auto got = peer.recv(WAIT_MS);
    ASSERT_TRUE(got);
    const Frame f = split(*got);
    // 56 bytes of header and CRC around the 6-byte payload of the one "dat" tuple.
    EXPECT_EQ(got->size(), 56u + 6u);
    EXPECT_EQ(f.version, 2);
    EXPECT_EQ(f.location, Bytes(44, 7));
    EXPECT_EQ(f.src, NODE_A);
    EXPECT_EQ(f.seq, static_cast<uint8_t>(before + 1));
    EXPECT_EQ(f.payload, payload({{"dat", {1, 2, 3}}}));
    EXPECT_TRUE(f.crc_ok);
    // The stamped fields stay in the caller's packet.
    EXPECT_EQ(id_of(j_pkt_get_srcid(p.get())), NODE_A);
    EXPECT_EQ(j_pkt_get_seq(p.get()), f.seq);
}

// Parts and answers go out from their serialized tuples, without a packet:
// their frames must be byte for byte those of a new packet holding the same
// tuples, apart from the next sequence number (and the source ID an answer
// speaks for).
TEST(SocketSend, PayloadSentStraightIsTheFrameOfAPacketWithItsTuples) {
    RawPeer peer(PORT);
    Socket s(open_sender());
    j_socket_set_id(s, NODE_A.data());
    std::string loc = "3";
    // Location "3.1.2. … .43": every byte differs from its neighbours, so a shifted or misplaced
    // location byte would show in the byte-for-byte comparison.
    for (int i = 1; i < 44; ++i)
        loc += "." + std::to_string(i);
    j_socket_set_loc_str(s, loc.c_str());
    const std::vector<Tuple> tuples = {
        {"fil", Bytes(45, 0xA5)}, {"CAD", NODE_B_BYTES}, {"CAC", {0x02, 0x07}}};
    const Bytes body = payload(tuples);
    // Two rounds: nullptr sends under the socket's own ID; NODE_B is set on the packet and passed
    // to _socket_send_payload, so both frames speak for the same other ID.
    for (const Id* src : {static_cast<const Id*>(nullptr), &NODE_B}) {
        SCOPED_TRACE(src == nullptr ? "the socket's ID" : "another ID");
        Packet p = make_packet(tuples);
        if (src != nullptr)
            j_pkt_set_srcid(p.get(), src->data());
        ASSERT_EQ(j_socket_send(s, p.get()), 1);
        // The straight send takes the next sequence number after the packet send, so its frame
        // differs only in byte 53 and therefore in the CRC.
        ASSERT_EQ(jorvanel::_socket_send_payload(jorvanel::_get_socket(s),
                                                 src != nullptr ? src->data() : nullptr, body),
                  1);
        auto by_packet = peer.recv(WAIT_MS);
        auto straight = peer.recv(WAIT_MS);
        ASSERT_TRUE(by_packet && straight);
        ASSERT_EQ(straight->size(), by_packet->size());
        EXPECT_EQ(split(*straight).seq, static_cast<uint8_t>(split(*by_packet).seq + 1));
        EXPECT_TRUE(split(*straight).crc_ok);
        // With the sequence byte made equal, the CRC must follow.
        Bytes expected = *by_packet;
        // Copies the straight frame's sequence byte into the packet frame and recomputes its CRC
        // in the last two bytes; after that the two frames must match exactly.
        expected[53] = (*straight)[53];
        j_util_crc16_append(expected.data(), expected.size());
        EXPECT_EQ(*straight, expected);
    }
    // An empty payload and one of 65 bytes are both refused; this internal call reports failure as
    // a negative errno value, not as -1 with errno set.
    EXPECT_EQ(jorvanel::_socket_send_payload(jorvanel::_get_socket(s), nullptr, Bytes{}), -EPROTO);
    EXPECT_EQ(jorvanel::_socket_send_payload(jorvanel::_get_socket(s), nullptr, Bytes(65, 0)),
              -EPROTO);
}

TEST(SocketSend, SequenceNumbersFollowTheSocketAndACallerChoiceAppliesOnce) {
    RawPeer peer(PORT);
    Socket s(open_sender());
    // Sets the counter directly so the next two sends show the wrap: 254 + 1 = 255, then 255 + 1 =
    // 0.
    jorvanel::_get_socket(s)->last_seq = 254;
    Packet p = make_packet({{"dat", {1}}});
    j_socket_send(s, p.get());
    j_socket_send(s, p.get());
    // A caller-chosen sequence is used for one send only; the send after it continues from the
    // socket's own counter, giving 1 and not 101.
    j_pkt_set_seq(p.get(), 100);
    j_socket_send(s, p.get());
    j_socket_send(s, p.get());
    std::vector<int> seqs;
    for (const Bytes& d : peer.drain(100))
        seqs.push_back(split(d).seq);
    EXPECT_EQ(seqs, (std::vector<int>{255, 0, 100, 1}));
}

TEST(SocketSend, RefusedPackets) {
    Socket s(open_sender());
    const uint8_t before = j_socket_get_last_seq(s);
    Packet empty(j_pkt_alloc());
    errno = 0;
    EXPECT_EQ(j_socket_send(s, empty.get()), -1);
    EXPECT_EQ(errno, EPROTO);
    // The refused packet still used up a sequence number: the counter moved on by one although
    // nothing was sent.
    EXPECT_EQ(j_socket_get_last_seq(s), static_cast<uint8_t>(before + 1));

    Packet frag(j_pkt_alloc());
    const Bytes big(100, 5);
    // A 100-byte tuple added with the last argument 1 makes the packet fragmentable (see
    // FragmentablePacketStartsATransferInstead); a plain send refuses it with EPROTO instead of
    // splitting it.
    ASSERT_EQ(j_acl_add_str(frag.get(), "big", big.data(), big.size(), 1), 0);
    errno = 0;
    EXPECT_EQ(j_socket_send(s, frag.get()), -1);
    EXPECT_EQ(errno, EPROTO);

    errno = 0;
    EXPECT_EQ(j_socket_send(s, nullptr), -1);
    EXPECT_EQ(errno, EINVAL);

    Packet p = make_packet({{"dat", {1}}});
    // With no interfaces left there is nowhere to send, so both the packet send and the raw send
    // return -1.
    jorvanel::_get_socket(s)->num_interfaces = 0;
    EXPECT_EQ(j_socket_send(s, p.get()), -1);
    EXPECT_EQ(j_socket_send_raw(s, Bytes{1}.data(), 1), -1);
}

TEST(SocketSend, ForwardedPacketCarriesTheSendingSocketsIdAndLocation) {
    constexpr uint16_t OTHER_PORT = PORT + 1;
    RawPeer peer(OTHER_PORT);
    Socket a(open_sender());
    Socket b(open_receiver());
    Socket c(open_sender(OTHER_PORT));
    j_socket_set_id(a, NODE_A.data());
    j_socket_set_id(c, NODE_B.data());
    std::string loc = "3";
    for (int i = 1; i < 44; ++i)
        loc += ".3";
    j_socket_set_loc_str(c, loc.c_str());

    Packet p = make_packet({{"dat", {4, 5}}});
    ASSERT_EQ(j_socket_send(a, p.get()), 1);
    // Blocking receive with no answer socket (0): the packet from a is the only datagram sent to
    // PORT.
    Packet in(j_socket_recv(b, 0));
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(id_of(in->j_src_id), NODE_A);
    sockaddr_in peer_addr{}; // j_bgd_peer need not be aligned for sockaddr_in
    std::memcpy(&peer_addr, &in->j_bgd_peer, sizeof peer_addr);
    // The recorded peer is the address a sends from, ADDR_VA.
    EXPECT_EQ(peer_addr.sin_addr.s_addr, inet(ADDR_VA));
    // a has never received: it sends from a port of the system's.

    const uint8_t c_seq = j_socket_get_last_seq(c);
    // Forwarding the received packet through c restamps it with c's ID, c's location and c's next
    // sequence; the payload goes out unchanged.
    ASSERT_EQ(j_socket_send(c, in.get()), 1);
    auto got = peer.recv(WAIT_MS);
    ASSERT_TRUE(got);
    const Frame f = split(*got);
    EXPECT_EQ(f.src, NODE_B);
    EXPECT_EQ(f.location, Bytes(44, 3));
    EXPECT_EQ(f.seq, static_cast<uint8_t>(c_seq + 1));
    EXPECT_EQ(f.payload, payload({{"dat", {4, 5}}}));
}

// What a non-blocking receive reports for each kind of datagram.
TEST(SocketRecv, NonBlockingReportsEachDrop) {
    RawPeer peer(PORT + 2);
    Socket r(open_receiver());
    j_socket_set_id(r, NODE_B.data());
    j_socket_set_option(r, SOCKET_BLOCKING, 0);
    struct Row {
        // Each row is one datagram and the errno the non-blocking receive must leave; errno is
        // checked even on success, where it must stay 0.
        const char* name;
        Bytes datagram;
        int err; // 0: a packet is returned
    };
    // A default header for every row; only the payload decides the outcome.
    Header h;
    // Garbage and a flipped CRC bit give EILSEQ; a CAD naming NODE_A and a type-0x07 CAC to this
    // node are dropped with EAGAIN; a fragment (CAC type 0x04) without SOCKET_FRAGMENTATION is
    // refused with EPROTO; only the plain frame yields a packet.
    const std::vector<Row> rows = {
        {"garbage", Bytes{1, 2, 3}, EILSEQ},
        {"bad_crc",
         [&] {
             Bytes f = frame(h, payload({{"dat", {1}}}));
             f.back() ^= 1;
             return f;
         }(),
         EILSEQ},
        {"other_node", frame(h, payload({{"CAD", NODE_A_BYTES}})), EAGAIN},
        {"ack_type3", frame(h, payload({{"CAD", NODE_B_BYTES}, {"CAC", {0x07, 1}}})), EAGAIN},
        {"fragment_not_served",
         frame(h, payload({{"dat", {1}}, {"CAD", NODE_B_BYTES}, {"CAC", {0x04, 0}}})), EPROTO},
        {"plain", frame(h, payload({{"dat", {1}}})), 0},
    };
    for (const Row& row : rows) {
        ASSERT_TRUE(peer.send_to(ADDR_VA, PORT, row.datagram));
        // The select ensures the datagram is waiting, so the non-blocking receive reports on that
        // datagram and not on an empty queue.
        ASSERT_EQ(j_socket_select(r, WAIT_MS), 1) << row.name;
        errno = 0;
        Packet p(j_socket_recv(r, 0));
        EXPECT_EQ(p != nullptr, row.err == 0) << row.name;
        EXPECT_EQ(errno, row.err) << row.name;
    }
    errno = 0;
    EXPECT_EQ(j_socket_recv(r, 0), nullptr);
    EXPECT_EQ(errno, EAGAIN) << "nothing waiting";

    // With SOCKET_RECV_ALL the packet for another node and the fragment come through.
    j_socket_set_option(r, SOCKET_RECV_ALL, 1);
    // rows[2] (addressed to NODE_A) and rows[4] (the unserved fragment) are sent again; with
    // SOCKET_RECV_ALL both must now be returned as packets.
    peer.send_to(ADDR_VA, PORT, rows[2].datagram);
    peer.send_to(ADDR_VA, PORT, rows[4].datagram);
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(j_socket_select(r, WAIT_MS), 1);
        EXPECT_NE(Packet(j_socket_recv(r, 0)), nullptr) << i;
    }
}

TEST(SocketRecv, FragmentWithoutAnAnswerSocketStartsNoTransfer) {
    RawPeer peer(PORT + 2);
    Socket r(open_receiver());
    j_socket_set_id(r, NODE_B.data());
    j_socket_set_option(r, SOCKET_FRAGMENTATION, 1);
    Header h;
    h.src = Id{4, 4, 4, 4, 4, 4, 4, 4};
    // A first part (CAC type 0x02, index 0) addressed to this node with fragmentation on, but
    // received with fd_out 0, so there is no socket to answer through.
    peer.send_to(ADDR_VA, PORT,
                 frame(h, payload({{"dat", {1}}, {"CAD", NODE_B_BYTES}, {"CAC", {0x02, 0}}})));
    errno = 0;
    // The blocking receive still returns at once: EPROTO ends the call instead of reading on, and
    // no transfer is recorded for the sender's ID.
    EXPECT_EQ(j_socket_recv(r, 0), nullptr);
    EXPECT_EQ(errno, EPROTO);
    EXPECT_EQ(j_frag_get_frag(h.src.data()), nullptr);
}

// First parts from many node IDs (forged ones, say) that never go on: each
// starts a receiving transfer, which its inactivity time-out gives up. The
// given-up ones hold no data, and only the 32 most recent stay listed, so
// such a flood cannot grow the transfer list without bound.
TEST(SocketRecv, GivenUpReceivingTransfersOfManyNodesAreNotKeptWithoutBound) {
    constexpr int NODES = 100;
    constexpr int KEPT = 32;
    RawPeer peer(PORT + 2);
    Socket r(open_receiver());
    Socket answers(open_receiver(PORT + 4)); // answers go to another port
    j_socket_set_id(r, NODE_B.data());
    j_socket_set_option(r, SOCKET_FRAGMENTATION, 1);
    j_socket_set_option(r, SOCKET_BLOCKING, 0);
    // A receiving transfer is given up 1 x (1000 + 13) ms after its last
    // part: one try (of the answer socket), the receiving socket's time-out.
    // Long enough that no transfer is given up while the first parts still
    // arrive, even when a loaded machine stalls the loop.
    j_socket_set_retry(r, 1, 1000);
    j_socket_set_retry(answers, 1, 1000);
    // Each index gives a distinct node ID in its last two bytes, e.g. i = 300 gives …, 1, 44.
    auto node = [](int i) {
        return Id{9, 9, 9, 9, 0, 0, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
    };
    for (int i = 0; i < NODES; ++i) {
        Header h;
        h.src = node(i);
        ASSERT_TRUE(peer.send_to(
            ADDR_VA, PORT,
            frame(h, payload({{"dat", Bytes(45, 1)}, {"CAD", NODE_B_BYTES}, {"CAC", {0x02, 0}}}))));
        ASSERT_EQ(j_socket_select(r, WAIT_MS), 1);
        // Each first part is taken into a new receiving transfer and answered through answers, so
        // the receive returns nullptr.
        EXPECT_EQ(j_socket_recv(r, answers), nullptr);
    }
    // Counts every entry of the process-wide transfer list, whichever socket it belongs to.
    auto listed = [] {
        int n = 0;
        j_frag* f = nullptr;
        TAILQ_FOREACH(f, &jorvanel::j_allfrags, entries)
        ++n;
        return n;
    };
    // One transfer per node before any time-out has run.
    EXPECT_EQ(listed(), NODES);
    // 1100 ms is past the 1013 ms time-out of every transfer started in the loop above.
    j_util_sleepms(1100);
    EXPECT_EQ(j_socket_recv(r, answers), nullptr); // the time-outs run: all are given up
    EXPECT_EQ(j_socket_recv(r, answers), nullptr); // the oldest given-up ones are removed
    // Of 100 given-up transfers only the 32 most recent remain: nodes 68 to 99 stay listed as
    // FRAG_ABORTED, node 0 is gone.
    EXPECT_EQ(listed(), KEPT);
    for (int i = NODES - KEPT; i < NODES; ++i)
        EXPECT_EQ(j_frag_get_status(node(i).data(), FRAG_STATEFLAG), FRAG_ABORTED) << i;
    EXPECT_EQ(j_frag_get_frag(node(0).data()), nullptr);
    // The list is process-wide, so every remaining entry is aborted and deleted here; later tests
    // would otherwise find these transfers.
    while (j_frag* f = TAILQ_FIRST(&jorvanel::j_allfrags)) {
        const Id partner = id_of(f->partner_address);
        j_frag_abort(partner.data());
        ASSERT_EQ(j_frag_delete(partner.data()), 1);
    }
}

TEST(SocketRecv, BlockingReadsOnPastDropsButNotPastRefusals) {
    RawPeer peer(PORT + 2);
    Socket r(open_receiver());
    j_socket_set_id(r, NODE_B.data());
    Header h;
    // Garbage and a frame for NODE_A come first; the blocking receive reads past both drops and
    // returns the third datagram.
    peer.send_to(ADDR_VA, PORT, Bytes{0xFF});
    peer.send_to(ADDR_VA, PORT, frame(h, payload({{"CAD", NODE_A_BYTES}})));
    peer.send_to(ADDR_VA, PORT, frame(h, payload({{"dat", {42}}})));
    Packet p(j_socket_recv(r, 0));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(tuple_data(p.get(), "dat"), Bytes{42});

    // After a type-0x07 CAC to this node the blocking call returns nullptr with EAGAIN instead of
    // waiting for another datagram, and the socket stays in blocking mode.
    peer.send_to(ADDR_VA, PORT, frame(h, payload({{"CAD", NODE_B_BYTES}, {"CAC", {0x07, 1}}})));
    errno = 0;
    EXPECT_EQ(j_socket_recv(r, 0), nullptr);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_EQ(j_socket_get_blocking(r), 1);
}

// A receive time-out set on the descriptor bounds the wait of a blocking
// receive, also when the wait began with dropped datagrams; a datagram that
// comes in time is returned as always.
TEST(SocketRecv, BlockingWaitEndsWithTheDescriptorsReceiveTimeout) {
    RawPeer peer(PORT + 2);
    Socket r(open_receiver());
    j_socket_set_id(r, NODE_B.data());
    // A 100 ms receive time-out set straight on the descriptor with setsockopt.
    timeval tv{0, 100 * 1000};
    ASSERT_EQ(setsockopt(r, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv), 0);
    Header h;
    peer.send_to(ADDR_VA, PORT, Bytes{0xFF});
    peer.send_to(ADDR_VA, PORT, frame(h, payload({{"CAD", NODE_A_BYTES}})));
    errno = 0;
    // Two drops, then no datagram: the call ends when the descriptor's time-out expires, reporting
    // EAGAIN.
    EXPECT_EQ(j_socket_recv(r, 0), nullptr);
    EXPECT_EQ(errno, EAGAIN);

    peer.send_to(ADDR_VA, PORT, frame(h, payload({{"dat", {7}}})));
    // The same socket, still blocking, returns a datagram that arrives before the time-out.
    Packet p(j_socket_recv(r, 0));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(tuple_data(p.get(), "dat"), Bytes{7});
    EXPECT_EQ(j_socket_get_blocking(r), 1);
}

// An answer to a part moves its transfer on before it is returned: the next
// part goes out and the caller still gets the answer as a packet. A copy of
// it under the duplicate filter is dropped and moves nothing.
TEST(SocketRecv, AnswerToAPartSendsTheNextPartAndIsReturned) {
    constexpr uint16_t ANSWERS = PORT + 8;
    // parts captures what out broadcasts to PORT; node stands in for NODE_B and sends its answers
    // to the in socket's port.
    RawPeer parts(PORT);
    RawPeer node(PORT + 9);
    Socket out(open_sender());
    Socket in(open_receiver(ANSWERS));
    // Both sockets carry NODE_A, so answers addressed to NODE_A reach in.
    for (int fd : {out.fd(), in.fd()}) {
        j_socket_set_id(fd, NODE_A.data());
        j_socket_set_option(fd, SOCKET_BLOCKING, 0);
    }
    j_socket_set_option(in, SOCKET_DUPFILTER, 1);
    j_socket_set_retry(in, 3, 10000); // no resend while the test looks
    const Bytes data(100, 0x33);
    const uint8_t type[2] = {'f', 'l'};
    // 100 bytes to NODE_B as a transfer; tickets above 1 are transfers, as -1, 0 and 1 are
    // returned as statuses themselves (see Bulk.Refusals).
    const int ticket = j_socket_send_buffer(out, in, data.data(), 100, NODE_B.data(), type);
    ASSERT_GT(ticket, 1);
    // CAC data of a captured frame, or empty bytes when nothing came or the frame does not parse.
    const auto cac_of = [](const std::optional<Bytes>& f) {
        Packet p = f ? parsed(*f) : nullptr;
        return p != nullptr ? tuple_data(p.get(), "CAC") : Bytes{};
    };
    EXPECT_EQ(cac_of(parts.recv(WAIT_MS)), (Bytes{0x02, 0x00}));

    Header h;
    h.src = NODE_B;
    h.seq = 40;
    // The answer to part 0 (CAC type 0x03, index 0) from NODE_B, with frame sequence 40; the same
    // bytes are sent twice below.
    const Bytes answer =
        frame(h, payload({{"ACM", {}}, {"CAC", {0x03, 0x00}}, {"CAD", NODE_A_BYTES}}));
    node.send_to(ADDR_VA, ANSWERS, answer);
    Packet p = recv_within(in, out);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(id_of(j_pkt_get_srcid(p.get())), NODE_B);
    EXPECT_EQ(tuple_data(p.get(), "CAC"), (Bytes{0x03, 0x00}));
    // The answer sent out part 1 before the receive returned it as a packet.
    EXPECT_EQ(cac_of(parts.recv(WAIT_MS)), (Bytes{0x02, 0x01}));
    uint64_t done = 0;
    uint64_t total = 0;
    ASSERT_EQ(j_socket_get_send_progress(ticket, &done, &total), 0);
    // One part answered: 45 of the 100 bytes are done.
    EXPECT_EQ(done, 45u);

    // The identical frame again: the duplicate filter drops it with EAGAIN, no further part goes
    // out and progress stays at 45.
    node.send_to(ADDR_VA, ANSWERS, answer);
    ASSERT_EQ(j_socket_select(in, WAIT_MS), 1);
    errno = 0;
    EXPECT_EQ(j_socket_recv(in, out), nullptr);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_FALSE(parts.recv(100));
    ASSERT_EQ(j_socket_get_send_progress(ticket, &done, &total), 0);
    EXPECT_EQ(done, 45u);
    // Releases the ticket so no transfer to NODE_B outlives this test.
    j_socket_delete_send_context(ticket);
}

TEST(SocketRecv, DuplicateFilterReturnsTheFirstOfFiveCopies) {
    RawPeer peer(PORT + 2);
    Socket r(open_receiver());
    j_socket_set_option(r, SOCKET_DUPFILTER, 1);
    Header h;
    h.src = Id{7, 7, 7, 7, 7, 7, 7, 7};
    h.seq = 200;
    const Bytes copy = frame(h, payload({{"dat", {1}}}));
    // Five identical frames (same source and sequence 200), then one with sequence 201.
    for (int i = 0; i < 5; ++i)
        peer.send_to(ADDR_VA, PORT, copy);
    h.seq = 201;
    peer.send_to(ADDR_VA, PORT, frame(h, payload({{"dat", {2}}})));
    Packet first(j_socket_recv(r, 0));
    // The blocking second receive reads past the four copies the filter drops and returns the
    // sequence-201 frame.
    Packet next(j_socket_recv(r, 0));
    ASSERT_NE(first, nullptr);
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(tuple_data(first.get(), "dat"), Bytes{1});
    EXPECT_EQ(tuple_data(next.get(), "dat"), Bytes{2});
}

TEST(SocketRecv, AutomaticAnswerToARepeatedRequestIsSentTwiceAndDeliveredOnce) {
    constexpr uint16_t ANSWER_PORT = PORT + 3;
    RawPeer peer(PORT + 2);
    RawPeer answers(ANSWER_PORT);
    Socket r(open_receiver());
    // out broadcasts answers to ANSWER_PORT, where the answers peer captures them.
    Socket out(open_sender(ANSWER_PORT));
    j_socket_set_id(r, NODE_B.data());
    j_socket_set_option(r, SOCKET_AUTOACK, 1);
    j_socket_set_option(r, SOCKET_BLOCKING, 0);
    Header h;
    h.src = NODE_A;
    // A request to this node: CAC type 0x00 with acknowledgement number 0x5A, sent in two frames
    // with sequences 1 and 2.
    const Bytes body = payload({{"dat", {9}}, {"CAD", NODE_B_BYTES}, {"CAC", {0x00, 0x5A}}});
    h.seq = 1;
    peer.send_to(ADDR_VA, PORT, frame(h, body));
    h.seq = 2;
    peer.send_to(ADDR_VA, PORT, frame(h, body));

    ASSERT_EQ(j_socket_select(r, WAIT_MS), 1);
    Packet p(j_socket_recv(r, out));
    ASSERT_NE(p, nullptr);
    // The returned request is marked answered.
    EXPECT_EQ(j_pkt_get_ack(p.get()), 1);
    ASSERT_EQ(j_socket_select(r, WAIT_MS), 1);
    errno = 0;
    // The repeated request is answered again but dropped with EAGAIN instead of being returned a
    // second time.
    EXPECT_EQ(j_socket_recv(r, out), nullptr);
    EXPECT_EQ(errno, EAGAIN);

    const std::vector<Bytes> sent = answers.drain(100);
    ASSERT_EQ(sent.size(), 2u);
    for (const Bytes& d : sent) {
        const Frame f = split(d);
        EXPECT_EQ(f.src, NODE_B) << "an answer speaks for the node the request named";
        // An answer echoes the request's number with type 0x01, carries an empty ACM and a CAD
        // naming the requester.
        EXPECT_EQ(f.payload, payload({{"ACM", {}}, {"CAC", {0x01, 0x5A}}, {"CAD", NODE_A_BYTES}}));
    }
}

// A part of a transfer is taken and answered straight from its frame: a
// part taken ends the call with EPROTO, a copy the duplicate filter knows is
// dropped unanswered, a repeat is answered again and, with SOCKET_RECV_ALL,
// returned as the part's packet marked answered; the last part returns the
// whole transfer.
TEST(SocketRecv, PartsAreTakenAnsweredAndReturnedAsTheOptionsSay) {
    constexpr uint16_t ANSWER_PORT = PORT + 3;
    RawPeer peer(PORT + 2);
    RawPeer answers(ANSWER_PORT);
    Socket r(open_receiver());
    Socket out(open_sender(ANSWER_PORT));
    j_socket_set_id(r, NODE_B.data());
    j_socket_set_option(r, SOCKET_FRAGMENTATION | SOCKET_DUPFILTER, 1);
    j_socket_set_option(r, SOCKET_BLOCKING, 0);
    Header h;
    h.src = NODE_A;
    const Bytes first(45, 0x21);
    const Bytes last{7, 8, 9};
    // part0 is a first part (type 0x02, index 0) of 45 bytes; part1 is the last part (type 0x04,
    // index 1) of 3 bytes.
    const Bytes part0 = payload({{"dat", first}, {"CAD", NODE_B_BYTES}, {"CAC", {0x02, 0}}});
    const Bytes part1 = payload({{"dat", last}, {"CAD", NODE_B_BYTES}, {"CAC", {0x04, 1}}});
    const auto receive = [&](const Bytes& datagram, int err) {
        peer.send_to(ADDR_VA, PORT, datagram);
        EXPECT_EQ(j_socket_select(r, WAIT_MS), 1);
        errno = 0;
        Packet p(j_socket_recv(r, out));
        EXPECT_EQ(errno, err);
        return p;
    };

    h.seq = 10;
    // The part is taken and answered; the call ends with EPROTO and no packet.
    EXPECT_EQ(receive(frame(h, part0), EPROTO), nullptr);
    EXPECT_EQ(receive(frame(h, part0), EAGAIN), nullptr) << "the same frame again";
    j_socket_set_option(r, SOCKET_RECV_ALL, 1);
    h.seq = 11; // the sender's further try of the part: a new frame
    // Frame sequence 11 is new to the filter, so the part is answered again and, with
    // SOCKET_RECV_ALL, returned.
    Packet repeat = receive(frame(h, part0), 0);
    ASSERT_NE(repeat, nullptr);
    EXPECT_EQ(j_pkt_get_ack(repeat.get()), 1);
    EXPECT_EQ(repeat->j_seq, 11);
    EXPECT_EQ(tuple_data(repeat.get(), "dat"), first);
    h.seq = 12;
    // The last part completes the transfer: the whole comes back marked PKT_MAY_FRAG, its "dat"
    // the 45 + 3 = 48 bytes of both parts, under the sender's ID.
    Packet whole = receive(frame(h, part1), 0);
    ASSERT_NE(whole, nullptr);
    EXPECT_NE(whole->j_flags & PKT_MAY_FRAG, 0);
    Bytes all = first;
    all.insert(all.end(), last.begin(), last.end());
    EXPECT_EQ(tuple_data(whole.get(), "dat"), all);
    EXPECT_EQ(id_of(whole->j_src_id), NODE_A);

    const std::vector<Bytes> sent = answers.drain(100);
    ASSERT_EQ(sent.size(), 3u);
    // Answers for the first part, its repeat and the last part; the filtered copy got none, hence
    // three.
    const std::vector<Bytes> cacs = {{0x03, 0}, {0x03, 0}, {0x05, 1}};
    for (size_t i = 0; i < sent.size(); ++i) {
        const Frame f = split(sent[i]);
        EXPECT_EQ(f.src, NODE_B);
        EXPECT_EQ(f.payload, payload({{"ACM", {}}, {"CAC", cacs[i]}, {"CAD", NODE_A_BYTES}})) << i;
    }
}

TEST(SocketAck, SendAckRefusesRequestsItCannotAnswer) {
    constexpr uint16_t ANSWER_PORT = PORT + 3;
    RawPeer answers(ANSWER_PORT);
    Socket out(open_sender(ANSWER_PORT));
    const Bytes short_cad(NODE_B_BYTES.begin(), NODE_B_BYTES.begin() + 7);
    struct Row {
        const char* name;
        std::vector<Tuple> tuples;
    };
    // Each request lacks something an answer needs: a CAD, a CAC, a full eight-byte CAD or CAC
    // data.
    const std::vector<Row> rows = {
        {"no_cad", {{"CAC", {0x00, 1}}}},
        {"no_cac", {{"CAD", NODE_B_BYTES}}},
        {"short_cad", {{"CAD", short_cad}, {"CAC", {0x00, 1}}}},
        {"empty_cac", {{"CAD", NODE_B_BYTES}, {"CAC", {}}}},
    };
    for (const Row& row : rows) {
        const Bytes body = payload(row.tuples);
        Packet p = parsed(Header{}, body);
        ASSERT_NE(p, nullptr) << row.name;
        // Refused with -EPROTO; the request is not marked answered and nothing is sent (checked by
        // the drain below).
        EXPECT_EQ(jorvanel::_send_ack(out, p.get()), -EPROTO) << row.name;
        EXPECT_EQ(j_pkt_get_ack(p.get()), 0) << row.name;
    }
    EXPECT_TRUE(answers.drain(50).empty());
}

TEST(SocketAck, SendAckLeavesTheRequestAsItWas) {
    constexpr uint16_t ANSWER_PORT = PORT + 3;
    RawPeer answers(ANSWER_PORT);
    Socket out(open_sender(ANSWER_PORT));
    j_socket_set_id(out, NODE_A.data()); // differs from the node the request names
    Header h;
    h.src = Id{5, 5, 5, 5, 5, 5, 5, 5};
    // A type-0x02 request with number 0x11, addressed to NODE_B from 5.5.5.5.5.5.5.5.
    Packet p = parsed(h, payload({{"CAD", NODE_B_BYTES}, {"CAC", {0x02, 0x11}}}));
    // Success is 0 here, not the 1 of the send calls.
    ASSERT_EQ(jorvanel::_send_ack(out, p.get()), 0);
    EXPECT_EQ(j_pkt_get_ack(p.get()), 1);
    // The request is marked answered, but its CAC keeps type 0x02; the type 0x03 goes only into
    // the answer.
    EXPECT_EQ(tuple_data(p.get(), "CAC"), (Bytes{0x02, 0x11}));
    auto got = answers.recv(WAIT_MS);
    ASSERT_TRUE(got);
    const Frame f = split(*got);
    // The answer speaks for the node the request named (NODE_B), not for out's own ID, and its CAD
    // names the request's source.
    EXPECT_EQ(f.src, NODE_B);
    EXPECT_EQ(f.payload, payload({{"ACM", {}}, {"CAC", {0x03, 0x11}}, {"CAD", Bytes(8, 5)}}));
}

TEST(SocketRaw, RawBytesSelectAndRawReceive) {
    Socket s(open_sender());
    Socket r(open_receiver());
    // Nothing has been sent yet, so a zero-wait select reports 0.
    EXPECT_EQ(j_socket_select(r, 0), 0);
    Bytes data(500);
    // i * 7 kept to 8 bits, so the bytes are not a plain count.
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i * 7);
    ASSERT_EQ(j_socket_send_raw(s, data.data(), data.size()), 1);
    EXPECT_EQ(j_socket_select(r, WAIT_MS), 1);
    Bytes buf(1000);
    // The raw receive returns the datagram's length, 500, within the larger buffer.
    ASSERT_EQ(j_socket_recv_raw(r, buf.data(), buf.size()), 500);
    buf.resize(500);
    EXPECT_EQ(buf, data);
    errno = 0;
    EXPECT_EQ(j_socket_send_raw(s, nullptr, 3), -1);
    EXPECT_EQ(errno, EINVAL);
}

TEST(SocketRecv, LongDatagramIsCutTo311Bytes) {
    RawPeer peer(PORT + 2);
    Socket r(open_receiver());
    // A 311-byte frame with a valid CRC, then junk that the cut removes.
    Header h;
    // 311 bytes in all: the 56 bytes of header and CRC around a 255-byte payload.
    const Bytes f = frame(h, payload({{"big", Bytes(252, 1)}}));
    ASSERT_EQ(f.size(), 311u);
    Bytes longer = f;
    // 100 junk bytes make a 411-byte datagram; the receive keeps the first 311, whose CRC still
    // checks.
    longer.insert(longer.end(), 100, 0xEE);
    peer.send_to(ADDR_VA, PORT, longer);
    Packet p(j_socket_recv(r, 0));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(tuple_data(p.get(), "big")->size(), 252u);
}

TEST(SocketRecv, FilteredReceiveSkipsRejectedPackets) {
    RawPeer peer(PORT + 2);
    Socket r(open_receiver());
    const int chain = j_filter_create("wanted");
    ASSERT_GT(chain, 0);
    // Success returns the chain's own handle.
    ASSERT_EQ(j_filter_add_str(chain, "ACL AND", "yes"), chain);
    Header h;
    peer.send_to(ADDR_VA, PORT, frame(h, payload({{"not", {1}}})));
    peer.send_to(ADDR_VA, PORT, frame(h, payload({{"yes", {2}}})));
    // Blocking: the "not" packet is rejected and skipped, and the call returns the "yes" packet
    // after it.
    Packet p(j_socket_recv_filtered(r, 0, chain));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(tuple_data(p.get(), "yes"), Bytes{2});

    j_socket_set_option(r, SOCKET_BLOCKING, 0);
    peer.send_to(ADDR_VA, PORT, frame(h, payload({{"not", {3}}})));
    j_socket_select(r, WAIT_MS);
    errno = 0;
    // Non-blocking with only a rejected datagram waiting: nullptr with EAGAIN.
    EXPECT_EQ(j_socket_recv_filtered(r, 0, chain), nullptr);
    EXPECT_EQ(errno, EAGAIN);

    peer.send_to(ADDR_VA, PORT, frame(h, payload({{"yes", {4}}})));
    j_socket_select(r, WAIT_MS);
    // A handle that names no chain makes the receive fail with an errno of the filter's own.
    const int missing = chain + 1000;
    errno = 0;
    EXPECT_EQ(j_socket_recv_filtered(r, 0, missing), nullptr);
    EXPECT_NE(errno, 0);
    EXPECT_NE(errno, EAGAIN) << "the filter's own code";
    j_filter_destroy(chain);
}

TEST(SocketAddressed, EachSendAppendsACadAndReceiversUseTheFirst) {
    Socket s(open_sender());
    Socket r(open_receiver());
    j_socket_set_id(r, NODE_B.data());
    j_socket_set_option(r, SOCKET_BLOCKING, 0);
    Packet p = make_packet({{"dat", {1}}});
    ASSERT_EQ(j_socket_send_addressed(s, p.get(), NODE_B.data()), 1);
    ASSERT_EQ(j_socket_send_addressed(s, p.get(), NODE_A.data()), 1);
    // Each addressed send appends one CAD (tuple_types lists it as "cad"), so the packet now holds
    // CADs for NODE_B and then NODE_A.
    EXPECT_EQ(tuple_types(p.get()), (std::vector<std::string>{"dat", "cad", "cad"}));
    EXPECT_NE(recv_within(r, 0), nullptr);
    // The second frame also reaches NODE_B, as receivers go by the first CAD.
    EXPECT_NE(recv_within(r, 0), nullptr) << "the first CAD still names this node";
}

TEST(SocketAddressed, TextIdMustNameEightNumbers) {
    Socket s(open_sender());
    Packet p = make_packet({{"dat", {1}}});
    errno = 0;
    // Four numbers give EINVAL, a non-number gives EILSEQ; neither adds a tuple.
    EXPECT_EQ(j_socket_send_addressed_str(s, p.get(), "1.2.3.4"), -1);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(j_socket_send_addressed_str(s, p.get(), "1.2.x"), -1);
    EXPECT_EQ(errno, EILSEQ);
    EXPECT_EQ(p->j_acl_count, 1u) << "nothing added";
    EXPECT_EQ(j_socket_send_addressed_str(s, p.get(), "1.1.1.1.10.0.0.2"), 1);
    EXPECT_EQ(tuple_data(p.get(), "CAD"), NODE_B_BYTES);

    Socket in(open_receiver());
    errno = 0;
    // The acknowledged text form refuses too few numbers with EINVAL and a number above 255 with
    // EILSEQ.
    EXPECT_EQ(j_socket_send_acked_str(s, in, p.get(), "1.2.3"), -1);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(j_socket_send_acked_str(s, in, p.get(), "300.1.1.1.1.1.1.1"), -1);
    EXPECT_EQ(errno, EILSEQ);
}

TEST(SocketAddressed, FragmentablePacketStartsATransferInstead) {
    Socket s(open_sender());
    // Non-blocking because a blocking sender cannot start a transfer (see Bulk.Refusals, EBADF).
    j_socket_set_option(s, SOCKET_BLOCKING, 0);
    Packet p(j_pkt_alloc());
    const Bytes big(100, 6);
    j_acl_add_str(p.get(), "big", big.data(), big.size(), 1);
    // The next ticket handed out is next_sendticket + 1.
    const int before = jorvanel::next_sendticket;
    const int ticket = j_socket_send_addressed(s, p.get(), NODE_B.data());
    EXPECT_EQ(ticket, before + 1);
    // Instead of appending a CAD the send starts a transfer, which stays active until deleted
    // here.
    EXPECT_EQ(p->j_acl_count, 1u);
    EXPECT_EQ(j_socket_get_send_status(ticket), FRAG_ACTIVE);
    EXPECT_EQ(j_socket_delete_send_context(ticket), 1);
    // A closed handle never carries a transfer.
    errno = 0;
    EXPECT_EQ(j_socket_send_addressed(NO_SOCKET_FD, p.get(), NODE_B.data()), -1);
    EXPECT_EQ(errno, EINVAL);
}

// Acknowledged sends answered inside one process: the answer socket itself
// carries the destination ID and answers automatically, and takes every
// packet (SOCKET_RECV_ALL) so that it also sees the answer to its requests.
class SelfAnswering : public ::testing::Test {
  protected:
    SelfAnswering() : out(open_sender()), in(open_receiver()) {
        j_socket_set_id(out, NODE_A.data());
        j_socket_set_id(in, NODE_B.data());
        j_socket_set_option(in, SOCKET_AUTOACK | SOCKET_RECV_ALL, 1);
        // Three tries with a 40 ms time-out keep a failing acknowledged send short.
        j_socket_set_retry(out, 3, 40);
    }
    Socket out;
    Socket in;
};

TEST_F(SelfAnswering, AnsweredOnTheFirstTry) {
    Packet p = make_packet({{"dat", {1}}});
    const uint8_t ack_before = jorvanel::_get_socket(out)->last_ack_seq;
    // Success returns 1 once in has answered; in takes every packet, the answer to this request
    // included.
    EXPECT_EQ(j_socket_send_acked(out, in, p.get(), NODE_B.data()), 1);
    EXPECT_EQ(jorvanel::_get_socket(out)->last_ack_seq, static_cast<uint8_t>(ack_before + 1));
    EXPECT_EQ(tuple_types(p.get()), (std::vector<std::string>{"dat", "cad", "cac"}));
    // The appended CAC is a type-0x00 request numbered by the socket's next acknowledgement
    // sequence, ack_before + 1.
    EXPECT_EQ(tuple_data(p.get(), "CAC"), (Bytes{0x00, static_cast<uint8_t>(ack_before + 1)}));
    // The acknowledged send leaves in in blocking mode.
    EXPECT_EQ(j_socket_get_blocking(in), 1);
}

TEST_F(SelfAnswering, CallerSequenceBecomesTheAcknowledgementSequence) {
    Packet p = make_packet({{"dat", {1}}});
    j_pkt_set_seq(p.get(), 7);
    const uint8_t ack_before = jorvanel::_get_socket(out)->last_ack_seq;
    EXPECT_EQ(j_socket_send_acked(out, in, p.get(), NODE_B.data()), 1);
    // The caller's sequence 7 becomes the CAC number, while the socket's counter still advances by
    // one.
    EXPECT_EQ(tuple_data(p.get(), "CAC"), (Bytes{0x00, 7}));
    EXPECT_EQ(jorvanel::_get_socket(out)->last_ack_seq, static_cast<uint8_t>(ack_before + 1));
}

TEST_F(SelfAnswering, ExistingCadNamesTheDestination) {
    Packet p = make_packet({{"dat", {1}}, {"CAD", NODE_B_BYTES}});
    // The CAD already present names the destination: the NODE_A argument adds no second CAD and
    // the send succeeds.
    EXPECT_EQ(j_socket_send_acked(out, in, p.get(), NODE_A.data()), 1);
    EXPECT_EQ(tuple_types(p.get()), (std::vector<std::string>{"dat", "cad", "cac"}));
    Packet q = make_packet({{"dat", {1}}, {"CAD", NODE_B_BYTES}});
    // With a CAD present, the text form accepts a null ID.
    EXPECT_EQ(j_socket_send_acked_str(out, in, q.get(), nullptr), 1);
}

TEST_F(SelfAnswering, SecondSendOfTheSamePacketFails) {
    Packet p = make_packet({{"dat", {1}}});
    ASSERT_EQ(j_socket_send_acked(out, in, p.get(), NODE_B.data()), 1);
    // The second CAC is behind the first, whose old sequence the answer echoes.
    errno = 0;
    EXPECT_EQ(j_socket_send_acked(out, in, p.get(), NODE_B.data()), -1);
    EXPECT_EQ(errno, EPROTO);
}

TEST_F(SelfAnswering, RefusedBeforeAnythingIsSent) {
    RawPeer peer(PORT);
    Packet no_dest = make_packet({{"dat", {1}}});
    errno = 0;
    // No destination argument and no CAD: EINVAL with nothing appended.
    EXPECT_EQ(j_socket_send_acked(out, in, no_dest.get(), nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(no_dest->j_acl_count, 1u);
    Packet short_cad = make_packet({{"dat", {1}}, {"CAD", Bytes(7, 1)}});
    errno = 0;
    EXPECT_EQ(j_socket_send_acked(out, in, short_cad.get(), NODE_B.data()), -1);
    EXPECT_EQ(errno, EINVAL);
    // Zero tries: the send fails with EPROTO, and nothing reaches the peer on PORT from any of the
    // three refusals.
    j_socket_set_retry(out, 0, 40);
    Packet p = make_packet({{"dat", {1}}});
    errno = 0;
    EXPECT_EQ(j_socket_send_acked(out, in, p.get(), NODE_B.data()), -1);
    EXPECT_EQ(errno, EPROTO);
    EXPECT_TRUE(peer.drain(50).empty());
    EXPECT_EQ(j_socket_get_blocking(in), 1);
}

// Two pairs of sockets in one process: node A sends, node B receives.
class Bulk : public ::testing::Test {
  protected:
    Bulk()
        : a_out(open_sender()), a_in(open_receiver()), b_out(open_sender()), b_in(open_receiver()) {
        for (int fd : {a_out.fd(), a_in.fd()})
            j_socket_set_id(fd, NODE_A.data());
        for (int fd : {b_out.fd(), b_in.fd()})
            j_socket_set_id(fd, NODE_B.data());
        for (int fd : {a_out.fd(), a_in.fd(), b_out.fd(), b_in.fd()})
            j_socket_set_option(fd, SOCKET_BLOCKING, 0);
        // Only b_in takes fragments at first; j_socket_send_buffer turns fragmentation on for A's
        // sockets itself.
        j_socket_set_option(b_in, SOCKET_FRAGMENTATION, 1);
    }

    // Runs both receive loops until the ticket's transfer is no longer active
    // and B has handed over a packet (or the budget is used up).
    Packet run(int ticket) {
        Packet result;
        // At most 2000 rounds of up to 5 ms each; B answers parts through b_out.
        for (int round = 0; round < 2000; ++round) {
            if (j_socket_select(b_in, 5) == 1) {
                Packet p(j_socket_recv(b_in, b_out));
                // Only a packet marked PKT_MAY_FRAG, the reassembled whole, is kept as the result;
                // anything else B returns is dropped.
                if (p && (p->j_flags & PKT_MAY_FRAG) != 0)
                    result = std::move(p);
            }
            if (j_socket_select(a_in, 0) == 1)
                Packet(j_socket_recv(a_in, a_out));
            // Stops only when both hold: B has delivered and the ticket has left FRAG_ACTIVE.
            if (result && j_socket_get_send_status(ticket) != FRAG_ACTIVE)
                break;
        }
        return result;
    }

    Socket a_out, a_in, b_out, b_in;
};

TEST_F(Bulk, BufferArrivesWholeAndTheTicketReportsFinished) {
    Bytes data(2500);
    // i % 251 repeats every 251 bytes, so a part misplaced by a whole number of bytes would not go
    // unnoticed.
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i % 251);
    const uint8_t type[2] = {0xCC, 0x9C};
    const int ticket = j_socket_send_buffer(a_out, a_in, data.data(), 2500, NODE_B.data(), type);
    ASSERT_GT(ticket, 1);
    // Starting a transfer switches fragmentation on for both of A's sockets.
    EXPECT_EQ(j_socket_get_option(a_in, SOCKET_FRAGMENTATION), SOCKET_FRAGMENTATION);
    EXPECT_EQ(j_socket_get_option(a_out, SOCKET_FRAGMENTATION), SOCKET_FRAGMENTATION);
    EXPECT_EQ(j_socket_get_send_status(ticket), FRAG_ACTIVE);
    Packet got = run(ticket);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(id_of(got->j_src_id), NODE_A);
    // The whole buffer arrives as one tuple, read back under "gps".
    EXPECT_EQ(tuple_data(got.get(), "gps"), data);
    errno = 0;
    // Once the whole is handed over, B keeps no receiving transfer for NODE_A.
    EXPECT_EQ(j_frag_get_frag(NODE_A.data()), nullptr) << "the receiving transfer is removed";
    EXPECT_EQ(j_socket_get_send_status(ticket), FRAG_FINISHED);

    // A finished transfer blocks a new one to the same node until released.
    errno = 0;
    EXPECT_EQ(j_socket_send_buffer(a_out, a_in, data.data(), 10, NODE_B.data(), type), -1);
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(j_socket_delete_send_context(ticket), 1);
    errno = 0;
    // After release the ticket names nothing: status -1 with EINVAL, and a second delete fails.
    EXPECT_EQ(j_socket_get_send_status(ticket), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(j_socket_delete_send_context(ticket), -1);
    // Once released, a new transfer to NODE_B is allowed and gets a higher ticket.
    const int again = j_socket_send_buffer(a_out, a_in, data.data(), 10, NODE_B.data(), type);
    EXPECT_GT(again, ticket);
    EXPECT_EQ(j_socket_delete_send_context(again), 1);
}

TEST_F(Bulk, FileFromAPipeIsReadToItsEnd) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    Bytes data(300);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i);
    ASSERT_EQ(write(fds[1], data.data(), data.size()), 300);
    // The write end is closed so that reading through the path ends after the 300 bytes.
    close(fds[1]);
    const std::string path = "/proc/self/fd/" + std::to_string(fds[0]);
    const uint8_t type[2] = {0xCC, 0x9C};
    const int ticket = j_socket_send_file(a_out, a_in, path.c_str(), NODE_B.data(), type);
    // The original read end is closed as soon as the call returns, and the transfer still delivers
    // all 300 bytes.
    close(fds[0]);
    ASSERT_GT(ticket, 1);
    Packet got = run(ticket);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(tuple_data(got.get(), "gps"), data);
    EXPECT_EQ(j_socket_delete_send_context(ticket), 1);
}

TEST_F(Bulk, EmptyFileStartsAZeroLengthTransfer) {
    const uint8_t type[2] = {0xCC, 0x9C};
    // /dev/null reads as empty, yet a transfer starts and delivers an empty "gps" tuple.
    const int ticket = j_socket_send_file(a_out, a_in, "/dev/null", NODE_B.data(), type);
    ASSERT_GT(ticket, 1);
    Packet got = run(ticket);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(tuple_data(got.get(), "gps"), Bytes{});
    EXPECT_EQ(j_socket_get_send_status(ticket), FRAG_FINISHED);
    EXPECT_EQ(j_socket_delete_send_context(ticket), 1);
}

TEST_F(Bulk, Refusals) {
    const uint8_t type[2] = {0xCC, 0x9C};
    const uint8_t data[4] = {1, 2, 3, 4};
    struct Row {
        const char* name;
        std::function<int()> call;
        int err;
    };
    // A missing file and a null buffer give EINVAL; seven numbers or a non-number in the text ID
    // give EILSEQ.
    const std::vector<Row> rows = {
        {"missing_file",
         [&] { return j_socket_send_file(a_out, a_in, "/nonexistent/x", NODE_B.data(), type); },
         EINVAL},
        {"text_id_seven_numbers",
         [&] { return j_socket_send_buffer_str(a_out, a_in, data, 4, "1.2.3.4.5.6.7", "gps"); },
         EILSEQ},
        {"text_id_bad",
         [&] { return j_socket_send_buffer_str(a_out, a_in, data, 4, "1.2.3.4.5.6.7.x", "gps"); },
         EILSEQ},
        {"no_buffer",
         [&] { return j_socket_send_buffer(a_out, a_in, nullptr, 4, NODE_B.data(), type); },
         EINVAL},
    };
    for (const Row& row : rows) {
        errno = 0;
        EXPECT_EQ(row.call(), -1) << row.name;
        EXPECT_EQ(errno, row.err) << row.name;
    }
    // A blocking sender cannot run a transfer: buffer and file sends both fail with EBADF.
    j_socket_set_option(a_out, SOCKET_BLOCKING, 1);
    errno = 0;
    EXPECT_EQ(j_socket_send_buffer(a_out, a_in, data, 4, NODE_B.data(), type), -1);
    EXPECT_EQ(errno, EBADF);
    errno = 0;
    EXPECT_EQ(j_socket_send_file(a_out, a_in, "/dev/null", NODE_B.data(), type), -1);
    EXPECT_EQ(errno, EBADF);
    // The refused calls left fragmentation off on a_in.
    EXPECT_EQ(j_socket_get_option(a_in, SOCKET_FRAGMENTATION), 0) << "nothing changed";
    // The status of -1, 0 and 1 is the value itself, without a search.
    for (int v : {-1, 0, 1}) {
        errno = 0;
        EXPECT_EQ(j_socket_get_send_status(v), v);
        EXPECT_EQ(errno, 0);
    }
}

TEST_F(Bulk, TextFormsDecodeTheIdAndType) {
    const uint8_t data[4] = {1, 2, 3, 4};
    // The text ID names NODE_B and the text type "gps" names the tuple the data arrives under.
    const int ticket = j_socket_send_buffer_str(a_out, a_in, data, 4, "1.1.1.1.10.0.0.2", "gps");
    ASSERT_GT(ticket, 1);
    Packet got = run(ticket);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(tuple_data(got.get(), "gps"), (Bytes{1, 2, 3, 4}));
    EXPECT_EQ(j_socket_delete_send_context(ticket), 1);
}

} // namespace
