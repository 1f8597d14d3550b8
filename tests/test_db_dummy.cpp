// SPDX-License-Identifier: MIT
// In-memory back-end: one process-wide buffer of 100 packets, drained by
// fetch, selected by time range and filter chain.
#include "test_db_support.h"

#include <libjorvanel/filter.h>

#include <cerrno>
#include <climits>
#include <cstring>

using namespace db_test;

namespace {

// ID_A and ID_B differ in every byte, so a chain matching ID_A exactly rejects every packet
// carrying ID_B.
const std::vector<uint8_t> ID_A = {1, 1, 1, 1, 10, 20, 30, 40};
const std::vector<uint8_t> ID_B = {9, 9, 9, 9, 9, 9, 9, 9};
// Range bounds are exclusive, so these extremes form the widest range a query can ask for; a
// packet stamped exactly at either extreme would still be left out.
constexpr time_t EARLIEST = LLONG_MIN;
constexpr time_t LATEST = LLONG_MAX;

// Each test packet has one "abc" tuple whose only byte is the sequence number, which keeps its
// payload small enough for the buffer to take it.
Packet packet(uint8_t seq, const std::vector<uint8_t>& id = ID_A) {
    return make_packet(id, seq, bytes(44, 100), {{"abc", {seq}}});
}

class DummyStore : public ::testing::Test {
  protected:
    // The ASSERT ends the test here when the back-end cannot be opened, so drain never runs on a
    // null store.
    void SetUp() override {
        db_.reset(j_db_open_paths("dummy://x", lib_dir().c_str()));
        ASSERT_NE(db_, nullptr);
        // The buffer is process-wide: start every test from an empty one.
        drain();
    }
    void TearDown() override { drain(); }

    // Fetching removes each packet from the buffer. The loop ends at the first null, and each
    // Packet is released as the loop body ends. The query is unfiltered, so a null here only means
    // the range is empty.
    void drain() {
        if (!db_)
            return;
        j_query* q = j_db_query(db_.get(), EARLIEST, LATEST);
        while (Packet p{j_db_fetch(q, nullptr)}) {
        }
        j_db_finalize(q);
    }

    // Returns j_db_add's result: 0 when stored, -1 when the buffer is full or the packet is
    // refused.
    int add(uint8_t seq, time_t t, const std::vector<uint8_t>& id = ID_A) {
        Packet p = packet(seq, id);
        return j_db_add(db_.get(), p.get(), t);
    }

    // Draining: every packet returned here is gone from the buffer afterwards, which is why later
    // ranges no longer see it.
    std::vector<std::pair<int, time_t>> fetch_range(time_t start, time_t stop) {
        j_query* q = j_db_query(db_.get(), start, stop);
        EXPECT_NE(q, nullptr);
        auto out = fetch_all(q);
        j_db_finalize(q);
        return out;
    }

    Db db_;
};

using Fetched = std::vector<std::pair<int, time_t>>;

} // namespace

TEST_F(DummyStore, TimeRangeFetchesInOrderAndLeavesTheRest) {
    ASSERT_EQ(add(1, 10), 0);
    ASSERT_EQ(add(2, 20), 0);
    ASSERT_EQ(add(3, 30), 0);
    // With start 15 and stop 100, only the stamps 20 and 30 lie strictly inside the range; the one
    // stamped 10 stays in the buffer.
    EXPECT_EQ(fetch_range(15, 100), (Fetched{{2, 20}, {3, 30}}));
    // The entry stamped 10 is still there; the others are gone.
    EXPECT_EQ(fetch_range(0, 100), (Fetched{{1, 10}}));
    EXPECT_EQ(fetch_range(0, 100), Fetched{});
}

TEST_F(DummyStore, RangeBoundsAreExclusive) {
    ASSERT_EQ(add(1, 10), 0);
    ASSERT_EQ(add(2, 20), 0);
    EXPECT_EQ(fetch_range(10, 20), Fetched{});
    // A range whose start lies after its stop matches nothing, and nothing is removed.
    EXPECT_EQ(fetch_range(30, 0), Fetched{});
    EXPECT_EQ(fetch_range(20, 20), Fetched{});
    EXPECT_EQ(fetch_range(-5, 11), (Fetched{{1, 10}}));
    EXPECT_EQ(fetch_range(19, 21), (Fetched{{2, 20}}));
}

TEST_F(DummyStore, FilteredFetchDropsAPacketThatFailsTheFilter) {
    int chain = j_filter_create("only A");
    ASSERT_GT(chain, 0);
    ASSERT_EQ(j_filter_add(chain, FILTER_ID, ID_A.data()), chain);
    ASSERT_EQ(add(1, 10, ID_A), 0);
    ASSERT_EQ(add(2, 20, ID_B), 0);
    ASSERT_EQ(add(3, 30, ID_A), 0);

    // On a filtered query a null from fetch does not mean the end: the packet that failed is
    // consumed, and the next fetch goes on with the one after it.
    j_query* q = j_db_query_filtered(db_.get(), chain, 0, 100);
    ASSERT_NE(q, nullptr);
    time_t t = 0;
    Packet first(j_db_fetch(q, &t));
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(j_pkt_get_seq(first.get()), 1);
    // The packet of B fails the filter: null, and it is gone from the buffer.
    EXPECT_EQ(j_db_fetch(q, &t), nullptr);
    Packet third(j_db_fetch(q, &t));
    ASSERT_NE(third, nullptr);
    EXPECT_EQ(j_pkt_get_seq(third.get()), 3);
    EXPECT_EQ(t, 30);
    EXPECT_EQ(j_db_fetch(q, &t), nullptr);
    j_db_finalize(q);
    EXPECT_EQ(fetch_range(EARLIEST, LATEST), Fetched{});
    j_filter_destroy(chain);
}

// The first 100 adds fill the buffer; the 101st is refused with -1 and prints nothing.
TEST_F(DummyStore, BufferHoldsAHundredPackets) {
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(add(static_cast<uint8_t>(i), 1000 + i), 0) << i;
    StderrCapture cap;
    EXPECT_EQ(add(100, 2000), -1);
    EXPECT_EQ(cap.text(), "");
    // Taking one out makes room for one more, at the end.
    j_query* q = j_db_query(db_.get(), 0, LATEST);
    Packet oldest(j_db_fetch(q, nullptr));
    j_db_finalize(q);
    ASSERT_NE(oldest, nullptr);
    EXPECT_EQ(j_pkt_get_seq(oldest.get()), 0);
    EXPECT_EQ(add(100, 2000), 0);
    EXPECT_EQ(add(101, 2001), -1);
    // After seq 100 takes the freed slot, the buffer holds seq 1 through 100 in order of adding.
    Fetched rest = fetch_range(0, LATEST);
    ASSERT_EQ(rest.size(), 100u);
    EXPECT_EQ(rest.front(), std::make_pair(1, time_t{1001}));
    EXPECT_EQ(rest.back(), std::make_pair(100, time_t{2000}));
}

struct PayloadRefusal {
    const char* name;
    std::vector<Tuple> tuples;
    int err;
};

// Rows print as what they test, not as raw bytes.
void PrintTo(const PayloadRefusal& c, std::ostream* os) {
    *os << c.name;
}

class DummyRefusal : public DummyStore, public ::testing::WithParamInterface<PayloadRefusal> {};

TEST_P(DummyRefusal, PacketWhosePayloadCannotBeTakenIsRefused) {
    Packet p = make_packet(ID_A, 1, bytes(44), GetParam().tuples, true);
    StderrCapture cap;
    // A refused packet is reported on stderr together with the errno text of the reason, and
    // nothing is stored.
    EXPECT_EQ(j_db_add(db_.get(), p.get(), 5), -1);
    EXPECT_EQ(cap.text(), std::string("libjorvaneldb: Could not retrieve payload : ") +
                              std::strerror(GetParam().err) + "\n");
    EXPECT_EQ(fetch_range(EARLIEST, LATEST), Fetched{});
}

INSTANTIATE_TEST_SUITE_P(InMemory, DummyRefusal,
                         ::testing::Values(PayloadRefusal{"NoTuples", {}, EINVAL},
                                           PayloadRefusal{
                                               "Over64Bytes", {{"abc", bytes(62)}}, EAGAIN}),
                         [](const auto& info) { return param_name(info.index, info.param.name); });

TEST_F(DummyStore, NullPacketIsRefused) {
    StderrCapture cap;
    EXPECT_EQ(j_db_add(db_.get(), nullptr, 5), -1);
    EXPECT_EQ(cap.text(), std::string("libjorvaneldb: Could not retrieve payload : ") +
                              std::strerror(EINVAL) + "\n");
}

// Source ID, sequence number, the whole location (also one whose text needs
// all 175 characters) and exactly the stored tuples come back.
TEST_F(DummyStore, FetchedPacketCarriesWhatWasAdded) {
    std::vector<Packet> in;
    in.push_back(make_packet(std::vector<uint8_t>(8, 255), 255, std::vector<uint8_t>(44, 255),
                             {{"abc", bytes(10)}, {"xyz", {}}, {"CAC", {0, 7}}}));
    // This 61-byte tuple is stored, while the 62-byte one in DummyRefusal is refused, so this
    // packet sits just below that limit.
    in.push_back(make_packet(ID_B, 0, bytes(44, 200, 1), {{"abc", bytes(61, 3)}}));
    in.push_back(make_packet(ID_A, 9, bytes(44), {{"000", {}}, {"zzz", {1}}, {"gps", {2, 3}}}));
    for (size_t i = 0; i < in.size(); ++i)
        ASSERT_EQ(j_db_add(db_.get(), in[i].get(), static_cast<time_t>(i + 1)), 0);
    // The stamps are 1 to 3 and all lie inside 0..100, so fetches return the packets in the order
    // they were added.
    j_query* q = j_db_query(db_.get(), 0, 100);
    for (const Packet& want : in) {
        Packet got(j_db_fetch(q, nullptr));
        EXPECT_EQ(content(got.get()), content(want.get()));
        if (got) {
            EXPECT_EQ(j_pkt_get_payload_length(got.get()), j_pkt_get_payload_length(want.get()));
        }
    }
    j_db_finalize(q);
}

TEST_F(DummyStore, BufferOutlivesEveryStore) {
    ASSERT_EQ(add(5, 50), 0);
    // Closing the only open store does not clear the process-wide buffer.
    db_.reset();
    // No store of this back-end is open now; a new one sees the packet.
    db_.reset(j_db_open_paths("dummy://y", lib_dir().c_str()));
    ASSERT_NE(db_, nullptr);
    j_db* other = j_db_open("dummy://z");
    ASSERT_NE(other, nullptr);
    ASSERT_EQ(add(6, 60), 0);
    j_query* q = j_db_query(other, 0, 100);
    // A query on the other store sees both packets, the one added before any reopen and the one
    // added through db_, because all stores share one buffer.
    EXPECT_EQ(fetch_all(q), (Fetched{{5, 50}, {6, 60}}));
    j_db_finalize(q);
    j_db_close(other);
}
