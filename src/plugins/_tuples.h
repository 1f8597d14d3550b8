// SPDX-License-Identifier: MIT
// Rebuilding a stored packet's tuples, shared by the SQL back-ends.
#pragma once

#include <libjorvanel/packet.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <vector>

namespace jorvanel_tuples {

// Largest tuple that fits the serialized form (one length byte).
inline constexpr std::size_t MAX_SERIALIZED_TUPLE = 255;

// Tuples read back from the database, owned until attached to a packet.
struct TupleList {
    std::vector<j_acl_tuple*> tuples;
    ~TupleList() {
        for (j_acl_tuple* t : tuples)
            std::free(t);
    }
};

// Attaches the tuples. A packet that was not PKT_MAY_FRAG gets them as a
// received packet does (j_pkt_set_payload, which applies the control-tuple
// rules and has no 64-byte limit); a PKT_MAY_FRAG packet, or one with a tuple
// too long for the serialized form, gets them one by one as tuples that may
// be fragmented.
inline bool attach_tuples(j_packet* p, TupleList& list, bool may_frag) {
    if (list.tuples.empty())
        return true;
    bool serializable = !may_frag;
    std::size_t total = 0;
    for (const j_acl_tuple* t : list.tuples) {
        serializable = serializable && t->acl_len <= MAX_SERIALIZED_TUPLE;
        total += ACL_HEADER_LEN + t->acl_len;
    }
    if (serializable) {
        std::vector<uint8_t> payload;
        try {
            payload.reserve(total);
        } catch (const std::bad_alloc&) {
            return false;
        }
        for (const j_acl_tuple* t : list.tuples) {
            payload.push_back(t->acl_type[0]);
            payload.push_back(t->acl_type[1]);
            payload.push_back(static_cast<uint8_t>(t->acl_len));
            payload.insert(payload.end(), t->acl_data, t->acl_data + t->acl_len);
        }
        return j_pkt_set_payload(p, payload.data(), payload.size()) >= 0;
    }
    for (j_acl_tuple*& t : list.tuples) {
        if (j_acl_add_tuple(p, t, 1) != 0)
            return false;
        t = nullptr; // owned by the packet now
    }
    return true;
}

// Reads tuples stored as one byte string, per tuple two type bytes, a
// four-byte length (high byte first) and the data, as the PostgreSQL
// back-end's cursor delivers them. The string comes from the database, which
// may have been edited by hand: false when it does not hold whole records or
// memory runs out; what was read stays in out.
inline bool parse_tuple_records(const uint8_t* data, std::size_t len, TupleList& out) {
    constexpr std::size_t HEADER = 6;
    std::size_t at = 0;
    while (at < len) {
        if (len - at < HEADER)
            return false;
        const uint8_t* type = data + at;
        const uint8_t* n_bytes = data + at + 2;
        std::size_t n = (std::size_t{n_bytes[0]} << 24) | (std::size_t{n_bytes[1]} << 16) |
                        (std::size_t{n_bytes[2]} << 8) | n_bytes[3];
        at += HEADER;
        if (n > len - at)
            return false;
        j_acl_tuple* tuple = j_acl_new(type, data + at, n);
        if (!tuple)
            return false;
        try {
            out.tuples.push_back(tuple);
        } catch (const std::bad_alloc&) {
            std::free(tuple);
            return false;
        }
        at += n;
    }
    return true;
}

} // namespace jorvanel_tuples
