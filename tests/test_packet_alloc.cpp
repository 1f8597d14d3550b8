// SPDX-License-Identifier: MIT
// Allocation failures: each packet operation that allocates gives its
// documented result, keeps the packet as it was promised and leaks nothing
// (the sanitizer build checks the leaks). The program is linked with
// --wrap=malloc and --wrap=calloc so that the Nth allocation can be failed.
#include <gtest/gtest.h>

#include <libjorvanel/packet.h>

#include "_packet.h"
#include "test_packet_support.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <malloc.h>

using namespace packet_test;

extern "C" {
void* __real_malloc(size_t size);
void* __real_calloc(size_t n, size_t size);

// 0: no failure armed; otherwise the allocation that fails, counting from 1.
static int fail_at = 0;
static int seen = 0;

static bool fail_now() {
    return fail_at != 0 && ++seen == fail_at;
}

void* __wrap_malloc(size_t size) {
    return fail_now() ? nullptr : __real_malloc(size);
}

void* __wrap_calloc(size_t n, size_t size) {
    return fail_now() ? nullptr : __real_calloc(n, size);
}
}

namespace {

struct Armed {
    explicit Armed(int n) {
        // Released packets and tuples kept for reuse would spare the
        // allocations counted here.
        jorvanel::_pkt_cache_clear();
        seen = 0;
        fail_at = n;
    }
    ~Armed() { fail_at = 0; }
};

class AllocFailure : public testing::Test {
  protected:
    void SetUp() override {
        add_tuples(p.get(), tuples);
        frame = wire_test::frame(sample_header(), payload(tuples));
    }
    const std::vector<Tuple> tuples{{T_ABC, {1, 2}}, {T_CCC, {3}}, {T_GPS, {}}};
    Packet p = new_packet();
    Bytes frame;
};

TEST_F(AllocFailure, PacketAllocationIsEacces) {
    Armed a(1);
    errno = 0;
    EXPECT_EQ(j_pkt_alloc(), nullptr);
    EXPECT_EQ(errno, EACCES);
}

TEST_F(AllocFailure, TupleAllocationIsEnomem) {
    Armed a(1);
    errno = 0;
    EXPECT_EQ(j_acl_new(T_ABC.data(), nullptr, 4), nullptr);
    EXPECT_EQ(errno, ENOMEM);
    seen = 0;
    errno = 0;
    EXPECT_EQ(j_acl_dup(TAILQ_FIRST(&p->j_acl_list)), nullptr);
    EXPECT_EQ(errno, ENOMEM);
}

TEST_F(AllocFailure, AddReportsEinvalAndLeavesThePacket) {
    Armed a(1);
    errno = 0;
    EXPECT_EQ(j_acl_add_str(p.get(), "acm", nullptr, 0, 0), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(tuples_of(p.get()), tuples);
    EXPECT_EQ(p->j_payload_size, 12u);
}

// A copy fails as a whole, whichever of its allocations fails: the packet
// or any of the three tuples.
TEST_F(AllocFailure, DupReturnsNullForEveryFailedAllocation) {
    for (int n = 1; n <= 4; ++n) {
        Armed a(n);
        errno = 0;
        EXPECT_EQ(j_pkt_dup(p.get()), nullptr) << "allocation " << n;
        EXPECT_EQ(errno, ENOMEM) << "allocation " << n;
    }
    Armed none(5);
    Packet c(j_pkt_dup(p.get()));
    ASSERT_TRUE(c);
    EXPECT_EQ(tuples_of(c.get()), tuples);
}

TEST_F(AllocFailure, ParseKeepsTheTuplesMadeBeforeTheFailure) {
    Packet q = new_packet();
    Armed a(3);
    errno = 0;
    EXPECT_EQ(j_pkt_parse(q.get(), frame.data(), frame.size()), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(q->j_acl_count, 2u);
    EXPECT_EQ(q->j_payload_size, 0u);
    EXPECT_FALSE(q->j_flags & PKT_HAS_PAYLOAD);
}

// Released packets and tuples are kept for reuse. Whatever a block held
// before, and whoever made it, a record handed out again has all the room
// its contents need: here a tuple the caller made itself, one byte long, is
// released with its packet among others and must never come back as the
// block of a longer tuple.
TEST(RecordReuse, EveryReusedBlockHoldsItsRecord) {
    for (int round = 0; round < 3; ++round) {
        Packet p = new_packet();
        for (const size_t len : {0, 1, 31, 32, 33, 200})
            ASSERT_EQ(j_acl_add(p.get(), T_ABC.data(), nullptr, len, 1), 0);
        auto* own = static_cast<j_acl_tuple*>(std::malloc(sizeof(j_acl_tuple) + 1));
        ASSERT_NE(own, nullptr);
        own->acl_type[0] = T_CCC[0];
        own->acl_type[1] = T_CCC[1];
        own->acl_len = 1;
        own->acl_data[0] = 7;
        ASSERT_EQ(j_acl_add_tuple(p.get(), own, 1), 0);
        p.reset();

        std::vector<Packet> again;
        for (int i = 0; i < 8; ++i) {
            again.push_back(new_packet());
            EXPECT_GE(malloc_usable_size(again.back().get()), sizeof(j_packet));
            EXPECT_EQ(again.back()->j_flags, PKT_HAS_VERSION);
            EXPECT_EQ(again.back()->j_acl_count, 0u);
            for (const size_t len : {32, 1, 0}) {
                ASSERT_EQ(j_acl_add(again.back().get(), T_GPS.data(), nullptr, len, 1), 0);
                const j_acl_tuple* t = TAILQ_LAST(&again.back()->j_acl_list, j_acl_list);
                EXPECT_GE(malloc_usable_size(const_cast<j_acl_tuple*>(t)),
                          sizeof(j_acl_tuple) + len);
                // A reused block still gives zero bytes for null data.
                for (size_t i = 0; i < len; ++i)
                    ASSERT_EQ(t->acl_data[i], 0) << "byte " << i;
            }
        }
    }
}

// Packets used by one thread at a time may be made and released in several
// threads at once (docs/threads.md), the reuse of released blocks included:
// each thread makes, fills, checks and releases its own packets, and hands
// every tenth to the next thread to release.
TEST(RecordReuse, ThreadsMakeAndReleasePacketsAtOnce) {
    constexpr int THREADS = 4;
    constexpr int ROUNDS = 20000;
    std::array<std::vector<j_packet*>, THREADS> handed;
    std::array<std::mutex, THREADS> handed_lock;
    std::atomic<int> faults{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < ROUNDS; ++i) {
                j_packet* p = j_pkt_alloc();
                const uint8_t mark[2] = {static_cast<uint8_t>(t), static_cast<uint8_t>(i)};
                if (p == nullptr || j_acl_add(p, T_ABC.data(), mark, 2, 0) != 0 ||
                    j_acl_add(p, T_CCC.data(), mark, 1, 0) != 0) {
                    ++faults;
                    j_pkt_free(p);
                    continue;
                }
                const j_acl_tuple* first = TAILQ_FIRST(&p->j_acl_list);
                if (first->acl_data[0] != mark[0] || first->acl_data[1] != mark[1] ||
                    p->j_acl_count != 2)
                    ++faults;
                if (i % 10 == 0) {
                    const std::lock_guard<std::mutex> hold(handed_lock[(t + 1) % THREADS]);
                    handed[(t + 1) % THREADS].push_back(p);
                } else {
                    j_pkt_free(p);
                }
                if (i % 100 == 0) {
                    const std::lock_guard<std::mutex> hold(handed_lock[t]);
                    for (j_packet* q : handed[t])
                        j_pkt_free(q);
                    handed[t].clear();
                }
            }
        });
    }
    for (std::thread& th : threads)
        th.join();
    for (auto& list : handed)
        for (j_packet* q : list)
            j_pkt_free(q);
    EXPECT_EQ(faults.load(), 0);
}

#if defined(__SANITIZE_ADDRESS__)
#define TEST_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TEST_UNDER_ASAN 1
#endif
#endif

#ifdef TEST_UNDER_ASAN
// The reuse of released records must not hide a use after j_pkt_free from
// the address sanitizer.
TEST(RecordReuseDeathTest, UseAfterFreeIsStillReported) {
    EXPECT_DEATH(
        {
            j_packet* p = j_pkt_alloc();
            j_acl_add(p, T_ABC.data(), nullptr, 4, 0);
            j_acl_tuple* t = TAILQ_FIRST(&p->j_acl_list);
            j_pkt_free(p);
            j_packet* q = j_pkt_alloc();
            std::printf("%u\n", unsigned{t->acl_data[0]});
            j_pkt_free(q);
        },
        "heap-use-after-free");
    EXPECT_DEATH(
        {
            j_packet* p = j_pkt_alloc();
            j_pkt_free(p);
            j_packet* q = j_pkt_alloc();
            std::printf("%d\n", p->j_seq);
            j_pkt_free(q);
        },
        "heap-use-after-free");
}
#endif

} // namespace
