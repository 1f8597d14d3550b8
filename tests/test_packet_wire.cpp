// SPDX-License-Identifier: MIT
// The wire form: frames built byte by byte, frames parsed or refused, payloads
// serialized and rebuilt, packets copied.
#include <gtest/gtest.h>

#include <libjorvanel/packet.h>
#include <libjorvanel/util.h>

#include "_common.h"
#include "_packet.h"
#include "test_packet_support.h"

#include <cerrno>
#include <random>
#include <string>

using namespace packet_test;
using jorvanel::_pkt_build_frame;

namespace {

// The flags a successful parse leaves, before any bit set by control tuples.
constexpr int32_t AFTER_PARSE = PKT_PARSED | PKT_CRC_OK | PKT_HAS_PAYLOAD;

// The buffer is larger than any frame and prefilled with 0xEE. A negative (error) result becomes
// an empty vector, which tests compare against. Otherwise the vector is cut to the length written.
Bytes build_frame(const j_packet* p) {
    Bytes out(PKT_MAX_FRAME + 300, 0xEE);
    const ssize_t n = _pkt_build_frame(p, out);
    if (n < 0)
        return {};
    out.resize(static_cast<size_t>(n));
    return out;
}

// A packet of three tuples with every header field chosen, and the frame the
// send path must make of it, computed independently.
class SampleFrame : public testing::Test {
  protected:
    // The expected frame is computed by the wire helpers from the same header and tuples, not by
    // the library.
    void SetUp() override {
        set_header(p.get(), h);
        add_tuples(p.get(), tuples);
        expected = frame(h, payload(tuples));
    }
    Header h = sample_header();
    // The payload is (3+4)+(3+0)+(3+2) = 15 bytes.
    std::vector<Tuple> tuples{{T_GPS, {48, 13, 11, 52}}, {T_ABC, {}}, {T_CAC, {0, 7}}};
    Packet p = new_packet();
    Bytes expected;
};

TEST_F(SampleFrame, BuiltByteForByte) {
    // 56 is 1 version byte + 44 location + 8 ID + 1 sequence + 2 CRC bytes; 15 payload bytes make
    // 71.
    ASSERT_EQ(expected.size(), 56u + 4 + 3 + 3 + 3 + 2);
    // Spot checks of the layout itself, apart from the helper.
    EXPECT_EQ(expected[0], 2);
    // Byte 1 starts the location (values 1..44 end at byte 44). Bytes 45..52 hold the ID and byte
    // 53 the sequence.
    EXPECT_EQ(expected[1], 1);
    EXPECT_EQ(expected[44], 44);
    EXPECT_EQ(expected[45], 1);
    EXPECT_EQ(expected[52], 8);
    EXPECT_EQ(expected[53], 0x2A);
    // The payload starts at byte 54 with the GPS type bytes (204, 156, as printed by describe),
    // followed by its length 4.
    EXPECT_EQ(expected[54], 0xCC);
    EXPECT_EQ(expected[55], 0x9C);
    EXPECT_EQ(expected[56], 4);
    EXPECT_EQ(build_frame(p.get()), expected);
    EXPECT_EQ(crc16_xmodem(expected), 0); // the CRC over the whole frame is zero
}

TEST_F(SampleFrame, HeaderPayloadAndAppendedCrcGiveTheSameFrame) {
    // What a caller without the internal builder does: header, payload, CRC.
    const size_t payload = j_pkt_get_payload_length(p.get());
    // 54 header bytes, the payload, then two zero bytes that j_util_crc16_append fills with the
    // CRC over everything before them.
    Bytes f(payload + 56, 0);
    f[0] = p->j_version;
    std::memcpy(&f[1], j_pkt_get_location(p.get()), 44);
    std::memcpy(&f[45], j_pkt_get_srcid(p.get()), 8);
    f[53] = j_pkt_get_seq(p.get());
    size_t len = payload;
    // len passes the room in and the written length out; on success the call returns the buffer it
    // wrote to.
    ASSERT_EQ(j_pkt_get_payload(p.get(), &f[54], &len), &f[54]);
    EXPECT_EQ(len, payload);
    ASSERT_EQ(j_util_crc16_append(f.data(), f.size()), 1);
    EXPECT_EQ(f, expected);
}

TEST_F(SampleFrame, BuilderNeedsRoomForTheWholeFrame) {
    // One byte short of the frame gives -EAGAIN; the exact size is enough, with no slack needed.
    Bytes out(expected.size() - 1);
    EXPECT_EQ(_pkt_build_frame(p.get(), out), -EAGAIN);
    out.resize(expected.size());
    EXPECT_EQ(_pkt_build_frame(p.get(), out), static_cast<ssize_t>(expected.size()));
    EXPECT_EQ(out, expected);
}

TEST_F(SampleFrame, ParsesIntoAnEqualPacket) {
    Packet q = new_packet();
    ASSERT_EQ(j_pkt_parse(q.get(), expected.data(), expected.size()), 0);
    // PKT_WANTS_ACK and ack sequence 7 both come from the CAC tuple {0, 7}, as the ControlTuples
    // cases show.
    EXPECT_EQ(q->j_flags, AFTER_PARSE | PKT_WANTS_ACK);
    EXPECT_EQ(q->j_version, 2);
    EXPECT_EQ(std::memcmp(q->j_location, h.location.data(), 44), 0);
    EXPECT_EQ(std::memcmp(q->j_src_id, h.src.data(), 8), 0);
    EXPECT_EQ(q->j_seq, h.seq);
    EXPECT_EQ(q->j_ack_seq, 7);
    EXPECT_EQ(q->j_payload_size, p->j_payload_size);
    EXPECT_EQ(q->j_acl_count, 3u);
    EXPECT_EQ(tuples_of(q.get()), tuples);
    // The parsed packet frames back to the very bytes it came from.
    EXPECT_EQ(build_frame(q.get()), expected);
}

// A packet already parsed is refused with EINVAL and keeps the tuples of its first parse. The
// hand-built p, which holds tuples, is refused too.
TEST_F(SampleFrame, SecondParseIntoTheSamePacketIsRefused) {
    Packet q = new_packet();
    ASSERT_EQ(j_pkt_parse(q.get(), expected.data(), expected.size()), 0);
    errno = 0;
    EXPECT_EQ(j_pkt_parse(q.get(), expected.data(), expected.size()), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(tuples_of(q.get()), tuples);
    EXPECT_EQ(j_pkt_parse(p.get(), expected.data(), expected.size()), -1);
}

// Adding a tuple clears PKT_PARSED and PKT_CRC_OK but keeps PKT_WANTS_ACK and PKT_HAS_PAYLOAD.
TEST_F(SampleFrame, AddingATupleEndsTheParseStatus) {
    Packet q = new_packet();
    ASSERT_EQ(j_pkt_parse(q.get(), expected.data(), expected.size()), 0);
    ASSERT_EQ(j_acl_add(q.get(), T_ACM.data(), nullptr, 0, 0), 0);
    EXPECT_EQ(q->j_flags, PKT_HAS_PAYLOAD | PKT_WANTS_ACK);
}

// Offset 0 is left out because a changed version byte is refused before the CRC check. The flips
// cover the lowest bit, the highest bit and the whole byte. The flags afterwards show the CRC is
// checked before any tuple is built.
TEST_F(SampleFrame, EverySingleByteCorruptionAfterTheVersionIsCaught) {
    for (size_t off = 1; off < expected.size(); ++off) {
        for (uint8_t flip : {0x01, 0x80, 0xFF}) {
            Bytes bad = expected;
            bad[off] ^= flip;
            Packet q = new_packet();
            errno = 0;
            ASSERT_EQ(j_pkt_parse(q.get(), bad.data(), bad.size()), -1) << "offset " << off;
            EXPECT_EQ(errno, EINVAL) << "offset " << off;
            EXPECT_EQ(q->j_flags, PKT_PARSED | PKT_CRC_ERROR) << "offset " << off;
            EXPECT_EQ(q->j_acl_count, 0u);
        }
    }
}

// Frames that are refused, and what the packet keeps afterwards.
struct ParseFailure {
    // Shown by PrintTo and used as the name suffix of each instantiated test.
    const char* name;
    Bytes frame;
    int32_t flags;        // j_flags afterwards
    size_t tuples_kept;   // tuples made before the fault
    uint8_t version_kept; // j_version afterwards
};

// Makes failure messages name the case instead of dumping its bytes.
void PrintTo(const ParseFailure& c, std::ostream* os) {
    *os << c.name;
}

// The sample header with the chosen version byte, the payload and a correct CRC.
Bytes frame_with_payload(const Bytes& payload, uint8_t version = 2) {
    Header h = sample_header();
    h.version = version;
    return frame(h, payload);
}

class ParseRefused : public testing::TestWithParam<ParseFailure> {};

TEST_P(ParseRefused, WithEinval) {
    const ParseFailure& c = GetParam();
    Packet q = new_packet();
    errno = 0;
    // Whatever the fault, j_payload_size stays 0, even when tuples were kept.
    EXPECT_EQ(j_pkt_parse(q.get(), c.frame.data(), c.frame.size()), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(q->j_flags, c.flags);
    EXPECT_EQ(q->j_acl_count, c.tuples_kept);
    EXPECT_EQ(tuples_of(q.get()).size(), c.tuples_kept);
    EXPECT_EQ(q->j_payload_size, 0u);
    EXPECT_EQ(q->j_version, c.version_kept);
    // Whatever was kept is released by j_pkt_free (checked by the sanitizers).
}

// Nine bytes: 0x66 0x66 2 1 2, then 0x66 0x90 1 3.
const Bytes two_tuples = payload({{T_ABC, {1, 2}}, {T_CCC, {3}}});

// Takes b by value, so the shared two_tuples is never changed.
Bytes with(Bytes b, std::initializer_list<uint8_t> tail) {
    b.insert(b.end(), tail);
    return b;
}

// Frames shorter than 59 bytes and bad version bytes fail before the CRC is checked, with only
// PKT_HAS_VERSION set. The version byte is still stored (1 or 0 is kept), while an empty frame
// leaves the default 2. Faults in the tuple layout are found after a good CRC, so PKT_PARSED |
// PKT_CRC_OK remain. Tuples read before the fault stay attached: a third tuple claiming 2 bytes
// with 1 present, or 1 or 2 trailing bytes too few for a tuple header, all keep the first two.
INSTANTIATE_TEST_SUITE_P(
    Frames, ParseRefused,
    testing::Values(
        // 58 bytes: header, CRC and two bytes, not even a tuple header.
        ParseFailure{"frame58", frame_with_payload({0x66, 0x66}), PKT_HAS_VERSION, 0, 2},
        ParseFailure{"empty", {}, PKT_HAS_VERSION, 0, 2},
        ParseFailure{"version1", frame_with_payload(two_tuples, 1), PKT_HAS_VERSION, 0, 1},
        ParseFailure{"version0", frame_with_payload(two_tuples, 0), PKT_HAS_VERSION, 0, 0},
        // The length byte is unsigned: 200 runs past a short payload.
        ParseFailure{"length200", frame_with_payload({0x66, 0x66, 200, 1, 2, 3}),
                     PKT_PARSED | PKT_CRC_OK, 0, 2},
        ParseFailure{"dataPastEnd", frame_with_payload(with(two_tuples, {0x66, 0x90, 2, 9})),
                     PKT_PARSED | PKT_CRC_OK, 2, 2},
        ParseFailure{"twoStrayBytes", frame_with_payload(with(two_tuples, {0x66, 0x90})),
                     PKT_PARSED | PKT_CRC_OK, 2, 2},
        ParseFailure{"oneStrayByte", frame_with_payload(with(two_tuples, {0x66})),
                     PKT_PARSED | PKT_CRC_OK, 2, 2}),
    [](const auto& info) { return std::string(info.param.name); });

// A null packet and a null frame are each refused with EINVAL.
TEST(PacketParse, NullArgumentsAreRefused) {
    const Bytes f = frame_with_payload(two_tuples);
    Packet q = new_packet();
    errno = 0;
    EXPECT_EQ(j_pkt_parse(nullptr, f.data(), f.size()), -1);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(j_pkt_parse(q.get(), nullptr, f.size()), -1);
    EXPECT_EQ(errno, EINVAL);
}

// 59 is 56 + 3: one tuple header with length 0 is the smallest frame accepted, and without a CAC
// no PKT_WANTS_ACK is set.
TEST(PacketParse, SmallestFrameHoldsOneEmptyTuple) {
    const Bytes f = frame_with_payload({0x66, 0x66, 0});
    ASSERT_EQ(f.size(), 59u);
    Packet q = new_packet();
    ASSERT_EQ(j_pkt_parse(q.get(), f.data(), f.size()), 0);
    EXPECT_EQ(q->j_acl_count, 1u);
    EXPECT_EQ(q->j_payload_size, 3u);
    EXPECT_EQ(q->j_flags, AFTER_PARSE);
    EXPECT_EQ(tuples_of(q.get()), (std::vector<Tuple>{{T_ABC, {}}}));
}

// What the packet layer takes from CAC and CAD tuples while parsing.
struct ControlCase {
    const char* name;
    std::vector<Tuple> tuples;
    // Expected j_dest_id after the parse; all zeros when no CAD qualifies.
    std::array<uint8_t, 8> dest;
    uint8_t ack_seq;
    bool wants_ack;
};

void PrintTo(const ControlCase& c, std::ostream* os) {
    *os << c.name;
}

class ControlTuples : public testing::TestWithParam<ControlCase> {};

// Each case's tuples are framed with the sample header and parsed, then the destination, ack
// sequence and wants-ack bit are compared.
TEST_P(ControlTuples, SetDestinationAckSequenceAndWantsAck) {
    const ControlCase& c = GetParam();
    const Bytes f = frame_with_payload(payload(c.tuples));
    Packet q = new_packet();
    ASSERT_EQ(j_pkt_parse(q.get(), f.data(), f.size()), 0);
    EXPECT_EQ(std::memcmp(q->j_dest_id, c.dest.data(), 8), 0);
    EXPECT_EQ(q->j_ack_seq, c.ack_seq);
    EXPECT_EQ((q->j_flags & PKT_WANTS_ACK) != 0, c.wants_ack);
    // Control tuples are attached like any other.
    EXPECT_EQ(tuples_of(q.get()), c.tuples);
}

// A fresh packet's destination, expected whenever no CAD of 8 bytes is present.
const std::array<uint8_t, 8> NO_DEST{};
const std::array<uint8_t, 8> DEST{1, 1, 1, 1, 198, 51, 100, 2};
const Bytes DEST_BYTES(DEST.begin(), DEST.end());

// A CAC needs at least two bytes: its second byte becomes j_ack_seq and later bytes are ignored. A
// first byte of 0, 2 or 3 sets PKT_WANTS_ACK; 1 does not. A later valid CAC replaces an earlier
// one (1,3 then 1,4 gives 4), while a short CAC after a request keeps 6 and the wish for an
// answer. Only an 8-byte CAD sets the destination, before or after the CAC, and ACM sets nothing.
INSTANTIATE_TEST_SUITE_P(
    Frames, ControlTuples,
    testing::Values(
        ControlCase{"requestSingle", {{T_CAD, DEST_BYTES}, {T_CAC, {0, 7}}}, DEST, 7, true},
        ControlCase{"ackOfSingle", {{T_CAC, {1, 9}}, {T_CAD, DEST_BYTES}}, DEST, 9, false},
        ControlCase{"requestFragment", {{T_CAC, {2, 5}}}, NO_DEST, 5, true},
        ControlCase{"ackOfFragment", {{T_CAC, {3, 4}}}, NO_DEST, 4, true},
        ControlCase{"longerCac", {{T_CAC, {0, 7, 9}}}, NO_DEST, 7, true},
        ControlCase{"lastCacWins", {{T_CAC, {1, 3}}, {T_CAC, {1, 4}}}, NO_DEST, 4, false},
        // A CAC without its sequence byte changes nothing and asks for no answer.
        ControlCase{"cacNoData", {{T_CAC, {}}}, NO_DEST, 0, false},
        ControlCase{"cacOneByte", {{T_CAC, {0}}}, NO_DEST, 0, false},
        ControlCase{"cacOneByteAfterRequest", {{T_CAC, {2, 6}}, {T_CAC, {0}}}, NO_DEST, 6, true},
        // A CAD of another length than 8 is no destination.
        ControlCase{"cad7", {{T_CAD, {1, 2, 3, 4, 5, 6, 7}}}, NO_DEST, 0, false},
        ControlCase{"cad9", {{T_CAD, {1, 2, 3, 4, 5, 6, 7, 8, 9}}}, NO_DEST, 0, false},
        ControlCase{"cadEmpty", {{T_CAD, {}}}, NO_DEST, 0, false},
        ControlCase{"acm", {{T_ACM, {}}}, NO_DEST, 0, false}),
    [](const auto& info) { return std::string(info.param.name); });

// A null data pointer is refused even with a length. A non-null pointer with length 0 succeeds and
// adds nothing, so the flags stay those of a fresh packet.
TEST(PacketSetPayload, RefusesNullAndTakesEmpty) {
    Packet q = new_packet();
    errno = 0;
    EXPECT_EQ(j_pkt_set_payload(q.get(), nullptr, 3), -1);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(j_pkt_set_payload(nullptr, two_tuples.data(), two_tuples.size()), -1);
    EXPECT_EQ(errno, EINVAL);
    // A one-byte array only so the pointer is not null.
    const uint8_t none[1] = {0};
    EXPECT_EQ(j_pkt_set_payload(q.get(), none, 0), 0);
    EXPECT_EQ(q->j_payload_size, 0u);
    EXPECT_EQ(q->j_flags, PKT_HAS_VERSION | PKT_HAS_PAYLOAD);
    EXPECT_EQ(j_acl_first(q.get()), nullptr);
}

// The return of 3 is the tuple count after the call, the existing GPS tuple included. The size
// grows from 5 to 5 + 9 = 14, and the new tuples follow the old one.
TEST(PacketSetPayload, AppendsAndKeepsThePayloadSize) {
    Packet q = new_packet();
    add_tuples(q.get(), {{T_GPS, {9, 9}}});
    ASSERT_EQ(j_pkt_set_payload(q.get(), two_tuples.data(), two_tuples.size()), 3);
    EXPECT_EQ(q->j_payload_size, 5u + two_tuples.size());
    Bytes out(q->j_payload_size);
    size_t len = out.size();
    ASSERT_NE(j_pkt_get_payload(q.get(), out.data(), &len), nullptr);
    EXPECT_EQ(out, with(payload({{T_GPS, {9, 9}}}), {0x66, 0x66, 2, 1, 2, 0x66, 0x90, 1, 3}));
}

// Serializing into a caller's buffer.
class GetPayload : public SampleFrame {
  protected:
    // 15 bytes, the sum of each tuple's 3-byte header and its data.
    const size_t need = (3 + 4) + (3 + 0) + (3 + 2);
};

// Too little room gives null with EAGAIN and sets len to the size needed. A null buffer with len 0
// does the same, which makes a size query. Exact room writes just need bytes.
TEST_F(GetPayload, OneByteShortReportsTheLength) {
    ASSERT_EQ(p->j_payload_size, need);
    Bytes out(need + 4, 0xEE);
    size_t len = need - 1;
    errno = 0;
    EXPECT_EQ(j_pkt_get_payload(p.get(), out.data(), &len), nullptr);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_EQ(len, need);
    len = 0;
    EXPECT_EQ(j_pkt_get_payload(p.get(), nullptr, &len), nullptr);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_EQ(len, need);

    len = need;
    EXPECT_EQ(j_pkt_get_payload(p.get(), out.data(), &len), out.data());
    EXPECT_EQ(len, need);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + need), payload(tuples));
    EXPECT_EQ(Bytes(out.begin() + need, out.end()), Bytes(4, 0xEE)); // nothing beyond
}

// An empty packet and a null packet both give null with EINVAL, and len is set to 0 rather than
// left at 8.
TEST_F(GetPayload, NothingToSerializeIsEinvalWithLengthZero) {
    Packet empty = new_packet();
    uint8_t out[8];
    size_t len = sizeof out;
    errno = 0;
    EXPECT_EQ(j_pkt_get_payload(empty.get(), out, &len), nullptr);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(len, 0u);
    len = sizeof out;
    errno = 0;
    EXPECT_EQ(j_pkt_get_payload(nullptr, out, &len), nullptr);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(len, 0u);
}

// The stored size no longer matches the tuples. The serializer refuses with EPROTO and len 0
// before writing past need - 2, and the frame builder refuses too.
TEST_F(GetPayload, ARecordThatDoesNotMatchItsSizeIsNotWrittenPastIt) {
    p->j_payload_size = need - 2; // changed behind the library's back
    Bytes out(need + 4, 0xEE);
    size_t len = out.size();
    errno = 0;
    EXPECT_EQ(j_pkt_get_payload(p.get(), out.data(), &len), nullptr);
    EXPECT_EQ(errno, EPROTO);
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(Bytes(out.begin() + need - 2, out.end()), Bytes(6, 0xEE));
    EXPECT_TRUE(build_frame(p.get()).empty());

    // A stored size larger than the tuples is caught as well.
    p->j_payload_size = need + 1;
    len = out.size();
    EXPECT_EQ(j_pkt_get_payload(p.get(), out.data(), &len), nullptr);
    EXPECT_EQ(errno, EPROTO);
}

// A PKT_MAY_FRAG packet may hold a tuple longer than one length byte can
// say. j_pkt_get_payload writes the low byte, as it always has; a frame is
// never built from it.
TEST(LongTuple, NeverFramedWithAWrongLengthByte) {
    Packet p = new_packet();
    const Bytes big(300, 0x5A);
    ASSERT_EQ(j_acl_add(p.get(), T_GPS.data(), big.data(), big.size(), 1), 0);
    Bytes out(303);
    size_t len = out.size();
    ASSERT_EQ(j_pkt_get_payload(p.get(), out.data(), &len), out.data());
    EXPECT_EQ(len, 303u);
    // 300 & 0xFF is 44, so the length byte alone would describe 44 bytes while 300 follow.
    EXPECT_EQ(out[2], 300 & 0xFF);

    Bytes frame(400);
    // Even with 400 bytes of room the builder refuses with -EPROTO.
    EXPECT_EQ(_pkt_build_frame(p.get(), frame), -EPROTO);
}

// Both a null packet and a packet without tuples give -EINVAL, so a frame needs at least one
// tuple.
TEST(FrameBuilder, RefusesWhatIsNoFrame) {
    Bytes out(200);
    EXPECT_EQ(_pkt_build_frame(nullptr, out), -EINVAL);
    Packet empty = new_packet();
    EXPECT_EQ(_pkt_build_frame(empty.get(), out), -EINVAL);
}

// Copies.
TEST(PacketDup, CopiesHeaderAndTuples) {
    Packet p = new_packet();
    ASSERT_EQ(j_pkt_set_srcid_str(p.get(), "10.20.30.40"), 0);
    std::string loc;
    // 42 zeros, then 7 and 255: 44 values, for which the setter returns 1.
    for (int i = 0; i < 42; ++i)
        loc += "0.";
    loc += "7.255";
    ASSERT_EQ(j_pkt_set_location_str(p.get(), loc.c_str()), 1);
    ASSERT_EQ(j_pkt_set_seq(p.get(), 77), 0);
    const std::vector<Tuple> tuples{{T_GPS, {1, 2, 3}}, {T_ABC, {4}}};
    add_tuples(p.get(), tuples);

    Packet c(j_pkt_dup(p.get()));
    ASSERT_TRUE(c);
    // Room for the longest dotted string form.
    char a[176], b[176];
    EXPECT_STREQ(j_pkt_get_srcid_str(c.get(), a, sizeof a),
                 j_pkt_get_srcid_str(p.get(), b, sizeof b));
    // The copy's location reads back as the very string that was set.
    EXPECT_STREQ(j_pkt_get_location_str(c.get(), a, sizeof a), loc.c_str());
    EXPECT_EQ(j_pkt_get_seq(c.get()), 77);
    EXPECT_EQ(c->j_flags, p->j_flags);
    EXPECT_EQ(c->j_payload_size, p->j_payload_size);
    EXPECT_EQ(c->j_acl_count, 2u);
    EXPECT_EQ(tuples_of(c.get()), tuples);
    // Each copy has tuples of its own.
    EXPECT_NE(TAILQ_FIRST(&c->j_acl_list), TAILQ_FIRST(&p->j_acl_list));
}

// The copy keeps PKT_ACKED but gets version 2 and an empty peer family again. Its destination and
// ack sequence 12 come from its CAD and CAC tuples, not from the 3 set by hand.
TEST(PacketDup, CopyCarriesFlagsAndControlTupleEffects) {
    Packet p = new_packet();
    add_tuples(p.get(), {{T_CAD, DEST_BYTES}, {T_CAC, {0, 12}}});
    p->j_flags |= PKT_ACKED;
    p->j_version = 9;
    p->j_bgd_peer.sa_family = AF_INET;
    p->j_ack_seq = 3;
    Packet c(j_pkt_dup(p.get()));
    ASSERT_TRUE(c);
    EXPECT_EQ(j_pkt_get_ack(c.get()), 1);
    EXPECT_EQ(c->j_version, 2);
    EXPECT_EQ(c->j_bgd_peer.sa_family, 0);
    EXPECT_EQ(std::memcmp(c->j_dest_id, DEST.data(), 8), 0);
    EXPECT_EQ(c->j_ack_seq, 12);
    EXPECT_TRUE(c->j_flags & PKT_WANTS_ACK);
}

// A fresh packet has PKT_HAS_VERSION | PKT_HAS_PAYLOAD, and its copy has the same. A null source
// gives null with EINVAL.
TEST(PacketDup, EmptyPacketGivesAnEmptyTupleList) {
    Packet p = new_packet();
    Packet c(j_pkt_dup(p.get()));
    ASSERT_TRUE(c);
    EXPECT_EQ(c->j_flags, PKT_HAS_VERSION | PKT_HAS_PAYLOAD);
    EXPECT_EQ(c->j_payload_size, 0u);
    EXPECT_EQ(c->j_acl_count, 0u);
    errno = 0;
    EXPECT_EQ(j_pkt_dup(nullptr), nullptr);
    EXPECT_EQ(errno, EINVAL);
}

// Payloads beyond 64 bytes and tuples beyond 255 are copied whole.
TEST(PacketDup, CopiesEveryTupleWhateverTheSize) {
    Packet p = new_packet();
    const std::vector<Tuple> tuples{{T_GPS, Bytes(300, 0x11)}, {T_ABC, Bytes(70, 0x22)}};
    add_tuples(p.get(), tuples, 1);
    Packet c(j_pkt_dup(p.get()));
    ASSERT_TRUE(c);
    EXPECT_EQ(tuples_of(c.get()), tuples);
    // 376 is (3 + 300) + (3 + 70), and PKT_MAY_FRAG is carried into the copy.
    EXPECT_EQ(c->j_payload_size, 376u);
    EXPECT_TRUE(c->j_flags & PKT_MAY_FRAG);

    // A frame parsed from a long datagram: 3 tuples of 80 bytes.
    const std::vector<Tuple> long_frame{
        {T_ABC, Bytes(80, 1)}, {T_CCC, Bytes(80, 2)}, {T_GPS, Bytes(80, 3)}};
    // Three tuples of 3 + 80 bytes give a 249-byte payload; parsing accepts it although it is
    // longer than the send path's limit.
    const Bytes f = frame_with_payload(payload(long_frame));
    Packet q = new_packet();
    ASSERT_EQ(j_pkt_parse(q.get(), f.data(), f.size()), 0);
    Packet qc(j_pkt_dup(q.get()));
    ASSERT_TRUE(qc);
    EXPECT_EQ(tuples_of(qc.get()), long_frame);
    EXPECT_EQ(qc->j_payload_size, q->j_payload_size);
}

// Tuple data are copied with moves of a size chosen by the length (into a
// new tuple, into a payload, out of a frame, into a copy). Every length up to
// past the largest such move, between neighbours of other lengths, comes out
// of each copy whole, and nothing is written past the payload.
TEST(RoundTrip, EveryDataLengthIsCopiedExactly) {
    // Lengths 0..70, each placed between tuples of 1 and 2 bytes.
    for (size_t len = 0; len <= 70; ++len) {
        SCOPED_TRACE("length " + std::to_string(len));
        Bytes data(len);
        for (size_t i = 0; i < len; ++i)
            data[i] = static_cast<uint8_t>(0x80 + i);
        const std::vector<Tuple> tuples{{T_ABC, {1}}, {T_GPS, data}, {T_CCC, {2, 3}}};
        // The payload is 4 + (3 + len) + 5 = len + 12 bytes, so the test asks for 1 exactly when
        // that exceeds PKT_MAX_PAYLOAD.
        Packet p = make_packet(tuples, len + 9 > PKT_MAX_PAYLOAD - 3 ? 1 : 0);
        ASSERT_EQ(tuples_of(p.get()), tuples);

        const Bytes body = payload(tuples);
        // 16 bytes of 0xEE after the payload show that nothing is written past its end.
        Bytes out(body.size() + 16, 0xEE);
        size_t out_len = out.size();
        ASSERT_EQ(j_pkt_get_payload(p.get(), out.data(), &out_len), out.data());
        ASSERT_EQ(out_len, body.size());
        EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<long>(body.size())), body);
        EXPECT_EQ(Bytes(out.begin() + static_cast<long>(body.size()), out.end()), Bytes(16, 0xEE));

        // Each length also goes through a frame and a parse, then a copy of the parsed packet.
        Packet q = parsed(sample_header(), body);
        ASSERT_TRUE(q);
        EXPECT_EQ(tuples_of(q.get()), tuples);
        Packet c(j_pkt_dup(q.get()));
        ASSERT_TRUE(c);
        EXPECT_EQ(tuples_of(c.get()), tuples);
    }
}

// The receive path takes a packet's first CAD and CAC tuples from the parse
// instead of searching its list: they must be the ones the search finds,
// wherever the control tuples stand and whatever their length.
TEST(PacketParse, FindsTheFirstControlTuplesAsTheListSearchDoes) {
    const Bytes id{1, 2, 3, 4, 5, 6, 7, 8};
    const std::vector<std::vector<Tuple>> payloads{
        {{T_ABC, {1}}},
        {{T_CAD, id}},
        {{T_CAC, {0, 9}}},
        {{T_ABC, {}}, {T_CAD, id}, {T_CAC, {0, 9}}},
        {{T_CAC, {1, 9}}, {T_ABC, {2}}, {T_CAD, id}},
        {{T_CAD, {1, 2, 3}}, {T_CAD, id}, {T_CAC, {}}, {T_CAC, {0, 4}}},
        {{T_GPS, Bytes(40, 7)}, {T_CAC, {0}}, {T_CAD, {}}, {T_CAD, id}},
    };
    for (std::size_t row = 0; row < payloads.size(); ++row) {
        SCOPED_TRACE("payload " + std::to_string(row));
        const Bytes f = frame(sample_header(), payload(payloads[row]));
        Packet p = new_packet();
        // Filled by the parse with pointers to the first CAD and CAC, compared against the list
        // search. Rows put short or empty control tuples before valid ones, so length plays no
        // part in which one is first.
        jorvanel::ControlTuples control;
        ASSERT_EQ(jorvanel::_pkt_parse(p.get(), f, &control), 0);
        EXPECT_EQ(control.cad, jorvanel::_find_tuple(*p, T_CAD.data()));
        EXPECT_EQ(control.cac, jorvanel::_find_tuple(*p, T_CAC.data()));
    }
}

// Random packets within the 64-byte limit frame exactly as computed here
// and parse back into equal packets.
TEST(RoundTrip, RandomPacketsThroughFrameAndParse) {
    // A fixed seed makes every failing iteration reproducible.
    std::mt19937 rng(20240611);
    auto byte = [&] { return static_cast<uint8_t>(rng() & 0xFF); };
    for (int iter = 0; iter < 2000; ++iter) {
        Header h;
        for (auto& b : h.location)
            b = byte();
        for (auto& b : h.src)
            b = byte();
        h.seq = byte();
        std::vector<Tuple> tuples;
        size_t payload_size = 0;
        const int count = 1 + static_cast<int>(rng() % 8);
        // Tuples stop when no 3-byte header still fits; each data length is at most min(room, 20).
        for (int i = 0; i < count && payload_size + 3 <= PKT_MAX_PAYLOAD; ++i) {
            const size_t room = PKT_MAX_PAYLOAD - payload_size - 3;
            // The type bytes are random, so control types may appear and are expected to
            // round-trip like any other.
            Tuple t{{byte(), byte()}, Bytes(rng() % (std::min<size_t>(room, 20) + 1))};
            for (auto& b : t.data)
                b = byte();
            payload_size += 3 + t.data.size();
            tuples.push_back(std::move(t));
        }
        Packet p = new_packet();
        set_header(p.get(), h);
        add_tuples(p.get(), tuples);
        const Bytes expected = frame(h, payload(tuples));
        const Bytes f = build_frame(p.get());
        ASSERT_EQ(f, expected) << "iteration " << iter;

        Packet q = new_packet();
        ASSERT_EQ(j_pkt_parse(q.get(), f.data(), f.size()), 0) << "iteration " << iter;
        EXPECT_EQ(std::memcmp(q->j_location, h.location.data(), 44), 0);
        EXPECT_EQ(std::memcmp(q->j_src_id, h.src.data(), 8), 0);
        EXPECT_EQ(q->j_seq, h.seq);
        EXPECT_EQ(q->j_payload_size, payload_size);
        ASSERT_EQ(tuples_of(q.get()), tuples) << "iteration " << iter;
    }
}

// Random well-formed frames of up to 311 bytes (what the receive path reads)
// parse and frame back to the same bytes; cut short by one byte they fail.
TEST(RoundTrip, RandomLongFramesParseAndFrameBack) {
    std::mt19937 rng(7);
    auto byte = [&] { return static_cast<uint8_t>(rng() & 0xFF); };
    // 311 is 56 bytes of header and CRC plus 255 payload bytes.
    constexpr size_t RECV_BUF = 311;
    for (int iter = 0; iter < 1000; ++iter) {
        Header h = sample_header();
        h.seq = byte();
        std::vector<Tuple> tuples;
        size_t payload_size = 0;
        while (true) {
            // len stays below 256 to fit a length byte; the first tuple that would pass 255
            // payload bytes ends the payload.
            const size_t len = rng() % 256;
            if (payload_size + 3 + len > RECV_BUF - 56)
                break;
            Tuple t{{byte(), byte()}, Bytes(len)};
            for (auto& b : t.data)
                b = byte();
            payload_size += 3 + len;
            tuples.push_back(std::move(t));
        }
        // When even the first tuple does not fit there is nothing to frame, and the iteration is
        // skipped.
        if (tuples.empty())
            continue;
        const Bytes f = frame(h, payload(tuples));
        Packet q = new_packet();
        ASSERT_EQ(j_pkt_parse(q.get(), f.data(), f.size()), 0) << "iteration " << iter;
        ASSERT_EQ(tuples_of(q.get()), tuples);
        EXPECT_EQ(build_frame(q.get()), f);

        // Dropping the last byte leaves the final tuple one byte short, or leaves a tuple of
        // length 0 without its length byte. set_crc is applied to the shortened bytes.
        Bytes cut(f.begin(), f.end() - 1);
        set_crc(cut);
        Packet r = new_packet();
        // Cut frames of 58 bytes or fewer are not parsed here.
        if (cut.size() > 58) {
            EXPECT_EQ(j_pkt_parse(r.get(), cut.data(), cut.size()), -1) << "iteration " << iter;
        }
    }
}

} // namespace
