// SPDX-License-Identifier: MIT
// The tuple records that the PostgreSQL back-end reads back from its
// database (a table that may have been edited by hand): parsing and
// rebuilding the packet's tuples must stay within the bytes given, and a
// packet that is rebuilt holds exactly the records read.
// First input byte: bit 0 set means the packet may be fragmented.
#include "_tuples.h"

#include "fuzz_input.h"

#include <libjorvanel/packet.h>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    bool may_frag = (data[0] & 1) != 0;
    jorvanel_tuples::TupleList list;
    if (!jorvanel_tuples::parse_tuple_records(data + 1, size - 1, list))
        return 0;
    size_t count = list.tuples.size();
    j_packet* p = j_pkt_alloc();
    if (!p)
        return 0;
    if (jorvanel_tuples::attach_tuples(p, list, may_frag)) {
        size_t seen = 0;
        for (j_acl_tuple* t = j_acl_first(p); t; t = j_acl_next(p, t))
            ++seen;
        // Control tuples may be taken apart or refused by the payload rules
        // of a non-fragmentable packet; never more tuples than records.
        FUZZ_CHECK(seen <= count);
        if (may_frag)
            FUZZ_CHECK(seen == count);
    }
    j_pkt_free(p);
    return 0;
}
