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

} // namespace jorvanel_tuples
