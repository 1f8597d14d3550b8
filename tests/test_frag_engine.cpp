// SPDX-License-Identifier: MIT
// The fragmentation engine without a network: a fake clock, a fake way out
// that records every fragment and acknowledgement, and fake sockets that only
// have a retry budget. What the engine decides is checked packet by packet.
#include <gtest/gtest.h>

#include <ostream>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <numeric>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include <libjorvanel/frag.h>
#include <libjorvanel/packet.h>
#include <libjorvanel/socket.h>

#include "_acktypes.h"
#include "_frag.h"

using namespace jorvanel;

namespace {

using Bytes = std::vector<uint8_t>;

// SetUp registers this descriptor with BUDGET in the fake socket table, so the engine reads 3 as
// its retry budget, and DescriptionOfATransfer expects it printed as "socket 7".
constexpr int FD = 7;     // the fake socket transfers go through
constexpr int BUDGET = 3; // its ack_retry
// CLOSED is never entered in World::budgets, so fake_budget answers -1 for it; the start tests
// expect the engine to refuse such a descriptor with EBADF and to register nothing.
constexpr int CLOSED = 9; // a descriptor that names no socket
// j_frag_init_send returns this value on success, and the send-progress queries look the transfer
// up by it.
constexpr int TICKET = 1234;
// Eight-byte partner address: transfers are started with it, and the CAD tuple of every sent part
// must carry exactly these bytes.
constexpr uint8_t PEER[8] = {1, 1, 1, 1, 0, 0, 0, 2};
// Second partner, used either as a partner with no transfer or as the source of a second,
// receiving transfer.
constexpr uint8_t OTHER[8] = {1, 1, 1, 1, 0, 0, 0, 3};
constexpr uint8_t DATA_TYPE[2] = {0x12, 0x34};
// First byte of the CAC tuple: every part but the last carries RAW_FRAGMENT and the last carries
// RAW_LAST; the second byte is the part's sequence number.
constexpr uint8_t RAW_FRAGMENT = 0x02;
constexpr uint8_t RAW_LAST = 0x04;

// One decoded tuple, copied out of its packet so the record outlives the packet; type is always
// the two type bytes.
struct Tuple {
    Bytes type;
    Bytes data;
};

// One packet as it left through the fake socket.
struct Out {
    int fd;
    // Tuples in the order the packet holds them; for a sent part the tests expect data, then CAD,
    // then CAC.
    std::vector<Tuple> tuples;
};

// State shared by the fakes. They are free functions handed to _frag_set_io, so they reach
// per-test state through the global `world`, which SetUp points at the fixture's member and
// TearDown clears.
struct World {
    // The engine's only notion of time. The describe output reads a 25 step as "25 ms", and the
    // non-zero start makes the first timestamp recognisable as 1000.
    uint32_t clock = 1000;
    // Every data part handed to fake_send, in order, resends included, so its size counts
    // transmissions.
    std::vector<Out> sent;
    // One entry per acknowledgement the engine asked for; a receiver asks for one for every part
    // it accepts, the first one included.
    std::vector<Out> acks;
    // Retry budget per descriptor; a descriptor missing from the map counts as closed.
    std::map<int, int> budgets;
    // Setting this makes fake_ack fail with -ack_errno; PartStaysTakenWhenItsAcknowledgementFails
    // shows the append then returning -1 with that errno.
    int ack_errno = 0; // non-zero: acknowledgements fail with it
};
World* world = nullptr;

// Walks the tuples from j_acl_first to the end with j_acl_next and copies each one, so the record
// stays valid after the packet is freed.
Out capture(int fd, const j_packet* pkt) {
    Out out{fd, {}};
    for (j_acl_tuple* t = j_acl_first(pkt); t != nullptr; t = j_acl_next(pkt, t))
        out.tuples.push_back(
            {Bytes(t->acl_type, t->acl_type + 2), Bytes(t->acl_data, t->acl_data + t->acl_len)});
    return out;
}

// Tests move time only by changing world->clock; nothing here ever advances it by itself.
uint32_t fake_now() {
    return world->clock;
}
// Parses the raw bytes the engine would put on the wire back into a packet, so the tests see the
// tuples as a receiver would. It always reports success with 1.
int fake_send(int fd, std::span<const uint8_t> part) {
    PacketPtr pkt(j_pkt_alloc());
    EXPECT_GE(j_pkt_set_payload(pkt.get(), part.data(), part.size()), 0);
    world->sent.push_back(capture(fd, pkt.get()));
    return 1;
}
// Records the part acknowledged (the engine is reached here through
// j_frag_init_recv and j_frag_append, whose parts are packets).
int fake_ack(int fd, const PartView& part) {
    if (world->ack_errno != 0)
        return -world->ack_errno;
    EXPECT_NE(part.packet, nullptr);
    world->acks.push_back(capture(fd, part.packet));
    return 0;
}
// Returns the ack_retry stored for fd, or -1 when the descriptor was never registered or was
// erased.
int fake_budget(int fd) {
    auto it = world->budgets.find(fd);
    return it != world->budgets.end() ? it->second : -1;
}

// Bytes that differ between neighbouring 256-byte blocks, so a part put in the wrong place shows.
// Example: byte 0 is 0, while byte 256 is (1792 + 1) mod 256 = 1.
Bytes pattern(size_t len) {
    Bytes b(len);
    for (size_t i = 0; i < len; ++i)
        b[i] = static_cast<uint8_t>(i * 7 + i / 256);
    return b;
}

// A received fragment from `src`: data tuple, CAD, CAC (first byte, sequence).
j_packet* fragment(const uint8_t* src, const Bytes& data, uint8_t cac0, uint8_t seq = 0,
                   const uint8_t* type = DATA_TYPE) {
    // Sets the packet's source so the engine can tell which partner sent it; the tuple order
    // (data, CAD, CAC) matches what a sender produces.
    j_packet* pkt = j_pkt_alloc();
    j_pkt_set_srcid(pkt, src);
    const uint8_t cac[2] = {cac0, seq};
    const uint8_t me[8] = {1, 1, 1, 1, 0, 0, 0, 1};
    // Parts above 45 bytes (up to the 255 a datagram can carry) do not fit a
    // packet that is sent whole.
    const int big = data.size() > FRAG_PART_SIZE ? 1 : 0;
    // A return of 0 means the tuple was added; each EXPECT_EQ catches a tuple that does not fit.
    EXPECT_EQ(j_acl_add(pkt, type, data.data(), data.size(), big), 0);
    EXPECT_EQ(j_acl_add(pkt, ACL_TYPE_CAD, me, 8, big), 0);
    EXPECT_EQ(j_acl_add(pkt, ACL_TYPE_CAC, cac, 2, big), 0);
    return pkt;
}

class Engine : public ::testing::Test {
  protected:
    // The saved FragIo lets TearDown put back whatever the engine used before, so the fakes do not
    // leak into other suites.
    void SetUp() override {
        world = &w;
        w.budgets[FD] = BUDGET;
        previous = _frag_set_io(FragIo{fake_now, fake_send, fake_ack, fake_budget});
    }
    void TearDown() override {
        // Each pass takes the list head again because j_frag_delete unlinks it. The transfer is
        // aborted first because delete refuses a transfer that is still active (see
        // ActiveTransferCannotBeDeleted).
        while (j_frag* f = TAILQ_FIRST(&j_allfrags)) {
            j_frag_abort(f->partner_address);
            j_frag_delete(f->partner_address);
        }
        _frag_set_io(previous);
        world = nullptr;
    }

    // Yields nullptr when the partner has no transfer; j_frag_get_frag then sets errno to
    // EADDRNOTAVAIL.
    static j_frag* frag(const uint8_t* id = PEER) { return j_frag_get_frag(id); }
    // Masks the status with FRAG_STATEFLAG, so only the state (ACTIVE, FINISHED, ABORTED) is
    // compared, never the role.
    static int state(const uint8_t* id = PEER) { return j_frag_get_status(id, FRAG_STATEFLAG); }

    // Receives `pkt` as the receive path does for a first fragment.
    static int recv_first(j_packet* pkt) {
        // The packet is freed right after the call, so the later data checks also show that the
        // engine kept its own copy of the bytes.
        const int rc = j_frag_init_recv(FD, pkt);
        j_pkt_free(pkt);
        return rc;
    }
    static int recv_next(j_packet* pkt) {
        // The partner is given as PEER, not taken from the packet's source.
        const int rc = j_frag_append(PEER, pkt);
        j_pkt_free(pkt);
        return rc;
    }

    // Owned by the fixture; `world` points here only between SetUp and TearDown.
    World w;
    FragIo previous{};
};

// ---- sending -------------------------------------------------------------

struct CutCase {
    // Length handed to j_frag_init_send.
    uint32_t len;
    // Number of packets fake_send must have seen once the transfer is finished.
    size_t parts;
    // Data bytes in the last part; every earlier part carries FRAG_PART_SIZE.
    uint8_t last_size;
};

// Rows print as what they test, not as raw bytes.
void PrintTo(const CutCase& c, std::ostream* os) {
    *os << c.len << " bytes";
}

class Cutting : public Engine, public ::testing::WithParamInterface<CutCase> {};

// j_frag_init_send already sends part 0. Each round then acknowledges the outstanding part and
// asks for the next one; the round that acknowledges the last part turns the state to FINISHED,
// and its next_part call sends nothing.
TEST_P(Cutting, EveryPartIsAcknowledgedBeforeTheNextGoesOut) {
    const CutCase c = GetParam();
    const Bytes data = pattern(c.len);
    ASSERT_EQ(j_frag_init_send(FD, PEER, data.data(), c.len, DATA_TYPE, TICKET), TICKET);
    while (state() == FRAG_ACTIVE) {
        // Checked before each round, so a part sent twice without a time-out would push the count
        // past c.parts.
        ASSERT_LE(w.sent.size(), c.parts) << "no part may go out twice without a time-out";
        ASSERT_EQ(j_frag_acked(PEER), 1);
        ASSERT_EQ(j_frag_next_part(PEER), 1);
    }
    EXPECT_EQ(state(), FRAG_FINISHED);
    ASSERT_EQ(w.sent.size(), c.parts);

    Bytes joined;
    // Each part must address PEER on FD and carry its slice of the data; the CAC sequence byte is
    // i truncated to 8 bits.
    for (size_t i = 0; i < w.sent.size(); ++i) {
        const Out& o = w.sent[i];
        SCOPED_TRACE("part " + std::to_string(i));
        EXPECT_EQ(o.fd, FD);
        ASSERT_EQ(o.tuples.size(), 3u);
        EXPECT_EQ(o.tuples[0].type, Bytes(DATA_TYPE, DATA_TYPE + 2));
        EXPECT_EQ(o.tuples[1].type, Bytes(ACL_TYPE_CAD, ACL_TYPE_CAD + 2));
        EXPECT_EQ(o.tuples[1].data, Bytes(PEER, PEER + 8));
        EXPECT_EQ(o.tuples[2].type, Bytes(ACL_TYPE_CAC, ACL_TYPE_CAC + 2));
        const bool last = i + 1 == c.parts;
        EXPECT_EQ(o.tuples[0].data.size(), last ? c.last_size : FRAG_PART_SIZE);
        EXPECT_EQ(o.tuples[2].data, (Bytes{last ? RAW_LAST : RAW_FRAGMENT, uint8_t(i)}));
        joined.insert(joined.end(), o.tuples[0].data.begin(), o.tuples[0].data.end());
    }
    // Joining the data tuples in order must give back the original bytes exactly.
    EXPECT_EQ(joined, data);
    // Nothing remains: a late time-out sends nothing.
    EXPECT_EQ(j_frag_next_part(PEER), 1);
    EXPECT_EQ(w.sent.size(), c.parts);
}

// Worked rows: 2500 = 55 × 45 + 25 gives 56 parts with a 25-byte last part; 46 gives 45 + 1; 90
// gives exactly two full parts and no empty third; 0 still sends one empty last part.
INSTANTIATE_TEST_SUITE_P(Sizes, Cutting,
                         ::testing::Values(CutCase{2500, 56, 25}, CutCase{45, 1, 45},
                                           CutCase{46, 2, 1}, CutCase{0, 1, 0}, CutCase{90, 2, 45},
                                           // 300 parts: the sequence byte wraps
                                           CutCase{300 * 45, 300, 45}),
                         [](const auto& info) { return "len" + std::to_string(info.param.len); });

// Zeroing the caller's buffer after the start must not change what goes out: part 1 still carries
// original bytes 45 to 89.
TEST_F(Engine, SenderKeepsItsOwnCopyOfTheData) {
    Bytes data = pattern(100);
    ASSERT_EQ(j_frag_init_send(FD, PEER, data.data(), 100, DATA_TYPE, TICKET), TICKET);
    const Bytes original = data;
    std::fill(data.begin(), data.end(), 0);
    j_frag_acked(PEER);
    j_frag_next_part(PEER);
    EXPECT_EQ(w.sent[1].tuples[0].data, Bytes(original.begin() + 45, original.begin() + 90));
}

// A next_part call with no acknowledgement since the last send counts as a time-out: the same part
// goes out again with the same CAC, and the budget drops by one.
TEST_F(Engine, TimeOutResendsTheOutstandingPartAndANewPartRestoresTheBudget) {
    const Bytes data = pattern(100);
    j_frag_init_send(FD, PEER, data.data(), 100, DATA_TYPE, TICKET);
    ASSERT_EQ(frag()->retries, BUDGET);
    w.clock += 500;
    ASSERT_EQ(j_frag_next_part(PEER), 1); // time-out: same part again
    ASSERT_EQ(w.sent.size(), 2u);
    EXPECT_EQ(w.sent[1].tuples[0].data, w.sent[0].tuples[0].data);
    EXPECT_EQ(w.sent[1].tuples[2].data, w.sent[0].tuples[2].data);
    EXPECT_EQ(frag()->retries, BUDGET - 1);
    // The resend restamps last_packet with the current clock, so the next time-out is measured
    // from it.
    EXPECT_EQ(frag()->last_packet, w.clock);
    EXPECT_EQ(frag()->current_position, 0u);

    // After the acknowledgement, a fresh part restores the full budget and moves current_position
    // on by one part.
    j_frag_acked(PEER);
    j_frag_next_part(PEER);
    EXPECT_EQ(frag()->retries, BUDGET);
    EXPECT_EQ(frag()->current_position, 45u);
    EXPECT_EQ(w.sent[2].tuples[2].data, (Bytes{RAW_FRAGMENT, 1}));
}

// A zero-length transfer still has one outstanding empty last part, and it is resent and
// acknowledged like any other part.
TEST_F(Engine, UnansweredZeroLengthTransferIsResentLikeAnyPart) {
    ASSERT_EQ(j_frag_init_send(FD, PEER, nullptr, 0, DATA_TYPE, TICKET), TICKET);
    EXPECT_EQ(frag()->last_send_bytes, 0);
    ASSERT_EQ(j_frag_next_part(PEER), 1);
    ASSERT_EQ(w.sent.size(), 2u);
    EXPECT_EQ(w.sent[1].tuples[0].data, Bytes{});
    EXPECT_EQ(w.sent[1].tuples[2].data, (Bytes{RAW_LAST, 0}));
    EXPECT_EQ(frag()->retries, BUDGET - 1);
    EXPECT_EQ(state(), FRAG_ACTIVE);
    j_frag_acked(PEER);
    EXPECT_EQ(state(), FRAG_FINISHED);
}

// Abort keeps the entry, its role and its total length, but drops the data and refuses to send.
TEST_F(Engine, AbortedSenderSendsNothingAndHasNoData) {
    const Bytes data = pattern(100);
    j_frag_init_send(FD, PEER, data.data(), 100, DATA_TYPE, TICKET);
    ASSERT_EQ(j_frag_abort(PEER), 1);
    EXPECT_EQ(state(), FRAG_ABORTED);
    EXPECT_EQ(j_frag_get_status(PEER, FRAG_ROLEFLAG), FRAG_SENDER);
    errno = 0;
    EXPECT_EQ(j_frag_next_part(PEER), -1);
    EXPECT_EQ(errno, EPROTO);
    EXPECT_EQ(w.sent.size(), 1u);
    // out is seeded with a non-null value, so the reset to nullptr by j_frag_get_data is visible.
    uint8_t* out = reinterpret_cast<uint8_t*>(&w);
    EXPECT_EQ(j_frag_get_data(PEER, &out), 0);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(j_frag_get_data_length(PEER), 100);

    // Only delete removes the entry; a later lookup then fails with EADDRNOTAVAIL.
    ASSERT_EQ(j_frag_delete(PEER), 1);
    errno = 0;
    EXPECT_EQ(j_frag_get_frag(PEER), nullptr);
    EXPECT_EQ(errno, EADDRNOTAVAIL);
}

// An acknowledgement that arrives after the abort still moves the sender to FINISHED; the data
// stays released.
TEST_F(Engine, LateAcknowledgementOfAnAbortedSenderFinishesIt) {
    const Bytes data = pattern(10);
    j_frag_init_send(FD, PEER, data.data(), 10, DATA_TYPE, TICKET);
    j_frag_abort(PEER);
    EXPECT_EQ(j_frag_acked(PEER), 1);
    EXPECT_EQ(state(), FRAG_FINISHED);
    EXPECT_EQ(frag()->frag_data, nullptr);
}

// One row: the state to build up with PEER, and the errno a new send must fail with.
struct StartCase {
    const char* name;
    // Brings the transfer with PEER into the state the start meets.
    void (*prepare)();
    int expect_errno; // 0: the start succeeds
};

// Rows print as what they test, not as raw bytes.
void PrintTo(const StartCase& c, std::ostream* os) {
    *os << c.name;
}

// Uses ticket 77, not TICKET, so a refused start that left sendticket unchanged can be told apart
// from one that overwrote it.
void active_sender() {
    const Bytes d = pattern(100);
    j_frag_init_send(FD, PEER, d.data(), 100, DATA_TYPE, 77);
}
// 10 bytes fit into one part, so a single acknowledgement finishes the transfer.
void finished_sender() {
    const Bytes d = pattern(10);
    j_frag_init_send(FD, PEER, d.data(), 10, DATA_TYPE, 77);
    j_frag_acked(PEER);
}
void aborted_sender() {
    active_sender();
    j_frag_abort(PEER);
}
// A full 45-byte part marked RAW_FRAGMENT leaves the receiving transfer active and waiting for
// more parts.
void active_receiver() {
    j_packet* p = fragment(PEER, pattern(45), RAW_FRAGMENT);
    j_frag_init_recv(FD, p);
    j_pkt_free(p);
}
void aborted_receiver() {
    active_receiver();
    j_frag_abort(PEER);
}

class StartSend : public Engine, public ::testing::WithParamInterface<StartCase> {};

// Whatever the prepared state, the list ends with exactly one transfer for PEER: a refused start
// changes nothing, and an accepted one replaces the aborted entry instead of adding another.
TEST_P(StartSend, OneTransferPerPartner) {
    const StartCase c = GetParam();
    c.prepare();
    const j_frag* before = frag();
    const Bytes d = pattern(50);
    errno = 0;
    const int rc = j_frag_init_send(FD, PEER, d.data(), 50, DATA_TYPE, TICKET);
    if (c.expect_errno != 0) {
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(errno, c.expect_errno);
        // The same object must still be registered, with its own ticket unchanged.
        EXPECT_EQ(frag(), before);
        EXPECT_EQ(frag()->sendticket, before->sendticket);
    } else {
        EXPECT_EQ(rc, TICKET);
        EXPECT_EQ(frag()->sendticket, TICKET);
        EXPECT_EQ(state(), FRAG_ACTIVE);
        EXPECT_EQ(j_frag_get_status(PEER, FRAG_ROLEFLAG), FRAG_SENDER);
    }
    size_t count = 0;
    j_frag* f;
    TAILQ_FOREACH(f, &j_allfrags, entries) {
        ++count;
    }
    EXPECT_EQ(count, 1u);
}

// An active transfer in either role gives EBUSY, and a finished sender gives EACCES until it is
// deleted; aborted transfers of either role are replaced.
INSTANTIATE_TEST_SUITE_P(
    OverExisting, StartSend,
    ::testing::Values(StartCase{"ActiveSenderIsBusy", active_sender, EBUSY},
                      StartCase{"ActiveReceiverIsBusy", active_receiver, EBUSY},
                      StartCase{"FinishedSenderMustBeReleased", finished_sender, EACCES},
                      StartCase{"AbortedSenderIsReplaced", aborted_sender, 0},
                      StartCase{"AbortedReceiverIsReplaced", aborted_receiver, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// The budget lookup fails for CLOSED, so the start gives up before anything is registered or sent.
TEST_F(Engine, StartThroughAClosedSocketRegistersNothing) {
    const Bytes d = pattern(10);
    errno = 0;
    EXPECT_EQ(j_frag_init_send(CLOSED, PEER, d.data(), 10, DATA_TYPE, TICKET), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_TRUE(TAILQ_EMPTY(&j_allfrags));
    EXPECT_TRUE(w.sent.empty());
}

// Erasing FD's budget makes fake_budget answer -1 in mid-transfer; the next part then falls back
// to FRAG_DEFAULT_RETRIES instead of failing.
TEST_F(Engine, SocketClosedDuringTheTransferGivesTheDefaultBudget) {
    const Bytes d = pattern(100);
    j_frag_init_send(FD, PEER, d.data(), 100, DATA_TYPE, TICKET);
    w.budgets.erase(FD);
    j_frag_acked(PEER);
    j_frag_next_part(PEER);
    EXPECT_EQ(frag()->retries, FRAG_DEFAULT_RETRIES);
}

TEST_F(Engine, MissingArgumentsAndUnknownPartners) {
    const Bytes d = pattern(10);
    uint8_t* out = nullptr;
    struct Call {
        const char* name;
        int rc;
    };
    // The calls run in the order of this braced initialiser, all of them before any check. OTHER
    // has no transfer, so every call that takes a partner hits the unknown-partner path.
    const Call calls[] = {
        {"init_send null partner", j_frag_init_send(FD, nullptr, d.data(), 10, DATA_TYPE, 5)},
        {"init_send null data", j_frag_init_send(FD, PEER, nullptr, 10, DATA_TYPE, 5)},
        {"init_send null type", j_frag_init_send(FD, PEER, d.data(), 10, nullptr, 5)},
        {"init_recv null packet", j_frag_init_recv(FD, nullptr)},
        {"append", j_frag_append(OTHER, nullptr)},
        {"next_part", j_frag_next_part(OTHER)},
        {"acked", j_frag_acked(OTHER)},
        {"abort", j_frag_abort(nullptr)},
        {"delete", j_frag_delete(OTHER)},
        {"status", j_frag_get_status(OTHER, 0xFFFF)},
        {"length", static_cast<int>(j_frag_get_data_length(OTHER))},
        {"data", static_cast<int>(j_frag_get_data(OTHER, &out))},
        {"file", static_cast<int>(j_frag_get_data_file(OTHER, "/dev/null"))},
    };
    for (const Call& c : calls) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.rc, -1);
    }
    // next_part on an unknown partner sets EINVAL, not EADDRNOTAVAIL.
    errno = 0;
    EXPECT_EQ(j_frag_next_part(OTHER), -1);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(j_frag_get_frag(nullptr), nullptr);
    EXPECT_EQ(errno, EINVAL);
    // None of the failed calls, init_send and init_recv included, may leave a transfer behind.
    EXPECT_TRUE(TAILQ_EMPTY(&j_allfrags));
}

// ---- receiving -----------------------------------------------------------

TEST_F(Engine, FourPartsAreJoinedInOrderAndEachIsAcknowledged) {
    // 176 = 4 × 44, so each part holds 44 bytes, fewer than FRAG_PART_SIZE.
    const Bytes all = pattern(176);
    auto part = [&](int i) { return Bytes(all.begin() + i * 44, all.begin() + (i + 1) * 44); };
    // Sequence bytes are the receive path's to check, not the engine's.
    ASSERT_EQ(recv_first(fragment(PEER, part(0), RAW_FRAGMENT, 17)), 0);
    EXPECT_EQ(j_frag_get_status(PEER, FRAG_ROLEFLAG), FRAG_RECEIVER);
    // A receiving transfer carries ticket 0.
    EXPECT_EQ(frag()->sendticket, 0);
    for (int i = 1; i < 4; ++i) {
        // The total length reads 0 until the last part arrives.
        EXPECT_EQ(j_frag_get_data_length(PEER), 0);
        EXPECT_EQ(state(), FRAG_ACTIVE);
        EXPECT_EQ(frag()->current_position, 44u * i);
        ASSERT_EQ(recv_next(fragment(PEER, part(i), i == 3 ? RAW_LAST : RAW_FRAGMENT, 200)), 0);
    }
    EXPECT_EQ(state(), FRAG_FINISHED);
    EXPECT_EQ(j_frag_get_status(PEER, 0xFFFF), 5);
    // Counts the parts accepted: four, whatever sequence bytes the packets carried.
    EXPECT_EQ(frag()->sequence, 4);
    uint8_t* data = nullptr;
    ASSERT_EQ(j_frag_get_data(PEER, &data), 176);
    EXPECT_EQ(Bytes(data, data + 176), all);
    // Once the transfer is finished, the collected parts are joined into frag_data and nothing
    // remains in frag_obstack.
    EXPECT_TRUE(TAILQ_EMPTY(&frag()->frag_obstack));

    // Four acknowledgements, the first part's included, all on FD; a receiver sends no data parts.
    ASSERT_EQ(w.acks.size(), 4u);
    for (const Out& a : w.acks)
        EXPECT_EQ(a.fd, FD);
    EXPECT_TRUE(w.sent.empty());
}

// 300 parts of 10 bytes each, only the last marked RAW_LAST.
TEST_F(Engine, ReceivedSequenceWrapsPast255) {
    ASSERT_EQ(recv_first(fragment(PEER, pattern(10), RAW_FRAGMENT)), 0);
    for (int i = 1; i < 300; ++i)
        ASSERT_EQ(recv_next(fragment(PEER, pattern(10), i == 299 ? RAW_LAST : RAW_FRAGMENT)), 0);
    // The counter is kept modulo 256: 300 % 256 = 44.
    EXPECT_EQ(frag()->sequence, 300 % 256);
    EXPECT_EQ(j_frag_get_data_length(PEER), 3000);
}

TEST_F(Engine, SinglePartTransferFinishesAtOnce) {
    ASSERT_EQ(recv_first(fragment(PEER, {}, RAW_LAST)), 0);
    EXPECT_EQ(state(), FRAG_FINISHED);
    uint8_t* data = nullptr;
    EXPECT_EQ(j_frag_get_data(PEER, &data), 0);
    // A finished empty transfer still hands out a non-null pointer, with length 0.
    EXPECT_NE(data, nullptr);
}

TEST_F(Engine, InactivityIsMeasuredFromTheLastAppendedPart) {
    ASSERT_EQ(recv_first(fragment(PEER, pattern(45), RAW_FRAGMENT)), 0);
    EXPECT_EQ(frag()->last_packet, 1000u);
    EXPECT_EQ(frag()->retries, BUDGET);
    w.clock = 5000;
    // The budget is lowered by hand so that its reset by the append can be seen.
    frag()->retries = 1;
    ASSERT_EQ(recv_next(fragment(PEER, pattern(45), RAW_FRAGMENT)), 0);
    EXPECT_EQ(frag()->last_packet, 5000u);
    EXPECT_EQ(frag()->retries, BUDGET);
}

// A row names one malformed follow-up part and the function that builds it.
struct RefusedCase {
    const char* name;
    j_packet* (*make)();
};

// Rows print as what they test, not as raw bytes.
void PrintTo(const RefusedCase& c, std::ostream* os) {
    *os << c.name;
}

// Has a data tuple but no CAC tuple.
j_packet* without_cac() {
    j_packet* p = j_pkt_alloc();
    j_pkt_set_srcid(p, PEER);
    const Bytes d = pattern(10);
    j_acl_add(p, DATA_TYPE, d.data(), d.size(), 0);
    return p;
}
// CAC first byte 0x00 is neither RAW_FRAGMENT nor RAW_LAST; StartingToReceive uses the same byte
// as "no fragment".
j_packet* single_cac() {
    return fragment(PEER, pattern(10), 0x00);
}
// CAC first byte 0x06 is not one of the values a part carries.
j_packet* unknown_cac() {
    return fragment(PEER, pattern(10), 0x06);
}
// The CAC tuple is present but holds no bytes.
j_packet* empty_cac() {
    j_packet* p = j_pkt_alloc();
    j_pkt_set_srcid(p, PEER);
    const Bytes d = pattern(10);
    j_acl_add(p, DATA_TYPE, d.data(), d.size(), 0);
    j_acl_add(p, ACL_TYPE_CAC, nullptr, 0, 0);
    return p;
}
// Carries a well-formed CAC but a data type other than DATA_TYPE, the type the transfer started
// with.
j_packet* other_type() {
    const uint8_t other[2] = {0x55, 0x66};
    return fragment(PEER, pattern(10), RAW_FRAGMENT, 1, other);
}
// A data tuple no datagram can carry: one length byte holds at most 255.
j_packet* oversized() {
    // 256 bytes is one more than a length byte can count.
    j_packet* p = j_pkt_alloc();
    j_pkt_set_srcid(p, PEER);
    const Bytes d = pattern(256);
    const uint8_t cac[2] = {RAW_FRAGMENT, 1};
    EXPECT_EQ(j_acl_add(p, DATA_TYPE, d.data(), d.size(), 1), 0);
    EXPECT_EQ(j_acl_add(p, ACL_TYPE_CAC, cac, 2, 1), 0);
    return p;
}

class RefusedPart : public Engine, public ::testing::WithParamInterface<RefusedCase> {};

// A refused part must leave position, sequence and state as they were, and must get no
// acknowledgement (only the first part's stays).
TEST_P(RefusedPart, ChangesNothingAndIsNotAcknowledged) {
    ASSERT_EQ(recv_first(fragment(PEER, pattern(45), RAW_FRAGMENT)), 0);
    const j_frag before = *frag();
    errno = 0;
    EXPECT_EQ(recv_next(GetParam().make()), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(frag()->current_position, before.current_position);
    EXPECT_EQ(frag()->sequence, before.sequence);
    EXPECT_EQ(state(), FRAG_ACTIVE);
    EXPECT_EQ(w.acks.size(), 1u);
    // The transfer goes on with a proper part.
    EXPECT_EQ(recv_next(fragment(PEER, pattern(255), RAW_LAST)), 0);
    // 255 bytes, the largest a part can carry, is still accepted: 45 + 255 = 300.
    EXPECT_EQ(j_frag_get_data_length(PEER), 45 + 255);
}

INSTANTIATE_TEST_SUITE_P(Parts, RefusedPart,
                         ::testing::Values(RefusedCase{"NoCac", without_cac},
                                           RefusedCase{"SinglePacketCac", single_cac},
                                           RefusedCase{"UnknownCacType", unknown_cac},
                                           RefusedCase{"CacWithoutData", empty_cac},
                                           RefusedCase{"NoTupleOfTheTransfersType", other_type},
                                           RefusedCase{"DataLongerThan255", oversized}),
                         [](const auto& info) { return std::string(info.param.name); });

// Appending to a transfer that sends is an EINVAL, and no acknowledgement goes out.
TEST_F(Engine, AppendToASendingTransferIsRefused) {
    const Bytes d = pattern(10);
    j_frag_init_send(FD, PEER, d.data(), 10, DATA_TYPE, TICKET);
    errno = 0;
    EXPECT_EQ(recv_next(fragment(PEER, d, RAW_LAST)), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_TRUE(w.acks.empty());
}

TEST_F(Engine, GivenUpOrCompleteTransfersTakeNoFurtherParts) {
    ASSERT_EQ(recv_first(fragment(PEER, pattern(45), RAW_FRAGMENT)), 0);
    j_frag_abort(PEER);
    errno = 0;
    EXPECT_EQ(recv_next(fragment(PEER, pattern(5), RAW_LAST, 1)), -1);
    EXPECT_EQ(errno, EPROTO);
    EXPECT_EQ(state(), FRAG_ABORTED);
    // Abort released the collected data, and the refused part did not bring it back.
    EXPECT_EQ(frag()->frag_data, nullptr);

    // After delete, the same partner can start a new receiving transfer.
    j_frag_delete(PEER);
    ASSERT_EQ(recv_first(fragment(PEER, pattern(5), RAW_LAST)), 0);
    uint8_t* data = nullptr;
    ASSERT_EQ(j_frag_get_data(PEER, &data), 5);
    errno = 0;
    EXPECT_EQ(recv_next(fragment(PEER, pattern(7), RAW_LAST, 1)), -1);
    EXPECT_EQ(errno, EPROTO);
    // A finished transfer's data is not touched by a refused extra part.
    EXPECT_EQ(j_frag_get_data(PEER, &data), 5);
}

TEST_F(Engine, PartStaysTakenWhenItsAcknowledgementFails) {
    ASSERT_EQ(recv_first(fragment(PEER, pattern(45), RAW_FRAGMENT)), 0);
    w.ack_errno = EBADF;
    errno = 0;
    EXPECT_EQ(recv_next(fragment(PEER, pattern(45), RAW_FRAGMENT, 1)), -1);
    EXPECT_EQ(errno, EBADF);
    // 90 = two 45-byte parts: the second was taken although its acknowledgement failed, and the
    // sequence advanced too.
    EXPECT_EQ(frag()->current_position, 90u);
    EXPECT_EQ(frag()->sequence, 2);
}

TEST_F(Engine, StartingToReceive) {
    // Without an open socket nothing could be acknowledged: no transfer.
    errno = 0;
    j_packet* p = fragment(PEER, pattern(10), RAW_FRAGMENT);
    EXPECT_EQ(j_frag_init_recv(0, p), -1);
    EXPECT_EQ(errno, EBADF);
    // CLOSED is refused as well; only the transfer list is checked here.
    EXPECT_EQ(j_frag_init_recv(CLOSED, p), -1);
    EXPECT_TRUE(TAILQ_EMPTY(&j_allfrags));
    j_pkt_free(p);

    errno = 0;
    // A packet with no tuples is no fragment: EINVAL, and nothing is registered.
    EXPECT_EQ(recv_first(j_pkt_alloc()), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_TRUE(TAILQ_EMPTY(&j_allfrags));

    ASSERT_EQ(recv_first(fragment(PEER, pattern(10), RAW_FRAGMENT)), 0);
    errno = 0;
    // A second start from the same partner gives EACCES, and the existing transfer keeps its 10
    // bytes.
    EXPECT_EQ(recv_first(fragment(PEER, pattern(10), RAW_FRAGMENT)), -1);
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(frag()->current_position, 10u);

    // A first packet that is no fragment leaves an empty transfer behind.
    errno = 0;
    EXPECT_EQ(recv_first(fragment(OTHER, pattern(10), 0x00)), -1);
    EXPECT_EQ(errno, EINVAL);
    ASSERT_NE(frag(OTHER), nullptr);
    EXPECT_EQ(state(OTHER), FRAG_ACTIVE);
    // Receiving transfers stand at the head of the list.
    EXPECT_EQ(TAILQ_FIRST(&j_allfrags), frag(OTHER));
}

TEST_F(Engine, AcknowledgementMeansNothingToAReceiver) {
    ASSERT_EQ(recv_first(fragment(PEER, {}, RAW_FRAGMENT)), 0);
    errno = 0;
    EXPECT_EQ(j_frag_acked(PEER), -1);
    EXPECT_EQ(errno, EPROTO);
    // One empty part counts as one part.
    EXPECT_EQ(frag()->sequence, 1);
    EXPECT_EQ(state(), FRAG_ACTIVE);
    errno = 0;
    // A receiver has nothing to send, so next_part is refused too.
    EXPECT_EQ(j_frag_next_part(PEER), -1);
    EXPECT_EQ(errno, EPROTO);
}

TEST_F(Engine, ActiveTransferCannotBeDeleted) {
    ASSERT_EQ(recv_first(fragment(PEER, pattern(10), RAW_FRAGMENT)), 0);
    errno = 0;
    EXPECT_EQ(j_frag_delete(PEER), -1);
    EXPECT_EQ(errno, EPROTO);
    EXPECT_NE(frag(), nullptr);
    EXPECT_EQ(j_frag_abort(PEER), 1);
    // An aborted receiver reports length 0.
    EXPECT_EQ(j_frag_get_data_length(PEER), 0);
    EXPECT_EQ(j_frag_delete(PEER), 1);
    EXPECT_EQ(frag(), nullptr);
}

// ---- progress -------------------------------------------------------------

struct Progress {
    // Return code of the progress call.
    int rc;
    // Bytes acknowledged (sending) or collected (receiving).
    uint64_t done;
    // Total length; 0 while a receiver has not seen the last part.
    uint64_t total;
    bool operator==(const Progress&) const = default;
};

void PrintTo(const Progress& p, std::ostream* os) {
    *os << "rc " << p.rc << ", " << p.done << " of " << p.total;
}

Progress send_progress(int ticket) {
    // 777 marks an output the call never wrote; failed calls must leave both outputs untouched.
    Progress p{0, 777, 777};
    p.rc = j_socket_get_send_progress(ticket, &p.done, &p.total);
    return p;
}

Progress recv_progress(const uint8_t* partner) {
    Progress p{0, 777, 777};
    p.rc = j_socket_get_recv_progress(partner, &p.done, &p.total);
    return p;
}

TEST_F(Engine, SendProgressCountsAcknowledgedBytesAndResends) {
    const Bytes d = pattern(100);
    ASSERT_EQ(j_frag_init_send(FD, PEER, d.data(), 100, DATA_TYPE, TICKET), TICKET);
    EXPECT_EQ(send_progress(TICKET), (Progress{0, 0, 100}));
    EXPECT_EQ(j_socket_get_send_resent(TICKET), 0);
    // Two time-outs resend the first part; sending it first is no resend.
    j_frag_next_part(PEER);
    j_frag_next_part(PEER);
    // Only the two time-outs count; the first send of the part does not.
    EXPECT_EQ(j_socket_get_send_resent(TICKET), 2);
    EXPECT_EQ(send_progress(TICKET), (Progress{0, 0, 100}));
    j_frag_acked(PEER);
    j_frag_next_part(PEER);
    // 45 = the acknowledged first part.
    EXPECT_EQ(send_progress(TICKET), (Progress{0, 45, 100}));
    // The count runs over the whole transfer, not per part.
    j_frag_next_part(PEER);
    // The one time-out on part 1 adds to the earlier two: 3.
    EXPECT_EQ(j_socket_get_send_resent(TICKET), 3);
    j_frag_acked(PEER);
    j_frag_next_part(PEER);
    j_frag_acked(PEER);
    ASSERT_EQ(state(), FRAG_FINISHED);
    // Every byte acknowledged: 100 of 100, and the resend count stays 3.
    EXPECT_EQ(send_progress(TICKET), (Progress{0, 100, 100}));
    EXPECT_EQ(j_socket_get_send_resent(TICKET), 3);
}

// Aborting after one acknowledged part keeps done at 45.
TEST_F(Engine, GivenUpSendKeepsWhatWasAcknowledged) {
    const Bytes d = pattern(100);
    j_frag_init_send(FD, PEER, d.data(), 100, DATA_TYPE, TICKET);
    j_frag_acked(PEER);
    j_frag_next_part(PEER);
    j_frag_abort(PEER);
    EXPECT_EQ(send_progress(TICKET), (Progress{0, 45, 100}));
    EXPECT_EQ(j_socket_get_send_resent(TICKET), 0);
}

TEST_F(Engine, ReceiveProgressKnowsTheLengthOnlyAtTheEnd) {
    ASSERT_EQ(recv_first(fragment(PEER, pattern(45), RAW_FRAGMENT)), 0);
    EXPECT_EQ(recv_progress(PEER), (Progress{0, 45, 0}));
    ASSERT_EQ(recv_next(fragment(PEER, pattern(45), RAW_FRAGMENT, 1)), 0);
    EXPECT_EQ(recv_progress(PEER), (Progress{0, 90, 0}));
    ASSERT_EQ(recv_next(fragment(PEER, pattern(10), RAW_LAST, 2)), 0);
    // The total appears together with the last part: 45 + 45 + 10 = 100.
    EXPECT_EQ(recv_progress(PEER), (Progress{0, 100, 100}));
}

TEST_F(Engine, ProgressOfWhatIsNoTransfer) {
    const Bytes d = pattern(100);
    // A receiving transfer (ticket 0) and a sending one stand.
    ASSERT_EQ(recv_first(fragment(OTHER, pattern(45), RAW_FRAGMENT)), 0);
    ASSERT_EQ(j_frag_init_send(FD, PEER, d.data(), 100, DATA_TYPE, TICKET), TICKET);
    uint64_t n = 0;
    // errno is reset before the call and read right after it, so each row pairs a return code with
    // that same call's errno.
    auto call = [](auto f) {
        errno = 0;
        const int rc = f();
        return std::pair{rc, errno};
    };
    // Ticket 0 belongs to OTHER's receiving transfer, yet it must not count as a send ticket;
    // missing output pointers are refused with EINVAL too.
    const std::pair<const char*, std::pair<int, int>> calls[] = {
        {"progress of ticket -1", call([&] { return j_socket_get_send_progress(-1, &n, &n); })},
        {"progress of ticket 0", call([&] { return j_socket_get_send_progress(0, &n, &n); })},
        {"progress of ticket 1", call([&] { return j_socket_get_send_progress(1, &n, &n); })},
        {"progress of an unknown ticket",
         call([&] { return j_socket_get_send_progress(TICKET + 1, &n, &n); })},
        {"progress into null done",
         call([&] { return j_socket_get_send_progress(TICKET, nullptr, &n); })},
        {"progress into null total",
         call([&] { return j_socket_get_send_progress(TICKET, &n, nullptr); })},
        {"resent of ticket 0", call([&] { return j_socket_get_send_resent(0); })},
        {"resent of ticket 1", call([&] { return j_socket_get_send_resent(1); })},
        {"resent of an unknown ticket", call([&] { return j_socket_get_send_resent(TICKET + 1); })},
        {"receive progress of null",
         call([&] { return j_socket_get_recv_progress(nullptr, &n, &n); })},
        {"receive progress into null",
         call([&] { return j_socket_get_recv_progress(OTHER, &n, nullptr); })},
    };
    for (const auto& [name, result] : calls) {
        SCOPED_TRACE(name);
        EXPECT_EQ(result.first, -1);
        EXPECT_EQ(result.second, EINVAL);
    }
    const uint8_t absent[8] = {9, 9, 9, 9, 9, 9, 9, 9};
    for (const uint8_t* who : {absent, PEER}) { // nobody; a node we send to
        errno = 0;
        // PEER has only a sending transfer, so it gives the same EADDRNOTAVAIL as an absent
        // partner, with outputs untouched.
        EXPECT_EQ(recv_progress(who), (Progress{-1, 777, 777}));
        EXPECT_EQ(errno, EADDRNOTAVAIL);
    }
    j_frag_abort(OTHER);
    errno = 0;
    EXPECT_EQ(recv_progress(OTHER).rc, -1) << "a given-up transfer receives nothing more";
    EXPECT_EQ(errno, EADDRNOTAVAIL);
}

// ---- data out --------------------------------------------------------------

class DataFile : public Engine {
  protected:
    // The file is removed before the engine's own teardown; TearDown runs whether or not the test
    // passed.
    void TearDown() override {
        std::remove(path.c_str());
        Engine::TearDown();
    }
    // Reads the whole file as bytes; a file that cannot be opened gives an empty result.
    static Bytes read(const std::string& p) {
        std::ifstream in(p, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), {});
    }
    // The process id in the name keeps concurrent runs of this binary from sharing one file.
    std::string path = ::testing::TempDir() + "frag_data_" + std::to_string(getpid()) + ".bin";
};

TEST_F(DataFile, FinishedTransferWritesItsBytes) {
    const Bytes d = pattern(200);
    recv_first(fragment(PEER, Bytes(d.begin(), d.begin() + 150), RAW_FRAGMENT));
    ASSERT_EQ(j_frag_get_data_file(PEER, path.c_str()), 0) << "not finished: empty file";
    // The unfinished transfer returned 0 and left the file empty.
    EXPECT_TRUE(read(path).empty());
    recv_next(fragment(PEER, Bytes(d.begin() + 150, d.end()), RAW_LAST, 1));
    ASSERT_EQ(j_frag_get_data_file(PEER, path.c_str()), 200);
    EXPECT_EQ(read(path), d);
}

TEST_F(DataFile, FileThatCannotBeCreatedFailsWithTheSystemsError) {
    recv_first(fragment(PEER, pattern(5), RAW_LAST));
    errno = 0;
    EXPECT_EQ(j_frag_get_data_file(PEER, "/nonexistent-dir/x.bin"), -1);
    // The errno comes from the system's failed file creation.
    EXPECT_EQ(errno, ENOENT);
    errno = 0;
    EXPECT_EQ(j_frag_get_data_file(PEER, nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
}

TEST_F(Engine, DescriptionOfATransfer) {
    testing::internal::CaptureStdout();
    j_describe_frag(PEER);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "No Fragmentation registered\n");

    const Bytes d = pattern(100);
    j_frag_init_send(FD, PEER, d.data(), 100, DATA_TYPE, TICKET);
    // 25 clock steps are reported as "25 ms ago".
    w.clock += 25;
    testing::internal::CaptureStdout();
    j_describe_frag(PEER);
    const std::string text = testing::internal::GetCapturedStdout();
    // Compared byte for byte with what j_describe_frag prints; the storage location after "stored
    // at " is left unchecked.
    const std::string head = "Fragmentation with ID 1.1.1.1.0.0.0.2 sending on socket 7 \n"
                             "SENDING Fragmentation in state ACTIVE\n"
                             "Last packet with 45 byte data was 25 ms ago, 3 possible retries\n"
                             "Lenght of the complete File: 100 (is always 0 if we are receiver "
                             "of a non-finished frag),\n 0 Bytes have already been send/received\n"
                             "File will be stored at ";
    EXPECT_EQ(text.substr(0, head.size()), head);
    // The description ends with a blank line.
    EXPECT_EQ(text.substr(text.size() - 2), "\n\n");

    j_frag_abort(PEER);
    j_frag_delete(PEER);
    // A single RAW_LAST part leaves a finished receiving transfer to describe.
    recv_first(fragment(PEER, pattern(3), RAW_LAST));
    testing::internal::CaptureStdout();
    j_describe_frag(PEER);
    const std::string recv_text = testing::internal::GetCapturedStdout();
    EXPECT_NE(recv_text.find("RECIEVING Fragmentation in state FINISHED\n"), std::string::npos);
}

} // namespace
