// SPDX-License-Identifier: MIT
// Helpers shared by the filter tests: owning packets (of the shared wire
// helpers) built from an ID, a location and tuple types; a fixture that destroys its chains and
// checks that the registry is left as it was found; a readable summary of a chain's groups.
#pragma once

#include <libjorvanel/filter.h>
#include <libjorvanel/packet.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "_filter.h"
#include "support/wire.h"

namespace filter_test {

using wire_test::Packet;
using wire_test::T_ABC;
using wire_test::T_CAC;
using wire_test::T_CAD;
using wire_test::TypeCode;
using Id = wire_test::Id;
using Loc = wire_test::Location;

inline Id id_of(uint8_t b) {
    Id id;
    id.fill(b);
    return id;
}

inline Loc loc_of(uint8_t b) {
    Loc loc;
    loc.fill(b);
    return loc;
}

// A packet with the given source ID, location and one empty tuple per type.
inline Packet make_packet(const Id& id, const Loc& loc, const std::vector<TypeCode>& types = {}) {
    Packet p = wire_test::new_packet();
    if (!p)
        return p;
    j_pkt_set_srcid(p.get(), id.data());
    j_pkt_set_location(p.get(), loc.data());
    for (const TypeCode& t : types)
        j_acl_add(p.get(), t.data(), nullptr, 0, 0);
    return p;
}

inline size_t chain_count() {
    size_t n = 0;
    const j_fchain* c;
    TAILQ_FOREACH(c, &jorvanel::jfl.head, link)
    ++n;
    return n;
}

inline size_t element_count(int key) {
    const j_fchain* fch = jorvanel::_fchain_get(key);
    if (fch == nullptr)
        return 0;
    size_t n = 0;
    const j_filter* f;
    TAILQ_FOREACH(f, &fch->head, link)
    ++n;
    return n;
}

// One element as a short token: "!" when negated, the field letter (I, L, A,
// P), "W" for wildcard data, then the first data unit's low byte.
inline std::string token_of(const j_filter* f) {
    std::string s;
    if (f->type & FILTER_NOT)
        s += "!";
    switch (f->type & 0xff) {
    case FILTER_ID:
        s += "I";
        break;
    case FILTER_LOC:
        s += "L";
        break;
    case FILTER_ACL:
        s += "A";
        break;
    case FILTER_POS:
        s += "P";
        break;
    default:
        s += "?";
    }
    if (f->type & FILTER_WILDCARD)
        s += "W" + std::to_string(f->data[0] & 0xff);
    else
        s += std::to_string(reinterpret_cast<const uint8_t*>(f->data)[0]);
    return s;
}

using Groups = std::vector<std::vector<std::string>>;

// The chain's alternatives as lists of tokens. Also checks the chain's form:
// every element carries exactly one concatenation bit and the first an AND.
inline Groups groups_of(int key) {
    Groups out;
    const j_fchain* fch = jorvanel::_fchain_get(key);
    if (fch == nullptr)
        return out;
    const j_filter* f;
    TAILQ_FOREACH(f, &fch->head, link) {
        const int concat = f->type & (FILTER_CONCAT_AND | FILTER_CONCAT_OR);
        EXPECT_TRUE(concat == FILTER_CONCAT_AND || concat == FILTER_CONCAT_OR) << token_of(f);
        if (out.empty()) {
            EXPECT_EQ(concat, FILTER_CONCAT_AND) << "first element " << token_of(f);
        }
        if (out.empty() || concat == FILTER_CONCAT_OR)
            out.emplace_back();
        out.back().push_back(token_of(f));
    }
    return out;
}

// Creates chains that the test does not destroy itself and destroys them at
// the end; the registry must then hold what it held before the test.
class ChainTest : public ::testing::Test {
  protected:
    void SetUp() override { chains_before_ = chain_count(); }

    void TearDown() override {
        for (int key : keys_) {
            if (jorvanel::_fchain_get(key) != nullptr)
                j_filter_destroy(key);
        }
        EXPECT_EQ(chain_count(), chains_before_) << "chains left in the registry";
        EXPECT_EQ(jorvanel::_filter_alloc_fail_after, -1);
        jorvanel::_filter_alloc_fail_after = -1;
    }

    int create(const char* name = nullptr) {
        const int key = j_filter_create(name);
        EXPECT_GT(key, 0);
        keys_.push_back(key);
        return key;
    }

  private:
    std::vector<int> keys_;
    size_t chains_before_ = 0;
};

} // namespace filter_test
