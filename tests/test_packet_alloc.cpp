// SPDX-License-Identifier: MIT
// Allocation failures: each packet operation that allocates gives its
// documented result, keeps the packet as it was promised and leaks nothing
// (the sanitizer build checks the leaks). The program is linked with
// --wrap=malloc and --wrap=calloc so that the Nth allocation can be failed.
#include <gtest/gtest.h>

#include <libjorvanel/packet.h>

#include "test_packet_support.h"

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <string>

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

} // namespace
