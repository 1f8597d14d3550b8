// SPDX-License-Identifier: MIT
// Socket taps: the function set with j_socket_set_tap sees every datagram a
// socket sends (once per destination the system took) and receives (as it
// arrived, duplicates, garbage and cut datagrams included), with the right
// addresses, and nothing once it is removed or the socket closed.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "test_socket_support.h"

using namespace socket_test;

namespace {

constexpr uint16_t PORT = 7450;
constexpr uint16_t PEER_PORT = 7451;
constexpr int WAIT_MS = 5000;
constexpr int NO_SOCKET_FD = 4321;

struct Tapped {
    int direction;
    Bytes data;
    sockaddr_in from;
    sockaddr_in to;
};

struct Recorder {
    std::vector<Tapped> calls;

    std::size_t count(int direction) const {
        std::size_t n = 0;
        for (const Tapped& t : calls)
            n += t.direction == direction ? 1 : 0;
        return n;
    }
};

extern "C" void record(void* user, int direction, const uint8_t* data, size_t len,
                       const sockaddr_in* from, const sockaddr_in* to) {
    ASSERT_NE(data, nullptr);
    ASSERT_NE(from, nullptr);
    ASSERT_NE(to, nullptr);
    static_cast<Recorder*>(user)->calls.push_back({direction, Bytes(data, data + len), *from, *to});
}

std::string text(const sockaddr_in& a) {
    char buf[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(ntohs(a.sin_port));
}

uint16_t local_port(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

Bytes good_frame(uint8_t seq) {
    Header h;
    h.src = Id{1, 1, 1, 1, 3, 3, 3, 3};
    h.seq = seq;
    return frame(h, payload({{"tmp", {21, 5}}}));
}

// Reads from a non-blocking socket until the tap has seen `datagrams`
// received ones; the packets the receive calls returned.
int receive_until_tapped(int fd, const Recorder& rec, std::size_t datagrams) {
    int returned = 0;
    const uint32_t start = j_util_getmstime();
    while (rec.count(J_TAP_IN) < datagrams &&
           j_util_getmstime() - start < static_cast<uint32_t>(WAIT_MS)) {
        if (j_socket_select(fd, 20) != 1)
            continue;
        if (j_packet* p = j_socket_recv(fd, 0)) {
            ++returned;
            j_pkt_free(p);
        }
    }
    return returned;
}

// Two destinations (the broadcast address through va and through vb): a
// packet and a raw datagram are each tapped twice, with the bytes that went
// out, the port the system gave the unbound socket and each destination.
TEST(SocketTap, EachSendIsTappedOncePerDestination) {
    RawPeer peer(PORT);
    ASSERT_TRUE(peer.bound());
    Socket out(j_socket_open(0, 0, PORT));
    ASSERT_EQ(j_socket_get_num_interfaces(out), 2);
    Recorder rec;
    ASSERT_EQ(j_socket_set_tap(out, record, &rec), 0);

    Packet pkt = make_packet({{"tmp", {21, 5}}});
    ASSERT_GT(j_socket_send(out, pkt.get()), 0);
    const Bytes raw{0x41, 0x42, 0x43};
    ASSERT_GT(j_socket_send_raw(out, raw.data(), raw.size()), 0);

    const std::vector<Bytes> arrived = peer.drain(500);
    ASSERT_EQ(arrived.size(), 4u);
    ASSERT_EQ(rec.calls.size(), 4u);
    for (std::size_t k = 0; k < rec.calls.size(); ++k) {
        const Tapped& t = rec.calls[k];
        SCOPED_TRACE("call " + std::to_string(k));
        EXPECT_EQ(t.direction, J_TAP_OUT);
        EXPECT_EQ(t.data, k < 2 ? arrived[0] : raw);
        EXPECT_EQ(text(t.from), "0.0.0.0:" + std::to_string(local_port(out)));
        EXPECT_NE(local_port(out), PORT) << "an unbound socket sends from the system's port";
        EXPECT_EQ(text(t.to), std::string(ADDR_BCAST) + ":" + std::to_string(PORT));
    }

    // A destination the system refuses (no route in the namespace) is not
    // tapped.
    ASSERT_EQ(j_socket_set_ipdest_str(out, "203.0.113.1"), 0);
    EXPECT_EQ(j_socket_send_raw(out, raw.data(), raw.size()), -1);
    EXPECT_EQ(rec.calls.size(), 4u);
}

// A good frame, the same frame again (a duplicate the receive drops), a
// datagram that is no frame, and one longer than the receive buffer: the
// tap sees all four as they arrived, although one packet is returned.
TEST(SocketTap, EveryDatagramIsTappedAsItArrived) {
    Socket in(j_socket_open(0, 0, PORT));
    ASSERT_EQ(j_socket_set_option(in, SOCKET_DUPFILTER, 1), 0);
    ASSERT_EQ(j_socket_set_option(in, SOCKET_BLOCKING, 0), 0);
    ASSERT_EQ(j_socket_select(in, 0), 0);
    Recorder rec;
    ASSERT_EQ(j_socket_set_tap(in, record, &rec), 0);

    RawPeer peer(PEER_PORT, ADDR_VA);
    const Bytes good = good_frame(11);
    Bytes too_long(SOCKET_RECV_BUFFER + 100, 0x5A);
    const std::vector<Bytes> sent = {good, good, {0x78, 0x79, 0x7A}, too_long};
    for (const Bytes& d : sent)
        ASSERT_TRUE(peer.send_to(ADDR_VB, PORT, d));

    EXPECT_EQ(receive_until_tapped(in, rec, sent.size()), 1);
    ASSERT_EQ(rec.calls.size(), sent.size());
    too_long.resize(SOCKET_RECV_BUFFER);
    const std::vector<Bytes> expected = {good, good, sent[2], too_long};
    for (std::size_t k = 0; k < rec.calls.size(); ++k) {
        const Tapped& t = rec.calls[k];
        SCOPED_TRACE("datagram " + std::to_string(k));
        EXPECT_EQ(t.direction, J_TAP_IN);
        EXPECT_EQ(t.data, expected[k]);
        EXPECT_EQ(text(t.from), std::string(ADDR_VA) + ":" + std::to_string(PEER_PORT));
        EXPECT_EQ(text(t.to), "0.0.0.0:" + std::to_string(PORT));
    }

    // Raw receives are tapped with the bytes the caller's buffer took; one
    // into no buffer at all still gets a valid pointer.
    rec.calls.clear();
    ASSERT_TRUE(peer.send_to(ADDR_VB, PORT, good));
    ASSERT_TRUE(peer.send_to(ADDR_VB, PORT, good));
    uint8_t head[10];
    for (auto [buf, size] : {std::pair<uint8_t*, size_t>{head, sizeof head}, {nullptr, 0}}) {
        ASSERT_EQ(j_socket_select(in, WAIT_MS), 1);
        EXPECT_EQ(j_socket_recv_raw(in, buf, size), static_cast<ssize_t>(size));
    }
    ASSERT_EQ(rec.calls.size(), 2u);
    EXPECT_EQ(rec.calls[0].data, Bytes(good.begin(), good.begin() + sizeof head));
    EXPECT_EQ(rec.calls[1].data, Bytes{});
    EXPECT_EQ(text(rec.calls[1].from), std::string(ADDR_VA) + ":" + std::to_string(PEER_PORT));
}

// An acknowledged request to the socket: the request is tapped on the
// receiving socket, the automatic answer on the answer socket, with the
// bytes that went out.
TEST(SocketTap, TheAutomaticAnswerIsTappedOnTheAnswerSocket) {
    const Id me{1, 1, 1, 1, 5, 5, 5, 5};
    Socket in(j_socket_open(0, 0, PORT));
    Socket answer(j_socket_open(inet(ADDR_VB), inet(ADDR_BCAST), PEER_PORT));
    for (int fd : {in.fd(), answer.fd()})
        ASSERT_EQ(j_socket_set_id(fd, me.data()), 0);
    ASSERT_EQ(j_socket_set_option(in, SOCKET_AUTOACK, 1), 0);
    ASSERT_EQ(j_socket_set_option(in, SOCKET_BLOCKING, 0), 0);
    ASSERT_EQ(j_socket_select(in, 0), 0);
    Recorder in_rec, out_rec;
    ASSERT_EQ(j_socket_set_tap(in, record, &in_rec), 0);
    ASSERT_EQ(j_socket_set_tap(answer, record, &out_rec), 0);

    RawPeer peer(PEER_PORT); // takes the broadcast answer too
    Header h;
    h.src = Id{1, 1, 1, 1, 6, 6, 6, 6};
    const Bytes request = frame(
        h, payload({{"tmp", {1}}, {"CAD", Bytes(me.begin(), me.end())}, {"CAC", {0x00, 42}}}));
    ASSERT_TRUE(peer.send_to(ADDR_VB, PORT, request));
    int returned = 0;
    const uint32_t start = j_util_getmstime();
    while (returned == 0 && j_util_getmstime() - start < static_cast<uint32_t>(WAIT_MS)) {
        if (j_socket_select(in, 20) == 1) {
            if (j_packet* p = j_socket_recv(in, answer)) {
                ++returned;
                j_pkt_free(p);
            }
        }
    }
    ASSERT_EQ(returned, 1);
    ASSERT_EQ(in_rec.calls.size(), 1u);
    EXPECT_EQ(in_rec.calls[0].data, request);
    ASSERT_EQ(out_rec.calls.size(), 1u);
    const Tapped& ans = out_rec.calls[0];
    EXPECT_EQ(ans.direction, J_TAP_OUT);
    // Sending does not bind: the answer leaves from the system's port.
    EXPECT_EQ(text(ans.from), "0.0.0.0:" + std::to_string(local_port(answer)));
    EXPECT_EQ(text(ans.to), std::string(ADDR_BCAST) + ":" + std::to_string(PEER_PORT));
    Packet parsed_answer(j_pkt_alloc());
    ASSERT_EQ(j_pkt_parse(parsed_answer.get(), ans.data.data(), ans.data.size()), 0);
    EXPECT_EQ(tuple_data(parsed_answer.get(), "CAC"), (Bytes{0x01, 42}));
    const auto answered = peer.recv(WAIT_MS);
    ASSERT_TRUE(answered.has_value());
    EXPECT_EQ(*answered, ans.data);
}

// Replacing a tap moves the calls to the new one; removing it stops them;
// removing it again (or where none was set) is no error; a closed socket's
// tap does not pass to the next socket with its descriptor.
TEST(SocketTap, ReplacedRemovedAndForgottenOnClose) {
    const Bytes raw{1, 2, 3};
    Recorder first, second;
    int fd = j_socket_open(inet(ADDR_VA), inet(ADDR_BCAST), PORT);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(j_socket_set_tap(fd, nullptr, nullptr), 0);
    ASSERT_EQ(j_socket_set_tap(fd, record, &first), 0);
    ASSERT_GT(j_socket_send_raw(fd, raw.data(), raw.size()), 0);
    ASSERT_EQ(j_socket_set_tap(fd, record, &second), 0);
    ASSERT_GT(j_socket_send_raw(fd, raw.data(), raw.size()), 0);
    EXPECT_EQ(first.calls.size(), 1u);
    EXPECT_EQ(second.calls.size(), 1u);

    EXPECT_EQ(j_socket_set_tap(fd, nullptr, nullptr), 0);
    ASSERT_GT(j_socket_send_raw(fd, raw.data(), raw.size()), 0);
    EXPECT_EQ(j_socket_set_tap(fd, nullptr, &second), 0);
    EXPECT_EQ(second.calls.size(), 1u);

    ASSERT_EQ(j_socket_set_tap(fd, record, &first), 0);
    ASSERT_EQ(j_socket_close(fd), 0);
    const int again = j_socket_open(inet(ADDR_VA), inet(ADDR_BCAST), PORT);
    ASSERT_EQ(again, fd) << "the new socket should reuse the closed descriptor";
    Socket owner(again);
    ASSERT_GT(j_socket_send_raw(again, raw.data(), raw.size()), 0);
    EXPECT_EQ(first.calls.size(), 1u);
}

TEST(SocketTap, ASocketThatIsNotOpenIsRefused) {
    Recorder rec;
    for (j_socket_tap_fn fn : {static_cast<j_socket_tap_fn>(record), j_socket_tap_fn{}}) {
        errno = 0;
        EXPECT_EQ(j_socket_set_tap(NO_SOCKET_FD, fn, &rec), -1);
        EXPECT_EQ(errno, EBADF);
    }
}

} // namespace
