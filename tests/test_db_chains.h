// SPDX-License-Identifier: MIT
// Filtered queries of the SQL back-ends against the same chain applied in
// memory: a small store of packets whose source IDs share prefixes, carry
// 0xff bytes and whose tuples differ, and a table of chains, among them
// ones that SQL cannot express (locations, tuple positions, wildcards after
// a fixed prefix) and negations of both kinds.
#pragma once

#include "test_db_support.h"

#include <libjorvanel/filter.h>

#include <string>
#include <vector>

namespace db_test {

inline const std::vector<std::vector<uint8_t>>& chain_ids() {
    static const std::vector<std::vector<uint8_t>> ids = {
        {1, 2, 3, 4, 5, 6, 7, 8},       {1, 2, 3, 9, 9, 9, 9, 9},
        {1, 7, 3, 4, 0, 0, 0, 0},       {255, 255, 255, 255, 255, 255, 255, 255},
        {255, 255, 255, 0, 1, 2, 3, 4}, {2, 0, 0, 0, 0, 0, 0, 0},
    };
    return ids;
}

// Packet i has source ID i % 6, sequence number i, time stamp 100 + i, a
// location whose first byte is i % 3 and tuples chosen by i % 5.
inline std::vector<Packet> chain_packets() {
    std::vector<Packet> out;
    const std::vector<std::vector<Tuple>> tuples = {
        {{"abc", {1}}}, {{"xyz", {2, 3}}, {"abc", {}}}, {}, {{"tmp", {4}}, {"xyz", {5}}},
        {{"aaa", {6}}},
    };
    for (int i = 0; i < 30; ++i) {
        std::vector<uint8_t> loc(44, 0);
        loc[0] = static_cast<uint8_t>(i % 3);
        out.push_back(make_packet(chain_ids()[i % 6], static_cast<uint8_t>(i), loc, tuples[i % 5]));
    }
    return out;
}

inline time_t chain_time(size_t i) {
    return static_cast<time_t>(100 + i);
}

struct ChainCase {
    const char* name;
    // Adds the elements to an empty chain; false when an add fails.
    bool (*build)(int chain);
};

inline void PrintTo(const ChainCase& c, std::ostream* os) {
    *os << c.name;
}

inline bool add_id(int chain, int which, int flags = 0) {
    return j_filter_add(chain, FILTER_ID | flags, chain_ids()[which].data()) == chain;
}
inline bool add_wild(int chain, int field, const char* text, int flags = 0) {
    return j_filter_add(chain, field | FILTER_WILDCARD | flags, text) == chain;
}
inline bool add_acl(int chain, const char* type, int flags = 0) {
    uint8_t code[2];
    j_util_str2acl(type, code);
    return j_filter_add(chain, FILTER_ACL | flags, code) == chain;
}
// The high byte of a type code, as dotted wildcard text followed by rest.
inline std::string acl_high(const char* type, const char* rest) {
    uint8_t code[2];
    j_util_str2acl(type, code);
    return std::to_string(code[0]) + rest;
}

// Dotted text of a tuple position and a type code.
inline std::string pos_text(int pos, const char* type) {
    uint8_t code[2];
    j_util_str2acl(type, code);
    return std::to_string(pos) + "." + std::to_string(code[0]) + "." + std::to_string(code[1]);
}

inline const std::vector<ChainCase>& chain_cases() {
    static const std::vector<ChainCase> cases = {
        {"empty chain", [](int) { return true; }},
        {"one source ID", [](int c) { return add_id(c, 0); }},
        {"ID all 0xff", [](int c) { return add_id(c, 3); }},
        {"ID prefix 1.2.3", [](int c) { return add_wild(c, FILTER_ID, "1.2.3"); }},
        {"ID prefix 255.255.255", [](int c) { return add_wild(c, FILTER_ID, "255.255.255"); }},
        {"ID wildcard 1.?.3.*", [](int c) { return add_wild(c, FILTER_ID, "1.?.3.*"); }},
        {"ID wildcard 1.2.?", [](int c) { return add_wild(c, FILTER_ID, "1.2.?"); }},
        {"NOT ID", [](int c) { return add_id(c, 0, FILTER_NOT); }},
        {"NOT ID prefix", [](int c) { return add_wild(c, FILTER_ID, "1.2", FILTER_NOT); }},
        {"NOT ID wildcard 1.?.3",
         [](int c) { return add_wild(c, FILTER_ID, "1.?.3", FILTER_NOT); }},
        {"NOT ID any ?.*", [](int c) { return add_wild(c, FILTER_ID, "?.*", FILTER_NOT); }},
        {"tuple type", [](int c) { return add_acl(c, "abc"); }},
        {"NOT tuple type", [](int c) { return add_acl(c, "abc", FILTER_NOT); }},
        {"tuple type high byte",
         [](int c) { return add_wild(c, FILTER_ACL, acl_high("xyz", ".*").c_str()); }},
        {"any tuple", [](int c) { return add_wild(c, FILTER_ACL, "?.?"); }},
        {"NOT any tuple", [](int c) { return add_wild(c, FILTER_ACL, "*", FILTER_NOT); }},
        {"ID AND type", [](int c) { return add_id(c, 1) && add_acl(c, "xyz"); }},
        {"ID OR ID", [](int c) { return add_id(c, 0) && add_id(c, 4, FILTER_CONCAT_OR); }},
        {"(ID AND NOT type) OR type",
         [](int c) {
             return add_id(c, 0) && add_acl(c, "abc", FILTER_NOT) &&
                    add_acl(c, "tmp", FILTER_CONCAT_OR);
         }},
        {"ID AND NOT same ID", [](int c) { return add_id(c, 2) && add_id(c, 2, FILTER_NOT); }},
        {"location only", [](int c) { return add_wild(c, FILTER_LOC, "1.*"); }},
        {"location AND ID", [](int c) { return add_wild(c, FILTER_LOC, "2") && add_id(c, 5); }},
        {"location OR ID",
         [](int c) { return add_wild(c, FILTER_LOC, "0") && add_id(c, 3, FILTER_CONCAT_OR); }},
        {"NOT location AND type",
         [](int c) { return add_wild(c, FILTER_LOC, "1", FILTER_NOT) && add_acl(c, "xyz"); }},
        {"second tuple abc OR ID",
         [](int c) {
             return add_wild(c, FILTER_POS, pos_text(1, "abc").c_str()) &&
                    add_id(c, 2, FILTER_CONCAT_OR);
         }},
        {"merged (ID AND LOC) AND (type OR type)",
         [](int c) {
             int y = j_filter_create("y");
             return add_id(c, 0) && add_wild(c, FILTER_LOC, "0") && add_acl(y, "abc") &&
                    add_acl(y, "aaa", FILTER_CONCAT_OR) &&
                    j_filter_add(c, FILTER_FCHAIN, j_filter_arg(y)) == c;
         }},
    };
    return cases;
}

// Sequence numbers and time stamps of the packets the chain matches, in
// order, among those stamped strictly between start and stop.
inline std::vector<std::pair<int, time_t>>
chain_expected(int chain, const std::vector<Packet>& packets, time_t start, time_t stop) {
    std::vector<std::pair<int, time_t>> out;
    for (size_t i = 0; i < packets.size(); ++i) {
        time_t t = chain_time(i);
        if (t > start && t < stop && j_filter_apply(chain, packets[i].get()) == 1)
            out.emplace_back(j_pkt_get_seq(packets[i].get()), t);
    }
    return out;
}

} // namespace db_test
