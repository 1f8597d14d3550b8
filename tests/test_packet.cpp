// SPDX-License-Identifier: MIT
// The packet record and its tuples: header fields and their text forms, the
// payload limit, fragmentable tuples, searching and walking.
#include <gtest/gtest.h>

#include <libjorvanel/packet.h>
#include <libjorvanel/util.h>

#include "_packet.h"
#include "test_packet_support.h"

#include <algorithm>
#include <cerrno>
#include <functional>
#include <limits>
#include <string>

using namespace packet_test;

namespace {

// Joins count copies of value with dots: repeat_values(255, 3) is "255.255.255".
std::string repeat_values(unsigned value, int count) {
    std::string s;
    for (int i = 0; i < count; ++i)
        s += (i ? "." : "") + std::to_string(value);
    return s;
}

// Joins count rising values with dots, starting at first: counting_values(3) is "1.2.3".
std::string counting_values(int count, int first = 1) {
    std::string s;
    for (int i = 0; i < count; ++i)
        s += (i ? "." : "") + std::to_string(first + i);
    return s;
}

// A new packet has only the version flag set. Asking an empty packet for its first tuple returns
// null and sets EINVAL, not a separate end-of-list code.
TEST(PacketRecord, NewPacketHasVersionAndNoPayload) {
    Packet p = new_packet();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->j_flags, PKT_HAS_VERSION);
    EXPECT_EQ(p->j_version, 2);
    EXPECT_EQ(p->j_bgd_len, 16u);
    EXPECT_EQ(j_pkt_get_ack(p.get()), 0);
    EXPECT_EQ(j_pkt_get_payload_length(p.get()), 0u);
    errno = 0;
    EXPECT_EQ(j_acl_first(p.get()), nullptr);
    EXPECT_EQ(errno, EINVAL);
}

// Each getter answers a null packet with a value it cannot otherwise return: -1, 255 or SIZE_MAX,
// with EINVAL. j_pkt_free reports EACCES instead.
TEST(PacketRecord, NullPacketIsRefused) {
    errno = 0;
    EXPECT_EQ(j_pkt_get_ack(nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(j_pkt_get_seq(nullptr), 255);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(j_pkt_get_payload_length(nullptr), std::numeric_limits<size_t>::max());
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(j_pkt_free(nullptr), -1);
    EXPECT_EQ(errno, EACCES);
    errno = 0;
    EXPECT_EQ(j_pkt_get_location_str(nullptr, nullptr, 0), nullptr);
    EXPECT_EQ(errno, EINVAL);
}

// Each setter adds its own flag beside the version flag. j_pkt_set_location returns 1 where the
// other setters return 0.
TEST(PacketRecord, SettersSetTheirFlags) {
    Packet p = new_packet();
    EXPECT_EQ(j_pkt_set_seq(p.get(), 200), 0);
    EXPECT_EQ(j_pkt_get_seq(p.get()), 200);
    const uint8_t id[8] = {8, 7, 6, 5, 4, 3, 2, 1};
    EXPECT_EQ(j_pkt_set_srcid(p.get(), id), 0);
    EXPECT_EQ(std::memcmp(j_pkt_get_srcid(p.get()), id, 8), 0);
    uint8_t loc[44];
    for (int i = 0; i < 44; ++i)
        loc[i] = static_cast<uint8_t>(100 + i);
    EXPECT_EQ(j_pkt_set_location(p.get(), loc), 1);
    EXPECT_EQ(std::memcmp(j_pkt_get_location(p.get()), loc, 44), 0);
    EXPECT_EQ(p->j_flags, PKT_HAS_VERSION | PKT_HAS_SEQ | PKT_HAS_SRCID | PKT_HAS_LOCATION);
}

// Location texts: exactly 44 values of 0 to 255.
struct LocationCase {
    // text is a std::string because most cases are built by the helpers above. taken says whether
    // the setter must accept it.
    const char* name;
    std::string text;
    bool taken;
};

void PrintTo(const LocationCase& c, std::ostream* os) {
    *os << c.name;
}

class LocationText : public testing::TestWithParam<LocationCase> {};

// The packet first holds a location of 9, 9, 9 followed by zeros. Its flags are then cut back to
// the version, so a refused text can be checked to leave both the flags and the 44 stored bytes as
// they were.
TEST_P(LocationText, TakenOnlyWhenWellFormed) {
    const LocationCase& c = GetParam();
    Packet p = new_packet();
    const uint8_t before[44] = {9, 9, 9};
    j_pkt_set_location(p.get(), before);
    p->j_flags = PKT_HAS_VERSION;
    errno = 0;
    const int rc = j_pkt_set_location_str(p.get(), c.text.c_str());
    if (c.taken) {
        EXPECT_EQ(rc, 1);
        EXPECT_TRUE(p->j_flags & PKT_HAS_LOCATION);
        // A null buffer with length 0 returns the unit's own buffer. Accepted texts come back
        // exactly as given.
        EXPECT_STREQ(j_pkt_get_location_str(p.get(), nullptr, 0), c.text.c_str());
    } else {
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_EQ(p->j_flags, PKT_HAS_VERSION);
        EXPECT_EQ(std::memcmp(p->j_location, before, 44), 0);
    }
}

// 44 values between 0 and 255 are taken; 43 or 45 values, a value of 500, a letter and the empty
// text are refused.
INSTANTIATE_TEST_SUITE_P(Texts, LocationText,
                         testing::Values(LocationCase{"values44", counting_values(44), true},
                                         LocationCase{"max44", repeat_values(255, 44), true},
                                         LocationCase{"values43", counting_values(43), false},
                                         LocationCase{"values45", counting_values(45), false},
                                         LocationCase{"last500", counting_values(43) + ".500",
                                                      false},
                                         LocationCase{"letter", counting_values(43) + ".x", false},
                                         LocationCase{"empty", "", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Node-ID texts: eight values, or the short form of four behind 1.1.1.1.
struct IdCase {
    // Unlike the listen tests, this one compares the resulting ID as text, so a null id marks the
    // refused cases.
    const char* name;
    const char* text;
    const char* id; // text of the resulting ID, or null when refused
};

void PrintTo(const IdCase& c, std::ostream* os) {
    *os << c.name;
}

class IdText : public testing::TestWithParam<IdCase> {};

// A refused text leaves the ID unset, which prints as eight zeros, and the flags at just the
// version.
TEST_P(IdText, TakesEightOrFourValues) {
    const IdCase& c = GetParam();
    Packet p = new_packet();
    errno = 0;
    const int rc = j_pkt_set_srcid_str(p.get(), c.text);
    char buf[32];
    if (c.id) {
        EXPECT_EQ(rc, 0);
        EXPECT_TRUE(p->j_flags & PKT_HAS_SRCID);
        EXPECT_STREQ(j_pkt_get_srcid_str(p.get(), buf, sizeof buf), c.id);
    } else {
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_EQ(p->j_flags, PKT_HAS_VERSION);
        EXPECT_STREQ(j_pkt_get_srcid_str(p.get(), buf, sizeof buf), "0.0.0.0.0.0.0.0");
    }
}

INSTANTIATE_TEST_SUITE_P(Texts, IdText,
                         testing::Values(IdCase{"eight", "1.2.3.4.5.6.7.8", "1.2.3.4.5.6.7.8"},
                                         IdCase{"short", "10.20.30.40", "1.1.1.1.10.20.30.40"},
                                         IdCase{"six", "1.2.3.4.5.6", nullptr},
                                         IdCase{"ten", "1.2.3.4.5.6.7.8.9.10", nullptr},
                                         IdCase{"over255", "1.2.3.4.5.6.7.300", nullptr},
                                         IdCase{"letter", "1.2.3.4.5.6.7.a", nullptr},
                                         IdCase{"empty", "", nullptr}),
                         [](const auto& info) { return std::string(info.param.name); });

// The text forms are cut to the caller's length and never written past it:
// for every length the buffer holds the first len - 1 characters of the full
// text and a terminator, and nothing at all for length 0.
TEST(PacketText, CutToEveryLengthWithoutWritingPastIt) {
    // Both texts use three-digit values, giving the longest forms: 44 values and 43 dots make 175
    // characters, and 8 values and 7 dots make 31.
    Packet p = new_packet();
    ASSERT_EQ(j_pkt_set_location_str(p.get(), repeat_values(255, 44).c_str()), 1);
    ASSERT_EQ(j_pkt_set_srcid_str(p.get(), repeat_values(200, 8).c_str()), 0);
    struct Form {
        char* (*fn)(const j_packet*, char*, size_t);
        std::string full;
    };
    const Form forms[] = {{j_pkt_get_location_str, repeat_values(255, 44)},
                          {j_pkt_get_srcid_str, repeat_values(200, 8)}};
    constexpr char CANARY = '#';
    for (const Form& f : forms) {
        // Lengths run from 0 past the exact fit up to full size plus 2, so cutting, exact fit and
        // spare room are all covered.
        for (size_t len = 0; len <= f.full.size() + 2; ++len) {
            std::string buf(f.full.size() + 8, CANARY);
            EXPECT_EQ(f.fn(p.get(), buf.data(), len), buf.data());
            // Length 5 on the location text, for example, shows the four characters "255." and
            // puts the terminator at index 4.
            const size_t shown = len == 0 ? 0 : std::min(len - 1, f.full.size());
            EXPECT_EQ(buf.substr(0, shown), f.full.substr(0, shown)) << "len " << len;
            if (len > 0) {
                EXPECT_EQ(buf[shown], '\0') << "len " << len;
            }
            // With length 0 not even a terminator may be written. Otherwise everything after the
            // terminator must still be the canary.
            const size_t untouched_from = len == 0 ? 0 : shown + 1;
            EXPECT_EQ(buf.find_first_not_of(CANARY, untouched_from), std::string::npos)
                << "written past len " << len;
        }
    }
    char id[31];
    // The ID text has 31 characters, so a 31-byte buffer holds 30 of them and the last 200 is cut
    // to 20.
    EXPECT_STREQ(j_pkt_get_srcid_str(p.get(), id, sizeof id), "200.200.200.200.200.200.200.20");
    char loc[172];
    // 43 values and 42 dots are exactly 171 characters. A 172-byte buffer therefore drops the dot
    // before the 44th value and matches repeat_values(255, 43).
    EXPECT_STREQ(j_pkt_get_location_str(p.get(), loc, sizeof loc), repeat_values(255, 43).c_str());
}

// A null buffer always gives the same unit-wide buffer, so a second call overwrites the text a
// caller still points to from the first.
TEST(PacketText, NullBufferUsesTheUnitsBuffer) {
    Packet p = new_packet();
    j_pkt_set_srcid_str(p.get(), "1.2.3.4.5.6.7.8");
    char* first = j_pkt_get_srcid_str(p.get(), nullptr, 0);
    EXPECT_EQ(first, jorvanel::_id_str);
    j_pkt_set_srcid_str(p.get(), "8.7.6.5.4.3.2.1");
    EXPECT_EQ(j_pkt_get_srcid_str(p.get(), nullptr, 0), first);
    EXPECT_STREQ(first, "8.7.6.5.4.3.2.1");
    EXPECT_EQ(j_pkt_get_location_str(p.get(), nullptr, 0), jorvanel::_loc_str);
}

// The 64-byte payload limit of a packet that is sent whole.
class PayloadLimit : public testing::Test {
  protected:
    Packet p = new_packet();
    const Bytes five = Bytes(5, 0x55);

    // Records the payload size, the tuple count and the tuples, then demands that add fails with
    // -1 and EPROTO and that none of the three has changed.
    void expect_refused(const std::function<int()>& add) {
        const size_t size = p->j_payload_size;
        const size_t count = p->j_acl_count;
        const auto before = tuples_of(p.get());
        errno = 0;
        EXPECT_EQ(add(), -1);
        EXPECT_EQ(errno, EPROTO);
        EXPECT_EQ(p->j_payload_size, size);
        EXPECT_EQ(p->j_acl_count, count);
        EXPECT_EQ(tuples_of(p.get()), before);
    }
};

// Each tuple is 3 header bytes plus 5 data bytes, so two make 16. A 252-byte tuple would take 255
// more bytes, far over 64.
TEST_F(PayloadLimit, TwoSmallTuplesThenOneTooLarge) {
    ASSERT_EQ(j_acl_add(p.get(), T_ABC.data(), five.data(), five.size(), 0), 0);
    ASSERT_EQ(j_acl_add_str(p.get(), "ccc", five.data(), five.size(), 0), 0);
    EXPECT_EQ(j_pkt_get_payload_length(p.get()), 16u);
    EXPECT_EQ(p->j_acl_count, 2u);
    const Bytes big(252, 1);
    expect_refused([&] { return j_acl_add(p.get(), T_ABC.data(), big.data(), big.size(), 0); });
    expect_refused([&] { return j_acl_add_str(p.get(), "abc", big.data(), big.size(), 0); });
    // The caller keeps a tuple that could not be attached.
    j_acl_tuple* t = j_acl_new(T_ABC.data(), big.data(), big.size());
    expect_refused([&] { return j_acl_add_tuple(p.get(), t, 0); });
    std::free(t);
}

// 61 data bytes plus the 3-byte header reach 64 exactly. After that even an empty tuple, 3 bytes,
// is refused.
TEST_F(PayloadLimit, SixtyOneDataBytesFillThePayload) {
    const Bytes d(61, 7);
    ASSERT_EQ(j_acl_add(p.get(), T_GPS.data(), d.data(), d.size(), 0), 0);
    EXPECT_EQ(j_pkt_get_payload_length(p.get()), 64u);
    expect_refused([&] { return j_acl_add(p.get(), T_GPS.data(), nullptr, 0, 0); });
}

// A fragmentable tuple sets PKT_MAY_FRAG and is not limited: 1000 + 3 gives 1003, and 10 + 3 more
// gives 1016.
TEST_F(PayloadLimit, FragmentableTuplesHaveNoLimit) {
    const Bytes big(1000, 3);
    ASSERT_EQ(j_acl_add(p.get(), T_GPS.data(), big.data(), big.size(), 1), 0);
    EXPECT_TRUE(p->j_flags & PKT_MAY_FRAG);
    EXPECT_EQ(j_pkt_get_payload_length(p.get()), 1003u);
    ASSERT_EQ(j_acl_add(p.get(), T_ABC.data(), big.data(), 10, 1), 0);
    EXPECT_EQ(j_pkt_get_payload_length(p.get()), 1016u);
    // Beyond 64 bytes no ordinary tuple fits any more.
    expect_refused([&] { return j_acl_add(p.get(), T_ABC.data(), nullptr, 0, 0); });
}

// Once a packet holds an ordinary tuple it refuses a fragmentable one and does not set
// PKT_MAY_FRAG.
TEST_F(PayloadLimit, FragmentableTupleNotIntoOrdinaryPacket) {
    ASSERT_EQ(j_acl_add(p.get(), T_ABC.data(), five.data(), five.size(), 0), 0);
    expect_refused([&] { return j_acl_add(p.get(), T_GPS.data(), five.data(), 5, 1); });
    EXPECT_FALSE(p->j_flags & PKT_MAY_FRAG);
}

// Null arguments fail with EINVAL, and the failed add of a null tuple leaves the packet without
// tuples.
TEST(PacketTuples, NullArgumentsAreRefused) {
    Packet p = new_packet();
    errno = 0;
    EXPECT_EQ(j_acl_add_tuple(p.get(), nullptr, 0), -1);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(j_acl_add(nullptr, T_ABC.data(), nullptr, 0, 0), -1);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(j_acl_add_str(p.get(), nullptr, nullptr, 0, 0), -1);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(j_acl_get_len(nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(j_acl_dup(nullptr), nullptr);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(p->j_acl_count, 0u);
}

// j_acl_new_str stores "GPS" as the same two type bytes as T_GPS, and j_acl_get_type_str gives it
// back lowercase. j_acl_get_data returns the length and points into the tuple itself.
TEST(PacketTuples, AccessorsShowTypeAndData) {
    const uint8_t d[3] = {1, 2, 3};
    j_acl_tuple* t = j_acl_new_str("GPS", d, sizeof d);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(j_acl_get_type(t)[0], T_GPS[0]);
    EXPECT_EQ(j_acl_get_type(t)[1], T_GPS[1]);
    char buf[4];
    EXPECT_STREQ(j_acl_get_type_str(t, buf), "gps");
    uint8_t* data = nullptr;
    EXPECT_EQ(j_acl_get_data(t, &data), 3);
    EXPECT_EQ(data, t->acl_data);
    EXPECT_EQ(std::memcmp(data, d, 3), 0);
    EXPECT_EQ(j_acl_get_len(t), 3);
    std::free(t);
}

// Adding a tuple clears CRC_OK, PARSED and CRC_ERROR, keeps WANTS_ACK and sets HAS_PAYLOAD.
TEST(PacketTuples, AddingClearsTheParseStatus) {
    Packet p = new_packet();
    p->j_flags |= PKT_CRC_OK | PKT_PARSED | PKT_CRC_ERROR | PKT_WANTS_ACK;
    ASSERT_EQ(j_acl_add_str(p.get(), "abc", nullptr, 0, 0), 0);
    EXPECT_EQ(p->j_flags, PKT_HAS_VERSION | PKT_WANTS_ACK | PKT_HAS_PAYLOAD);
}

// The copy also takes over the link fields as they stood, so it points to the same neighbours
// without being on the list. It is released alone with std::free.
TEST(PacketTuples, DupKeepsTypeLengthAndLinks) {
    Packet p = new_packet();
    add_tuples(p.get(), {{T_ABC, {1, 2}}, {T_CCC, {}}});
    j_acl_tuple* src = j_acl_first(p.get());
    j_acl_tuple* copy = j_acl_dup(src);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->acl_len, 2u);
    EXPECT_EQ(std::memcmp(copy->acl_data, src->acl_data, 2), 0);
    EXPECT_EQ(copy->entries.tqe_next, src->entries.tqe_next);
    EXPECT_EQ(copy->entries.tqe_prev, src->entries.tqe_prev);
    std::free(copy);

    j_acl_tuple* tst = j_acl_new_str("tst", nullptr, 0);
    j_acl_tuple* tst_copy = j_acl_dup(tst);
    ASSERT_NE(tst_copy, nullptr);
    EXPECT_EQ(j_acl_get_len(tst_copy), 0);
    EXPECT_EQ(std::memcmp(tst_copy->acl_type, tst->acl_type, 2), 0);
    EXPECT_EQ(tst_copy->entries.tqe_next, tst->entries.tqe_next);
    std::free(tst);
    std::free(tst_copy);
}

// Tuples "ccc" (5 bytes), "abc" (4), "ccc" (3), "abc" (2), "ccc" (1).
class TupleSearch : public testing::Test {
  protected:
    // Lengths 5 down to 1 tell the tuples apart, so each search result can be identified by its
    // acl_len.
    void SetUp() override {
        add_tuples(p.get(), {{T_CCC, Bytes(5)},
                             {T_ABC, Bytes(4)},
                             {T_CCC, Bytes(3)},
                             {T_ABC, Bytes(2)},
                             {T_CCC, Bytes(1)}});
    }
    Packet p = new_packet();
};

// The findnext that finds nothing returns -1 with ERR_TUPLE_NOT_FOUND and leaves the out pointer
// as it was. A null out pointer is allowed when only the result code is wanted.
TEST_F(TupleSearch, FirstThenNextOfTheSameType) {
    j_acl_tuple* t = nullptr;
    EXPECT_EQ(j_acl_findfirst_str(p.get(), "abc", &t), 1);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->acl_len, 4u);
    j_acl_tuple* next = nullptr;
    EXPECT_EQ(j_acl_findnext(p.get(), t, &next), 2);
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next->acl_len, 2u);
    j_acl_tuple* untouched = next;
    errno = 0;
    EXPECT_EQ(j_acl_findnext(p.get(), next, &untouched), -1);
    EXPECT_EQ(errno, ERR_TUPLE_NOT_FOUND);
    EXPECT_EQ(untouched, next);

    EXPECT_EQ(j_acl_findfirst(p.get(), T_CCC.data(), &t), 0);
    EXPECT_EQ(t->acl_len, 5u);
    EXPECT_EQ(j_acl_findfirst(p.get(), T_CCC.data(), nullptr), 0);
}

// Types absent from the packet give -1 and ERR_TUPLE_NOT_FOUND.
TEST_F(TupleSearch, MissingTypesAreNotFound) {
    for (const char* type : {"xyz", "hij"}) {
        errno = 0;
        EXPECT_EQ(j_acl_findfirst_str(p.get(), type, nullptr), -1) << type;
        EXPECT_EQ(errno, ERR_TUPLE_NOT_FOUND) << type;
    }
}

// The tuples stay linked, but without HAS_PAYLOAD the list counts as empty. findfirst reports not
// found, findnext gives EBADF, and j_acl_next and a null packet give EINVAL.
TEST_F(TupleSearch, WithoutTupleListNothingIsSearched) {
    j_acl_tuple* first = TAILQ_FIRST(&p->j_acl_list);
    p->j_flags &= ~PKT_HAS_PAYLOAD;
    errno = 0;
    EXPECT_EQ(j_acl_findfirst(p.get(), T_CCC.data(), nullptr), -1);
    EXPECT_EQ(errno, ERR_TUPLE_NOT_FOUND);
    errno = 0;
    EXPECT_EQ(j_acl_findnext(p.get(), first, nullptr), -1);
    EXPECT_EQ(errno, EBADF);
    errno = 0;
    EXPECT_EQ(j_acl_next(p.get(), first), nullptr);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(j_acl_findnext(nullptr, first, nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
}

// The walk follows the order of adding, lengths 5 to 1. Reaching the end returns null with errno
// left at 0, while a null tuple sets EINVAL.
TEST_F(TupleSearch, WalkReturnsTuplesInOrderThenNull) {
    const size_t lengths[] = {5, 4, 3, 2, 1};
    j_acl_tuple* t = j_acl_first(p.get());
    errno = 0;
    for (size_t len : lengths) {
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->acl_len, len);
        t = j_acl_next(p.get(), t);
    }
    EXPECT_EQ(t, nullptr);
    EXPECT_EQ(errno, 0); // the end of the list is no error
    errno = 0;
    EXPECT_EQ(j_acl_next(p.get(), nullptr), nullptr);
    EXPECT_EQ(errno, EINVAL);
}

} // namespace
