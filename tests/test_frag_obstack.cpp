// SPDX-License-Identifier: MIT
// The chunk stack that collects received parts: where objects land, how the
// stack is joined and how it is cut back.
#include <gtest/gtest.h>

#include <cstdlib>
#include <numeric>
#include <vector>

#include "_obstack.h"

using namespace jorvanel;

namespace {

class Obstack : public ::testing::Test {
  protected:
    void SetUp() override { _obstack_init(&ob); }
    void TearDown() override { _obstack_free(&ob, nullptr); }

    // The level of every chunk, first chunk first.
    std::vector<int> levels() const {
        std::vector<int> out;
        const _chunk* chunk;
        TAILQ_FOREACH(chunk, &ob, next) {
            out.push_back(chunk->level);
        }
        return out;
    }

    bool empty() const { return ob.tqh_first == nullptr && ob.tqh_last == &ob.tqh_first; }

    // Inserts an object of `len` bytes, each byte `fill`.
    uint8_t* put(uint8_t len, uint8_t fill) {
        std::vector<uint8_t> bytes(len, fill);
        return _obstack_insert(&ob, bytes.data(), len);
    }

    // Joins the stack and returns the bytes.
    std::vector<uint8_t> finish() {
        const long len = _obstack_get_length(&ob);
        uint8_t* buf = _obstack_finish(&ob);
        EXPECT_NE(buf, nullptr);
        std::vector<uint8_t> out(buf, buf + len);
        std::free(buf);
        return out;
    }

    struct _obstack ob;
};

TEST_F(Obstack, EmptyStackHasNoLengthAndFinishesToAnEmptyBuffer) {
    EXPECT_EQ(_obstack_get_length(&ob), 0);
    uint8_t* buf = _obstack_finish(&ob);
    ASSERT_NE(buf, nullptr);
    std::free(buf);
    EXPECT_TRUE(empty());
}

TEST_F(Obstack, ZeroLengthObjectStartsAnEmptyChunk) {
    EXPECT_NE(put(0, 0), nullptr);
    EXPECT_EQ(levels(), std::vector<int>{0});
    EXPECT_EQ(_obstack_get_length(&ob), 0);
}

TEST_F(Obstack, FourLargestObjectsFillAChunkAndTheFifthStartsAnother) {
    for (int i = 0; i < 5; ++i)
        put(255, static_cast<uint8_t>(i));
    EXPECT_EQ(levels(), (std::vector<int>{1020, 255}));
    EXPECT_EQ(_obstack_get_length(&ob), 5 * 255);
}

TEST_F(Obstack, ObjectThatFillsAChunkExactlyStaysInIt) {
    for (int i = 0; i < 4; ++i)
        put(255, 1);
    uint8_t* last = put(4, 2);
    EXPECT_EQ(levels(), std::vector<int>{1024});
    EXPECT_EQ(last, TAILQ_FIRST(&ob)->data + 1020);
    put(1, 3);
    EXPECT_EQ(levels(), (std::vector<int>{1024, 1}));
}

TEST_F(Obstack, StoredObjectsDoNotMoveWhileTheStackGrows) {
    uint8_t* first = put(45, 7);
    for (int i = 0; i < 100; ++i)
        put(45, 8);
    EXPECT_EQ(first, TAILQ_FIRST(&ob)->data);
    EXPECT_EQ(first[0], 7);
    EXPECT_EQ(first[44], 7);
}

TEST_F(Obstack, FinishJoinsObjectsInOrderWithoutTheFreeSpaceAtChunkEnds) {
    // 45-byte parts: 22 fit a chunk (990 bytes), the 23rd starts the next.
    std::vector<uint8_t> expected;
    for (int i = 0; i < 50; ++i) {
        std::vector<uint8_t> part(45);
        std::iota(part.begin(), part.end(), static_cast<uint8_t>(i * 45));
        ASSERT_NE(_obstack_insert(&ob, part.data(), 45), nullptr);
        expected.insert(expected.end(), part.begin(), part.end());
    }
    EXPECT_EQ(levels(), (std::vector<int>{990, 990, 270}));
    EXPECT_EQ(finish(), expected);
    EXPECT_TRUE(empty());
    // The stack may be filled again.
    put(3, 9);
    EXPECT_EQ(finish(), (std::vector<uint8_t>{9, 9, 9}));
}

TEST_F(Obstack, FreeWithoutAddressEmptiesTheStackForReuse) {
    _obstack_free(&ob, nullptr);
    EXPECT_TRUE(empty());
    for (int i = 0; i < 9; ++i)
        put(200, 1);
    _obstack_free(&ob, nullptr);
    EXPECT_TRUE(empty());
    EXPECT_EQ(_obstack_get_length(&ob), 0);
    put(2, 5);
    EXPECT_EQ(finish(), (std::vector<uint8_t>{5, 5}));
}

TEST_F(Obstack, FreeAtAnObjectInsideAChunkDropsItAndEverythingAfter) {
    // Chunk 1: 22 objects of 45 bytes; chunk 2: objects 22..29.
    std::vector<uint8_t*> where;
    for (int i = 0; i < 30; ++i)
        where.push_back(put(45, static_cast<uint8_t>(i)));
    _obstack_free(&ob, where[10]);
    EXPECT_EQ(levels(), std::vector<int>{450});
    const std::vector<uint8_t> joined = finish();
    ASSERT_EQ(joined.size(), 450u);
    EXPECT_EQ(joined.front(), 0);
    EXPECT_EQ(joined.back(), 9);
}

TEST_F(Obstack, FreeInTheLastChunkKeepsEarlierChunks) {
    std::vector<uint8_t*> where;
    for (int i = 0; i < 30; ++i)
        where.push_back(put(45, static_cast<uint8_t>(i)));
    _obstack_free(&ob, where[25]);
    EXPECT_EQ(levels(), (std::vector<int>{990, 135}));
}

TEST_F(Obstack, AddressesNoChunkHoldsAfterItsFirstByteChangeNothing) {
    std::vector<uint8_t*> where;
    for (int i = 0; i < 30; ++i)
        where.push_back(put(45, 1));
    const std::vector<int> before = levels();
    uint8_t outside = 0;
    _obstack_free(&ob, where[0]);  // first byte of the first chunk
    _obstack_free(&ob, where[22]); // first byte of the second chunk
    _obstack_free(&ob, &outside);
    _obstack_free(&ob, where[29] + 45); // just past the bytes in use
    EXPECT_EQ(levels(), before);
}

TEST_F(Obstack, DropLastTakesBackTheNewestObject) {
    for (int i = 0; i < 22; ++i)
        put(45, 1);
    put(45, 2); // starts a second chunk
    _obstack_drop_last(&ob, 45);
    EXPECT_EQ(levels(), std::vector<int>{990});
    _obstack_drop_last(&ob, 45);
    EXPECT_EQ(levels(), std::vector<int>{945});
}

} // namespace
