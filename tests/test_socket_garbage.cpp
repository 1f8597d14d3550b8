// SPDX-License-Identifier: MIT
// A receiving socket under a few thousand random and malformed datagrams,
// interleaved with good packets: every good packet arrives, and nothing
// crashes or leaks (the sanitizer build checks the leaks).
#include <gtest/gtest.h>

#include <cerrno>
#include <random>
#include <set>
#include <vector>

#include "_frag.h"
#include "_socket.h"
#include "test_socket_support.h"

using namespace socket_test;

namespace {

constexpr uint16_t PORT = 7400;
constexpr uint16_t ANSWER_PORT = 7401;
constexpr uint16_t PEER_PORT = 7402;
constexpr unsigned SEED = 20240611;
// A hung blocking receive would mean a lost good packet: fail loudly instead.
constexpr unsigned ALARM_S = 60;

const Id MY_ID{2, 4, 6, 8, 10, 12, 14, 16};
const Id GOOD_ID{1, 1, 1, 1, 77, 77, 77, 77};
const Id NOISE_ID{0x33, 0x33, 0x33, 0x33, 0x33, 0x33, 0x33, 0x33};

class Garbage {
  public:
    explicit Garbage(unsigned seed) : rng_(seed) {}

    Bytes next() {
        switch (pick(0, 8)) {
        case 0:
            return random_bytes(pick(0, 400));
        case 1: { // a good frame cut short
            Bytes f = good_looking();
            f.resize(pick(0, static_cast<int>(f.size()) - 1));
            return f;
        }
        case 2: { // longer than the receive buffer
            Bytes f = random_bytes(pick(312, 1400));
            f[0] = 2;
            return f;
        }
        case 3: { // wrong version, correct CRC
            Header h = noise_header();
            h.version = static_cast<uint8_t>(pick(0, 255));
            if (h.version == 2)
                h.version = 1;
            return frame(h, payload({{"dat", {1}}}));
        }
        case 4: { // valid structure, bad CRC
            Bytes f = good_looking();
            f[static_cast<std::size_t>(pick(0, static_cast<int>(f.size()) - 1))] ^=
                static_cast<uint8_t>(pick(1, 255));
            return f;
        }
        case 5: { // tuples whose lengths run past the payload, correct CRC
            Bytes body = payload({{"dat", random_bytes(pick(0, 20))}});
            Bytes bad = random_bytes(pick(1, 30));
            body.insert(body.end(), bad.begin(), bad.end());
            return frame(noise_header(), body);
        }
        case 6:
            return control_tuples();
        case 7: { // a mutated frame, its CRC made right again half the time
            Bytes f = good_looking();
            const int flips = pick(1, 6);
            for (int i = 0; i < flips; ++i)
                f[static_cast<std::size_t>(pick(1, static_cast<int>(f.size()) - 3))] =
                    static_cast<uint8_t>(pick(0, 255));
            if (pick(0, 1) == 0)
                set_crc(f);
            return f;
        }
        default:
            return fragments();
        }
    }

  private:
    int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

    Bytes random_bytes(int n) {
        Bytes b(static_cast<std::size_t>(n));
        for (auto& x : b)
            x = static_cast<uint8_t>(pick(0, 255));
        return b;
    }

    Header noise_header() {
        Header h;
        h.src = NOISE_ID;
        h.src[7] = static_cast<uint8_t>(pick(0, 255));
        h.seq = static_cast<uint8_t>(pick(0, 255));
        return h;
    }

    Bytes my_id_prefix(int n) { return Bytes(MY_ID.begin(), MY_ID.begin() + n); }

    Bytes good_looking() {
        const Bytes cad(MY_ID.begin(), MY_ID.end());
        return frame(
            noise_header(),
            payload(
                {{"dat", random_bytes(pick(0, 30))},
                 {"CAD", cad},
                 {"CAC", {static_cast<uint8_t>(pick(0, 7)), static_cast<uint8_t>(pick(0, 255))}}}));
    }

    // Control tuples of every odd length, addressed to the receiver, with a
    // correct CRC so that they reach the decision.
    Bytes control_tuples() {
        Bytes body;
        const int parts = pick(1, 4);
        for (int i = 0; i < parts; ++i) {
            Bytes one;
            switch (pick(0, 3)) {
            case 0:
                one = payload({{"CAD", my_id_prefix(pick(0, 8))}});
                break;
            case 1:
                one = payload({{"CAC", random_bytes(pick(0, 3))}});
                break;
            case 2:
                one = payload({{"ACM", random_bytes(pick(0, 2))}});
                break;
            default:
                one = payload({{"dat", random_bytes(pick(0, 10))}});
                break;
            }
            body.insert(body.end(), one.begin(), one.end());
        }
        return frame(noise_header(), body);
    }

    // Fragment requests and answers from a few partners, in any order.
    Bytes fragments() {
        Header h = noise_header();
        h.src[7] = static_cast<uint8_t>(pick(0, 3));
        const uint8_t kind = static_cast<uint8_t>(pick(2, 5));
        const Bytes cad(MY_ID.begin(), MY_ID.end());
        return frame(h, payload({{"fil", random_bytes(pick(0, 45))},
                                 {"CAD", cad},
                                 {"CAC", {kind, static_cast<uint8_t>(pick(0, 3))}}}));
    }

    std::mt19937 rng_;
};

class GarbageIn : public ::testing::Test {
  protected:
    GarbageIn()
        : peer(PEER_PORT), receiver(j_socket_open(0, 0, PORT)),
          answers(j_socket_open(inet(ADDR_VA), inet(ADDR_BCAST), ANSWER_PORT)) {
        j_socket_set_id(receiver, MY_ID.data());
        j_socket_select(receiver, 0);
        alarm(ALARM_S);
    }
    ~GarbageIn() override { alarm(0); }

    Bytes good(uint16_t index) {
        Header h;
        h.src = GOOD_ID;
        h.seq = static_cast<uint8_t>(index);
        return frame(
            h, payload({{"gdp",
                         {static_cast<uint8_t>(index >> 8), static_cast<uint8_t>(index & 0xFF)}}}));
    }

    // Records the index when the packet is one of the good ones.
    void note(j_packet* raw) {
        Packet p(raw);
        if (!p || id_of(p->j_src_id) != GOOD_ID)
            return;
        if (auto d = tuple_data(p.get(), "gdp"); d && d->size() == 2)
            arrived.insert(static_cast<uint16_t>(((*d)[0] << 8) | (*d)[1]));
    }

    void send(const Bytes& datagram) { ASSERT_TRUE(peer.send_to(ADDR_VA, PORT, datagram)); }

    RawPeer peer;
    Socket receiver;
    Socket answers;
    std::set<uint16_t> arrived;
};

TEST_F(GarbageIn, NonBlockingReceiverGetsEveryGoodPacket) {
    j_socket_set_option(receiver, SOCKET_BLOCKING, 0);
    j_socket_set_option(receiver, SOCKET_AUTOACK | SOCKET_DUPFILTER | SOCKET_FRAGMENTATION, 1);
    Garbage garbage(SEED);
    std::set<uint16_t> sent;
    for (uint16_t i = 0; i < 3000; ++i) {
        if (i % 4 == 0) {
            send(good(i));
            sent.insert(i);
        } else {
            send(garbage.next());
        }
        while (j_socket_select(receiver, 0) == 1)
            note(j_socket_recv(receiver, answers));
    }
    while (j_socket_select(receiver, 100) == 1)
        note(j_socket_recv(receiver, answers));
    EXPECT_EQ(arrived, sent);
}

TEST_F(GarbageIn, BlockingReceiverGetsEveryGoodPacket) {
    j_socket_set_option(receiver, SOCKET_AUTOACK | SOCKET_RECV_ALL | SOCKET_FRAGMENTATION, 1);
    Garbage garbage(SEED + 1);
    std::set<uint16_t> sent;
    for (uint16_t i = 0; i < 1500; ++i) {
        // Garbage first, then a good packet: a blocking receive that reads on
        // past the garbage always has the good packet to end on.
        send(garbage.next());
        send(good(i));
        sent.insert(i);
        while (arrived.count(i) == 0) {
            errno = 0;
            j_packet* p = j_socket_recv(receiver, answers);
            if (p == nullptr) {
                EXPECT_TRUE(errno == EAGAIN || errno == EPROTO) << errno;
                continue;
            }
            note(p);
        }
    }
    EXPECT_EQ(arrived, sent);
    EXPECT_EQ(j_socket_select(receiver, 50), 0) << "nothing left behind";
}

// A forging peer streams transfers that never end, from one node ID and
// from ever new ones; the socket's limits give them up and count them, and
// nothing reaches the application.
TEST(TransferLimits, ForgedEndlessTransfersAreGivenUpAndCounted) {
    constexpr uint16_t LIMIT_PORT = PORT + 10;
    // Transfers are listed process-wide: none left by another test counts.
    while (j_frag* f = TAILQ_FIRST(&jorvanel::j_allfrags)) {
        j_frag_abort(f->partner_address);
        j_frag_delete(f->partner_address);
    }
    Socket receiver(j_socket_open(0, 0, LIMIT_PORT));
    ASSERT_GE(receiver.fd(), 0);
    ASSERT_EQ(j_socket_set_id(receiver, MY_ID.data()), 0);
    ASSERT_EQ(j_socket_set_option(receiver, SOCKET_FRAGMENTATION, 1), 0);
    ASSERT_EQ(j_socket_set_option(receiver, SOCKET_BLOCKING, 0), 0);
    // No forged transfer may time out on a slow machine while the test runs.
    ASSERT_EQ(j_socket_set_retry(receiver, 10, 5000), 0);
    EXPECT_EQ(j_socket_get_recv_max_size(receiver), 64 * 1024 * 1024);
    EXPECT_EQ(j_socket_get_recv_max_transfers(receiver), 1024);
    ASSERT_EQ(j_socket_set_recv_max_size(receiver, 1000), 0);
    ASSERT_EQ(j_socket_set_recv_max_transfers(receiver, 4), 0);
    errno = 0;
    EXPECT_EQ(j_socket_set_recv_max_transfers(receiver, 0), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(j_socket_select(receiver, 0), 0); // bound before the forger starts

    RawPeer forger(LIMIT_PORT + 1);
    const Bytes me(MY_ID.begin(), MY_ID.end());
    auto part = [&](const Id& from, uint8_t seq) {
        return frame(Header{.src = from, .seq = seq},
                     payload({{"dat", Bytes(45, seq)}, {"CAD", me}, {"CAC", {0x02, seq}}}));
    };
    // Everything that arrived until none came for wait_ms: a forged transfer
    // must never be handed over.
    auto drain = [&](uint16_t wait_ms) {
        while (j_socket_select(receiver, wait_ms) == 1) {
            Packet p(j_socket_recv(receiver, receiver));
            EXPECT_EQ(p, nullptr) << "a forged transfer was handed over";
        }
    };
    // 30 parts of 45 bytes from one node: past 1000 bytes at the 23rd.
    const Id endless{5, 5, 5, 5, 5, 5, 5, 5};
    for (uint8_t seq = 0; seq < 30; ++seq) {
        ASSERT_TRUE(forger.send_to(ADDR_VA, LIMIT_PORT, part(endless, seq)));
        drain(5);
    }
    drain(300);
    EXPECT_EQ(j_socket_get_recv_given_up(receiver), 1);
    uint64_t done = 0;
    uint64_t total = 0;
    EXPECT_EQ(j_socket_get_recv_progress(endless.data(), &done, &total), -1);

    // First parts from ten new node IDs: only four stand at once.
    for (uint8_t n = 0; n < 10; ++n) {
        const Id forged{6, 6, 6, 6, 6, 6, 6, n};
        ASSERT_TRUE(forger.send_to(ADDR_VA, LIMIT_PORT, part(forged, 0)));
        drain(5);
    }
    drain(300);
    EXPECT_EQ(j_socket_get_recv_given_up(receiver), 1 + 6);
    int standing = 0;
    for (uint8_t n = 0; n < 10; ++n) {
        const Id forged{6, 6, 6, 6, 6, 6, 6, n};
        standing += j_socket_get_recv_progress(forged.data(), &done, &total) == 0 ? 1 : 0;
    }
    EXPECT_EQ(standing, 4);
    errno = 0;
    EXPECT_EQ(j_socket_get_recv_given_up(4321), -1);
    EXPECT_EQ(errno, EBADF);
}

} // namespace
