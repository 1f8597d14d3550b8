// SPDX-License-Identifier: MIT
// What a received datagram means for a socket, decided from plain bytes:
// duplicate ring, addressing by the first CAD tuple, dispatch on the first CAC
// tuple, automatic answers and their repeat suppression. No socket is opened.
#include <gtest/gtest.h>

#include <climits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "_socket.h"
#include "test_socket_support.h"

using namespace socket_test;
using jorvanel::DupRing;
using jorvanel::PartView;
using jorvanel::RecvDecision;
using jorvanel::RecvSettings;
using jorvanel::RecvVerdict;
using jorvanel::TupleRef;

namespace {

// The ID every decision is made for, passed in through RecvSettings; OTHER_ID stands for a remote
// node and differs from MY_ID in every byte.
const Id MY_ID{1, 2, 3, 4, 5, 6, 7, 8};
const Id OTHER_ID{8, 7, 6, 5, 4, 3, 2, 1};
// Byte copies of the two IDs, so that they can be put into CAD tuples.
const Bytes MY_ID_BYTES(MY_ID.begin(), MY_ID.end());
const Bytes OTHER_BYTES(OTHER_ID.begin(), OTHER_ID.end());

// Turns a verdict into its name, so that a failed EXPECT_EQ prints names rather than enum numbers;
// any value outside the six listed gives "?".
std::string verdict_name(RecvVerdict v) {
    switch (v) {
    case RecvVerdict::Return:
        return "Return";
    case RecvVerdict::Drop:
        return "Drop";
    case RecvVerdict::Reject:
        return "Reject";
    case RecvVerdict::Consumed:
        return "Consumed";
    case RecvVerdict::FragmentAck:
        return "FragmentAck";
    case RecvVerdict::Fragment:
        return "Fragment";
    }
    return "?";
}

// A fresh ring and last-acks list for each test, apart from the process-wide ones.
class Decide : public ::testing::Test {
  protected:
    // Empties the list that decide() fills, so that no test sees requests remembered by another.
    ~Decide() override { jorvanel::_lastacks_clear(lastacks); }

    // The ring, lastacks and max_acks are fixture members and carry over between calls within one
    // test, so the order of calls decides each outcome; answer_given and answer_open default to an
    // answer socket that is given and open.
    RecvDecision decide(const j_packet& p, int flags, bool answer_given = true,
                        bool answer_open = true) {
        const RecvSettings s{flags, MY_ID.data(), answer_given, answer_open};
        return jorvanel::_recv_decide(p, s, ring, lastacks, max_acks);
    }

    // Counts the remembered requests by walking the TAILQ, since the list keeps no count of its
    // own.
    int lastacks_size() const {
        int n = 0;
        j_packet* p = nullptr;
        TAILQ_FOREACH(p, &lastacks.list, entries) {
            ++n;
        }
        return n;
    }

    // A request of a single packet addressed to us.
    static Packet request(const Id& src, uint8_t seq, uint8_t ack_seq) {
        Header h;
        h.src = src;
        h.seq = seq;
        // Data, a CAD naming MY_ID, and a CAC of kind 0x00 (the request kind of the dispatch rows)
        // with the given acknowledgement sequence.
        return parsed(h, payload({{"dat", {1}}, {"CAD", MY_ID_BYTES}, {"CAC", {0x00, ack_seq}}}));
    }

    // Duplicate ring used when SOCKET_DUPFILTER is set.
    DupRing ring;
    // The raw list head must be declared before the RepeatList that wraps it, because members are
    // initialised in declaration order.
    j_packetlist lastacks_list = TAILQ_HEAD_INITIALIZER(lastacks_list);
    jorvanel::RepeatList lastacks{lastacks_list};
    // Read on every decide() call, so a test can lower or raise it part way through.
    int max_acks = 5;
};

// One table row: payload tuples, socket flags, the expected verdict, and whether an answer is
// expected; only rows about a closed answer socket set answer_open.
struct DispatchRow {
    const char* name;
    std::vector<Tuple> tuples;
    int flags;
    RecvVerdict verdict;
    bool answer;
    bool answer_open = true;
};

// Lets gtest print a row by its name instead of dumping the struct's bytes.
void PrintTo(const DispatchRow& row, std::ostream* os) {
    *os << row.name;
}

// Each row runs in a fresh Decide fixture, so no row sees the ring or lastacks of another.
class Dispatch : public Decide, public ::testing::WithParamInterface<DispatchRow> {};

// The header is left at its defaults; only the payload and the flags vary between rows.
TEST_P(Dispatch, VerdictAndAnswer) {
    const DispatchRow& row = GetParam();
    const Bytes body = payload(row.tuples);
    Header h;
    Packet p = parsed(h, body);
    ASSERT_NE(p, nullptr);
    const RecvDecision d = decide(*p, row.flags, true, row.answer_open);
    EXPECT_EQ(verdict_name(d.verdict), verdict_name(row.verdict));
    EXPECT_EQ(d.answer, row.answer);
}

// Short names for the flags used in the rows below.
constexpr int AUTO = SOCKET_AUTOACK;
constexpr int ALL = SOCKET_RECV_ALL;
constexpr int FRAG = SOCKET_FRAGMENTATION;

// Example: in first_cad_counts the first CAD names OTHER_ID, so the packet is dropped although a
// second CAD names MY_ID; in fragment_without_fragmentation a part arrives without FRAG and is
// Consumed rather than returned. Row names become test names, so they must stay valid identifiers.
INSTANTIATE_TEST_SUITE_P(
    Rows, Dispatch,
    ::testing::Values(
        DispatchRow{"no_cad", {{"dat", {1}}}, AUTO, RecvVerdict::Return, false},
        DispatchRow{"request_without_cad_is_returned_unanswered",
                    {{"dat", {1}}, {"CAC", {0x00, 5}}},
                    AUTO,
                    RecvVerdict::Return,
                    false},
        DispatchRow{"other_node", {{"CAD", OTHER_BYTES}}, AUTO, RecvVerdict::Drop, false},
        DispatchRow{"other_node_recv_all", {{"CAD", OTHER_BYTES}}, ALL, RecvVerdict::Return, false},
        DispatchRow{"first_cad_counts",
                    {{"CAD", OTHER_BYTES}, {"CAD", MY_ID_BYTES}},
                    0,
                    RecvVerdict::Drop,
                    false},
        DispatchRow{"ours_without_cac", {{"CAD", MY_ID_BYTES}}, 0, RecvVerdict::Return, false},
        DispatchRow{"cac_without_data",
                    {{"CAD", MY_ID_BYTES}, {"CAC", {}}},
                    AUTO | ALL,
                    RecvVerdict::Reject,
                    false},
        DispatchRow{"ack_single",
                    {{"CAD", MY_ID_BYTES}, {"ACM", {}}, {"CAC", {0x01, 9}}},
                    AUTO,
                    RecvVerdict::Return,
                    false},
        DispatchRow{"ack_fragment",
                    {{"CAD", MY_ID_BYTES}, {"CAC", {0x03, 9}}},
                    0,
                    RecvVerdict::FragmentAck,
                    false},
        DispatchRow{"ack_last",
                    {{"CAD", MY_ID_BYTES}, {"CAC", {0x05, 9}}},
                    0,
                    RecvVerdict::FragmentAck,
                    false},
        DispatchRow{"ack_type3",
                    {{"CAD", MY_ID_BYTES}, {"CAC", {0x07, 9}}},
                    ALL,
                    RecvVerdict::Reject,
                    false},
        DispatchRow{"request_without_autoack",
                    {{"CAD", MY_ID_BYTES}, {"CAC", {0x00, 9}}},
                    0,
                    RecvVerdict::Return,
                    false},
        DispatchRow{"request_with_autoack",
                    {{"CAD", MY_ID_BYTES}, {"CAC", {0x00, 9}}},
                    AUTO,
                    RecvVerdict::Return,
                    true},
        DispatchRow{"first_cac_counts",
                    {{"CAD", MY_ID_BYTES}, {"CAC", {0x07, 9}}, {"CAC", {0x00, 9}}},
                    AUTO,
                    RecvVerdict::Reject,
                    false},
        DispatchRow{"fragment_without_fragmentation",
                    {{"CAD", MY_ID_BYTES}, {"CAC", {0x02, 0}}},
                    AUTO,
                    RecvVerdict::Consumed,
                    false},
        DispatchRow{"fragment",
                    {{"dat", {1, 2}}, {"CAD", MY_ID_BYTES}, {"CAC", {0x02, 0}}},
                    FRAG,
                    RecvVerdict::Fragment,
                    false},
        DispatchRow{"last_fragment",
                    {{"dat", {1}}, {"CAD", MY_ID_BYTES}, {"CAC", {0x04, 0}}},
                    FRAG,
                    RecvVerdict::Fragment,
                    false},
        DispatchRow{"fragment_without_answer_socket",
                    {{"dat", {1}}, {"CAD", MY_ID_BYTES}, {"CAC", {0x04, 0}}},
                    FRAG,
                    RecvVerdict::Consumed,
                    false,
                    false},
        DispatchRow{"request_type3",
                    {{"CAD", MY_ID_BYTES}, {"CAC", {0x06, 0}}},
                    AUTO | FRAG,
                    RecvVerdict::Reject,
                    false}),
    [](const ::testing::TestParamInfo<DispatchRow>& info) { return info.param.name; });

// A CAD of fewer than 8 bytes names no node: never ours, and never read past its end.
TEST_F(Decide, ShortCadCountsAsAnotherNode) {
    // Each prefix of MY_ID, from 0 to 7 bytes, is tried: with AUTO alone it is dropped as another
    // node's packet, with RECV_ALL it is returned, and in both cases no request is remembered.
    for (std::size_t len = 0; len < 8; ++len) {
        SCOPED_TRACE(len);
        const Bytes cad(MY_ID_BYTES.begin(), MY_ID_BYTES.begin() + static_cast<long>(len));
        Packet p = parsed(Header{}, payload({{"CAD", cad}, {"CAC", {0x00, 1}}}));
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(decide(*p, AUTO).verdict, RecvVerdict::Drop);
        EXPECT_EQ(decide(*p, AUTO | ALL).verdict, RecvVerdict::Return);
        EXPECT_EQ(lastacks_size(), 0);
    }
}

// The request is addressed to us and AUTO is set, but with no answer socket no answer is decided.
TEST_F(Decide, RequestAnsweredOnlyWithAnAnswerSocket) {
    Packet p = request(OTHER_ID, 1, 1);
    EXPECT_FALSE(decide(*p, AUTO, false).answer);
}

// Two tries of one request share the source and ack sequence 42 but carry packet sequences 10 and
// 11: the first is delivered and answered; the repeat is dropped yet answered again, so a sender
// whose first answer was lost still gets one.
TEST_F(Decide, RepeatedRequestIsAnsweredAgainButDeliveredOnce) {
    Packet first = request(OTHER_ID, 10, 42);
    Packet again = request(OTHER_ID, 11, 42); // a further try: new packet sequence
    const RecvDecision d1 = decide(*first, AUTO);
    const RecvDecision d2 = decide(*again, AUTO);
    EXPECT_EQ(d1.verdict, RecvVerdict::Return);
    EXPECT_TRUE(d1.answer);
    EXPECT_EQ(d2.verdict, RecvVerdict::Drop);
    EXPECT_TRUE(d2.answer);
    // RECV_ALL returns the repeat; the count of 1 shows that the repeat added no second entry.
    EXPECT_EQ(decide(*again, AUTO | ALL).verdict, RecvVerdict::Return);
    EXPECT_EQ(lastacks_size(), 1);
}

// The remembered entry keeps the source ID, ack sequence and packet sequence, but no tuples and no
// payload.
TEST_F(Decide, LastacksEntryIsACopyWithoutTuples) {
    Packet p = request(OTHER_ID, 3, 77);
    decide(*p, AUTO);
    ASSERT_EQ(lastacks_size(), 1);
    j_packet* e = TAILQ_FIRST(&lastacks.list);
    EXPECT_EQ(id_of(e->j_src_id), OTHER_ID);
    EXPECT_EQ(e->j_ack_seq, 77);
    EXPECT_EQ(e->j_seq, 3);
    EXPECT_EQ(e->j_acl_count, 0u);
    EXPECT_EQ(e->j_payload_size, 0u);
    EXPECT_EQ(TAILQ_FIRST(&e->j_acl_list), nullptr);
}

// Six requests with ack sequences 0 to 5 against a capacity of 5 leave 1 to 5 listed, so ack
// sequence 0 counts as new again while 5 is still suppressed.
TEST_F(Decide, FullLastacksForgetsTheOldestRequest) {
    for (uint8_t s = 0; s < 6; ++s)
        decide(*request(OTHER_ID, s, s), AUTO);
    EXPECT_EQ(lastacks_size(), 5);
    EXPECT_EQ(decide(*request(OTHER_ID, 100, 0), AUTO).verdict, RecvVerdict::Return); // forgotten
    EXPECT_EQ(decide(*request(OTHER_ID, 101, 5), AUTO).verdict, RecvVerdict::Drop);
}

// Capacity 0 still keeps one entry: the latest request, with ack sequence 2.
TEST_F(Decide, LastacksWithCapacityZeroHoldsOneEntry) {
    max_acks = 0;
    for (uint8_t s = 0; s < 3; ++s)
        decide(*request(OTHER_ID, s, s), AUTO);
    EXPECT_EQ(lastacks_size(), 1);
    EXPECT_EQ(TAILQ_FIRST(&lastacks.list)->j_ack_seq, 2);
}

// After five entries the capacity drops to 2, and the next request evicts only one entry while
// adding one, so the size stays at 5 instead of shrinking to 2.
TEST_F(Decide, LoweredCapacityEvictsOneEntryPerNewRequest) {
    for (uint8_t s = 0; s < 5; ++s)
        decide(*request(OTHER_ID, s, s), AUTO);
    max_acks = 2;
    decide(*request(OTHER_ID, 50, 50), AUTO);
    EXPECT_EQ(lastacks_size(), 5);
}

// A gateway that keeps many answered requests: each node's request is told
// from its further try by source ID and acknowledgement sequence together,
// and a request evicted as the oldest is no longer one to suppress.
TEST_F(Decide, LargeLastacksTellsRepeatsOfManyNodes) {
    // node(n) puts n into the last two ID bytes (n = 300 gives 1 and 44), so all 1500 IDs differ
    // while all share ack sequence 7; only the source tells them apart.
    max_acks = 1000;
    auto node = [](int n) {
        return Id{1, 1, 9, 9, 0, 0, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
    };
    // With a capacity of 1000, nodes 0 to 499 are evicted and 500 to 1499 stay listed.
    for (int n = 0; n < 1500; ++n)
        ASSERT_EQ(decide(*request(node(n), 1, 7), AUTO).verdict, RecvVerdict::Return) << n;
    EXPECT_EQ(lastacks_size(), 1000);
    // Further tries carry a new packet sequence 2 but the listed source and ack sequence, so they
    // are dropped and add no entries.
    for (int n = 1499; n >= 500; n -= 7)
        EXPECT_EQ(decide(*request(node(n), 2, 7), AUTO).verdict, RecvVerdict::Drop) << n;
    // Another acknowledgement sequence of a listed node is a new request.
    EXPECT_EQ(decide(*request(node(1499), 3, 8), AUTO).verdict, RecvVerdict::Return);
    // The oldest were evicted: new again, each evicting the next oldest.
    for (int n = 0; n < 500; n += 7)
        EXPECT_EQ(decide(*request(node(n), 4, 7), AUTO).verdict, RecvVerdict::Return) << n;
    // Each of the new requests above evicted one old entry, so the count is still the capacity.
    EXPECT_EQ(lastacks_size(), 1000);
}

// With the filter on, the first copy is returned and the next four identical copies (same source
// and sequence) are dropped.
TEST_F(Decide, DuplicateRingDropsCopiesUntilOverwritten) {
    Header h;
    h.src = OTHER_ID;
    h.seq = 4;
    Packet copy = parsed(h, payload({{"dat", {1}}}));
    EXPECT_EQ(decide(*copy, SOCKET_DUPFILTER).verdict, RecvVerdict::Return);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(decide(*copy, SOCKET_DUPFILTER).verdict, RecvVerdict::Drop);
    // Five other packets push the first one out of the ring.
    for (uint8_t s = 10; s < 15; ++s) {
        h.seq = s;
        EXPECT_EQ(decide(*parsed(h, payload({{"dat", {1}}})), SOCKET_DUPFILTER).verdict,
                  RecvVerdict::Return);
    }
    // Returned now that the ring no longer holds it.
    EXPECT_EQ(decide(*copy, SOCKET_DUPFILTER).verdict, RecvVerdict::Return);
    // Without the filter nothing is dropped.
    EXPECT_EQ(decide(*copy, 0).verdict, RecvVerdict::Return);
}

// A fresh ring counts the all-zero source with sequence 0 as already seen, so even the first such
// packet is dropped.
TEST_F(Decide, FreshRingHoldsTheZeroIdWithSequenceZero) {
    Header zero;
    zero.src = Id{};
    zero.seq = 0;
    Packet p = parsed(zero, payload({{"dat", {1}}}));
    EXPECT_EQ(decide(*p, SOCKET_DUPFILTER).verdict, RecvVerdict::Drop);
    Header h;
    // Five packets with sequences 1 to 5 take the ring's places, after which the same packet is
    // returned.
    for (uint8_t s = 1; s <= 5; ++s) {
        h.seq = s;
        decide(*parsed(h, payload({{"dat", {1}}})), SOCKET_DUPFILTER);
    }
    EXPECT_EQ(decide(*p, SOCKET_DUPFILTER).verdict, RecvVerdict::Return);
}

// The packet for another node is dropped either way, but with the filter on it also enters the
// ring: the second call, with RECV_ALL, drops it as a duplicate, while without the filter RECV_ALL
// returns it.
TEST_F(Decide, PacketsForOtherNodesTakePlacesInTheRing) {
    Header h;
    h.seq = 33;
    Packet p = parsed(h, payload({{"CAD", OTHER_BYTES}}));
    EXPECT_EQ(decide(*p, SOCKET_DUPFILTER).verdict, RecvVerdict::Drop);
    EXPECT_EQ(decide(*p, SOCKET_DUPFILTER | ALL).verdict, RecvVerdict::Drop);
    EXPECT_EQ(decide(*p, ALL).verdict, RecvVerdict::Return);
}

// One row for _ack_match: the sender's ID, the payload, and the expected classification while
// waiting for OTHER_ID's answer to ack sequence 0x2A.
struct AckRow {
    const char* name;
    Id src;
    std::vector<Tuple> tuples;
    jorvanel::AckMatch match;
};

void PrintTo(const AckRow& row, std::ostream* os) {
    *os << row.name;
}

class AckMatching : public ::testing::TestWithParam<AckRow> {};

// OTHER_ID is the node that was asked and 0x2A is the expected ack sequence; the results are
// compared as ints so that a mismatch prints numbers.
TEST_P(AckMatching, Classifies) {
    const AckRow& row = GetParam();
    const Bytes body = payload(row.tuples);
    Header h;
    h.src = row.src;
    Packet p = parsed(h, body);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(static_cast<int>(jorvanel::_ack_match(*p, OTHER_ID.data(), 0x2A)),
              static_cast<int>(row.match));
}

// Only a packet from OTHER_ID with ACM and a CAC of 0x01 0x2A is Answered; ACM with no CAC at all
// is NoCac; a wrong source, no ACM, sequence 0x2B, part kind 0x03, or a CAC shorter than two bytes
// all give Other.
INSTANTIATE_TEST_SUITE_P(
    Rows, AckMatching,
    ::testing::Values(
        AckRow{"answer",
               OTHER_ID,
               {{"ACM", {}}, {"CAC", {0x01, 0x2A}}, {"CAD", MY_ID_BYTES}},
               jorvanel::AckMatch::Answered},
        AckRow{
            "other_source", MY_ID, {{"ACM", {}}, {"CAC", {0x01, 0x2A}}}, jorvanel::AckMatch::Other},
        AckRow{"no_acm", OTHER_ID, {{"CAC", {0x01, 0x2A}}}, jorvanel::AckMatch::Other},
        AckRow{"acm_without_cac",
               OTHER_ID,
               {{"ACM", {}}, {"CAD", MY_ID_BYTES}},
               jorvanel::AckMatch::NoCac},
        AckRow{"wrong_sequence",
               OTHER_ID,
               {{"ACM", {}}, {"CAC", {0x01, 0x2B}}},
               jorvanel::AckMatch::Other},
        AckRow{"fragment_answer",
               OTHER_ID,
               {{"ACM", {}}, {"CAC", {0x03, 0x2A}}},
               jorvanel::AckMatch::Other},
        AckRow{"short_cac", OTHER_ID, {{"ACM", {}}, {"CAC", {0x01}}}, jorvanel::AckMatch::Other},
        AckRow{"empty_cac", OTHER_ID, {{"ACM", {}}, {"CAC", {}}}, jorvanel::AckMatch::Other}),
    [](const ::testing::TestParamInfo<AckRow>& info) { return info.param.name; });

// What the receive decision makes of a parsed frame on a socket that serves
// transfers, answering through an open socket; nullopt when the frame did
// not parse.
std::optional<RecvVerdict> verdict_of(const Packet& p) {
    // nullopt keeps an unparsed frame apart from every verdict.
    if (p == nullptr)
        return std::nullopt;
    // A new ring and list for each frame, so no earlier frame can make a later one a duplicate or
    // a repeat; the settings allow fragmentation but not automatic answers.
    DupRing ring;
    j_packetlist list = TAILQ_HEAD_INITIALIZER(list);
    jorvanel::RepeatList lastacks{list};
    const RecvSettings settings{SOCKET_FRAGMENTATION, MY_ID.data(), true, true};
    const RecvVerdict v = jorvanel::_recv_decide(*p, settings, ring, lastacks, 5).verdict;
    // Clears the list before its head goes out of scope.
    jorvanel::_lastacks_clear(lastacks);
    return v;
}

// Calls check on the frame of each body (from OTHER_ID, sequence 0x77) and
// on 3 000 damaged copies of it: a byte changed, with the CRC made right
// again or not, or the frame cut short.
template <typename Check>
void for_each_damaged_copy(const std::vector<std::vector<Tuple>>& bodies, unsigned seed,
                           Check&& check) {
    // A fixed seed makes the same damaged copies on every run, so a failure can be repeated.
    std::mt19937 rng(seed);
    for (const auto& body : bodies) {
        Header h;
        h.src = OTHER_ID;
        h.seq = 0x77;
        const Bytes good = frame(h, payload(body));
        check(good);
        for (int i = 0; i < 3000; ++i) {
            Bytes f = good;
            // One byte at a random offset gets a random value, which may be the value it already
            // had.
            f[rng() % f.size()] = static_cast<uint8_t>(rng());
            // Half of the copies get a valid CRC again, so they can get past the CRC check and
            // reach the later checks.
            if (rng() % 2 == 0)
                set_crc(f);
            // One copy in eight is cut to a random length from 0 to size - 1, after the CRC step.
            if (rng() % 8 == 0)
                f.resize(rng() % f.size());
            check(f);
        }
    }
}

// The receive path recognises an answer to one of our parts from its bytes
// and sends the next part before it parses the answer. That shortcut must
// say yes exactly where parsing and the decision say FragmentAck, with the
// same source, sequence and acknowledgement sequence: checked on typical
// frames and on many damaged copies of them (a byte changed, with the CRC
// made right again or not, or the frame cut short).
TEST(PartAnswer, RecognisesExactlyWhatTheDecisionCallsAnAnswerToAPart) {
    // Seven bytes of MY_ID, one short of a full ID.
    const Bytes short_cad(MY_ID_BYTES.begin(), MY_ID_BYTES.begin() + 7);
    // The first two bodies are answers to parts (kinds 0x03 and 0x05); the rest differ in one
    // point: a single answer, another node's CAD, a one-byte first CAC, a short first CAD, a part
    // request, or an empty CAC.
    const std::vector<std::vector<Tuple>> bodies = {
        {{"ACM", {}}, {"CAC", {0x03, 0x05}}, {"CAD", MY_ID_BYTES}},
        {{"ACM", {}}, {"CAC", {0x05, 0x09}}, {"CAD", MY_ID_BYTES}},
        {{"ACM", {}}, {"CAC", {0x01, 0x05}}, {"CAD", MY_ID_BYTES}},
        {{"ACM", {}}, {"CAC", {0x03, 0x05}}, {"CAD", OTHER_BYTES}},
        {{"CAC", {0x03}}, {"CAC", {0x07, 0x44, 0x01}}, {"CAD", MY_ID_BYTES}},
        {{"CAD", short_cad}, {"CAD", MY_ID_BYTES}, {"CAC", {0x03, 0x01}}},
        {{"dat", Bytes(45, 0x5A)}, {"CAD", MY_ID_BYTES}, {"CAC", {0x02, 0x01}}},
        {{"CAD", MY_ID_BYTES}, {"CAC", {}}},
    };
    int recognised = 0;
    for_each_damaged_copy(bodies, 19, [&](const Bytes& f) {
        const auto answer = jorvanel::_part_answer(f, MY_ID.data());
        Packet p = parsed(f);
        const bool fragment_ack = verdict_of(p) == RecvVerdict::FragmentAck;
        // An ASSERT inside the lambda ends only that call, so the other copies are still checked.
        ASSERT_EQ(answer.has_value(), fragment_ack) << testing::PrintToString(f);
        if (!answer)
            return;
        ++recognised;
        // When both sides agree, the shortcut's fields must match the parsed packet's.
        EXPECT_EQ(id_of(answer->src_id), id_of(p->j_src_id));
        EXPECT_EQ(answer->seq, p->j_seq);
        EXPECT_EQ(answer->ack_seq, p->j_ack_seq);
    });
    // The two intact answers give 2, so passing needs at least two damaged copies that were still
    // recognised.
    EXPECT_GT(recognised, 3) << "the damaged copies never kept an answer";
}

// The receive path takes a part of a transfer sent to it from the frame's
// bytes and gives the engine a view of them instead of a parsed packet.
// That must happen exactly where parsing and the decision say Fragment, and
// the view must hold what the packet's view holds: checked on typical parts
// (and frames that only look like them) and on many damaged copies.
TEST(PartRequest, RecognisesExactlyWhatTheDecisionCallsAPartWithTheSameView) {
    const Bytes short_cad(MY_ID_BYTES.begin(), MY_ID_BYTES.begin() + 7);
    // The first four bodies are parts addressed to us (kinds 0x02 and 0x04, data that is empty or
    // placed after the CAC); the others only look like parts.
    const std::vector<std::vector<Tuple>> bodies = {
        {{"dat", Bytes(45, 0x5A)}, {"CAD", MY_ID_BYTES}, {"CAC", {0x02, 0x01}}},
        {{"dat", {1, 2, 3}}, {"CAD", MY_ID_BYTES}, {"CAC", {0x04, 0xFF}}},
        {{"dat", {}}, {"CAD", MY_ID_BYTES}, {"CAC", {0x04, 0x00}}},
        {{"CAD", MY_ID_BYTES}, {"CAC", {0x02, 0x07}}, {"dat", {9}}},
        {{"dat", {1}}, {"CAD", OTHER_BYTES}, {"CAC", {0x02, 0x01}}},
        {{"dat", {1}}, {"CAD", short_cad}, {"CAD", MY_ID_BYTES}, {"CAC", {0x02, 0x01}}},
        {{"dat", {1}}, {"CAD", MY_ID_BYTES}, {"CAC", {0x04}}, {"CAC", {0x00, 0x33, 0x01}}},
        {{"dat", {1}}, {"CAD", MY_ID_BYTES}, {"CAC", {0x03, 0x01}}},
        {{"dat", {1}}, {"CAD", MY_ID_BYTES}, {"CAC", {0x00, 0x01}}},
        {{"dat", {1}}, {"CAD", MY_ID_BYTES}, {"CAC", {}}},
        {{"ACM", {}}, {"CAC", {0x03, 0x05}}, {"CAD", MY_ID_BYTES}},
    };
    // Two tuple views are the same if both are empty, or if they have the same type bytes, length
    // and content; the content is compared, not the pointers.
    const auto same = [](const TupleRef& a, const TupleRef& b) {
        if (!a || !b)
            return !a && !b;
        return a.type[0] == b.type[0] && a.type[1] == b.type[1] && a.len == b.len &&
               Bytes(a.data, a.data + a.len) == Bytes(b.data, b.data + b.len);
    };
    int recognised = 0;
    for_each_damaged_copy(bodies, 23, [&](const Bytes& f) {
        const auto request = jorvanel::_part_request(f, MY_ID.data());
        Packet p = parsed(f);
        const bool fragment = verdict_of(p) == RecvVerdict::Fragment;
        // Must agree on every frame, damaged or not; on a mismatch the frame bytes are printed.
        ASSERT_EQ(request.has_value(), fragment) << testing::PrintToString(f);
        if (!request)
            return;
        ++recognised;
        const PartView& v = request->part;
        // The view built from the parsed packet is the reference that the byte-level view must
        // match field by field.
        const PartView w = jorvanel::_part_view(*p);
        EXPECT_EQ(request->seq, p->j_seq);
        EXPECT_EQ(id_of(v.src_id), id_of(w.src_id));
        EXPECT_EQ(Bytes(v.location, v.location + PKT_LOCATION_LEN),
                  Bytes(w.location, w.location + PKT_LOCATION_LEN));
        EXPECT_EQ(v.version, w.version);
        EXPECT_EQ(v.ack_seq, w.ack_seq);
        EXPECT_EQ(v.kind, w.kind);
        EXPECT_TRUE(same(v.first, w.first));
        EXPECT_TRUE(same(v.cac, w.cac));
        EXPECT_TRUE(same(v.cad, w.cad));
        // find() is compared for each type, including "xyz", which no body holds, so both views
        // must miss it alike.
        for (const char* type : {"dat", "CAD", "CAC", "ACM", "xyz"}) {
            uint8_t code[2];
            j_util_str2acl(type, code);
            EXPECT_TRUE(same(v.find(code), w.find(code))) << type;
        }
    });
    // The four intact parts give 4, so more than 15 needs at least 12 damaged copies that were
    // still recognised.
    EXPECT_GT(recognised, 3 * 5) << "the damaged copies never kept a part";
}

TEST(SendTicket, SkipsTheValuesThatStatusTreatsSpecially) {
    // next_sendticket is a global shared with other tests, so it is saved here and restored at the
    // end.
    const int saved = jorvanel::next_sendticket;
    // Ordinary values step by one (2 to 3, 41 to 42); INT_MAX is expected to give INT_MIN; -2, -1
    // and 0 all give 2, so -1, 0 and 1 are never handed out.
    const std::vector<std::pair<int, int>> rows = {
        {2, 3}, {INT_MAX, INT_MIN}, {-2, 2}, {-1, 2}, {0, 2}, {41, 42}};
    for (const auto& [before, after] : rows) {
        jorvanel::next_sendticket = before;
        jorvanel::_next_ticket();
        EXPECT_EQ(jorvanel::next_sendticket, after) << "from " << before;
    }
    jorvanel::next_sendticket = saved;
}

} // namespace
