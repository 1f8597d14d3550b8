// SPDX-License-Identifier: MIT
// Filter keyword and wildcard texts, plain elements of any type bits, a chain
// merged into another, then application of the chain to a packet whose
// source ID, location and tuples come from the rest of the input.
#include <libjorvanel/filter.h>
#include <libjorvanel/packet.h>

#include <array>
#include <cstring>

#include "fuzz_input.h"

namespace {

// Room for the longest plain argument (a location).
constexpr size_t PLAIN_ARG_MAX = PKT_LOCATION_LEN;

// A plain element: type bits from the input, its argument from the next bytes
// (zero-filled when the input runs out, so the library may read the full
// length of any field).
void add_plain(int chain, jorvanel_fuzz::Input& in) {
    int type = in.byte();
    type |= (in.byte() & 0x0F) << 8;
    if (in.byte() & 1)
        type |= FILTER_NOT;
    // A chain argument must come from j_filter_arg and a wildcard argument
    // is a terminated text: both are added on their own paths.
    type &= ~(FILTER_FCHAIN | FILTER_WILDCARD);
    std::array<uint8_t, PLAIN_ARG_MAX> arg{};
    for (auto& b : arg)
        b = in.byte();
    j_filter_add(chain, type, arg.data());
}

void add_texts(int chain, jorvanel_fuzz::Input& in, int count) {
    for (int i = 0; i < count; ++i) {
        const std::string keywords = in.text();
        const std::string arg = in.text();
        j_filter_add_str(chain, keywords.c_str(), arg.c_str());
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    jorvanel_fuzz::Input in(data, size);
    const int chain = j_filter_create("fuzz");
    if (chain < 0)
        return 0;
    add_texts(chain, in, 3);
    const std::string wildcard = in.text();
    const int field = (in.byte() % 2) ? FILTER_ID : FILTER_LOC;
    j_filter_add(chain, field | FILTER_WILDCARD | FILTER_CONCAT_OR, wildcard.c_str());
    const std::string pos_wildcard = in.text();
    j_filter_add(chain, FILTER_POS | FILTER_WILDCARD | FILTER_CONCAT_AND, pos_wildcard.c_str());
    add_plain(chain, in);

    // A second chain, merged into the first with AND or OR; it is consumed.
    const int other = j_filter_create(nullptr);
    if (other >= 0) {
        add_texts(other, in, 2);
        add_plain(other, in);
        const int how = (in.byte() & 1) ? FILTER_CONCAT_AND : FILTER_CONCAT_OR;
        if (j_filter_add(chain, FILTER_FCHAIN | how, j_filter_arg(other)) < 0)
            j_filter_destroy(other);
    }
    j_describe_filter(chain);

    j_packet* pkt = j_pkt_alloc();
    if (pkt != nullptr) {
        uint8_t id[PKT_ID_LEN];
        uint8_t loc[PKT_LOCATION_LEN];
        for (auto& b : id)
            b = in.byte();
        for (auto& b : loc)
            b = in.byte();
        j_pkt_set_srcid(pkt, id);
        j_pkt_set_location(pkt, loc);
        const auto rest = in.rest();
        j_pkt_set_payload(pkt, rest.data(), rest.size());
        const int r = j_filter_apply(chain, pkt);
        FUZZ_CHECK(r == 0 || r == 1);
        j_pkt_free(pkt);
    }
    j_filter_destroy(chain);
    return 0;
}
