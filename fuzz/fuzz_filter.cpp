// Filter keyword and wildcard texts, then application of the chain to a
// packet made from the rest of the input.
#include <libjorvanel/filter.h>
#include <libjorvanel/packet.h>

#include <cstdio>

#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    jorvanel_fuzz::Input in(data, size);
    const int chain = j_filter_create("fuzz");
    if (chain < 0)
        return 0;
    for (int i = 0; i < 3; ++i) {
        const std::string keywords = in.text();
        const std::string arg = in.text();
        j_filter_add_str(chain, keywords.c_str(), arg.c_str());
    }
    const std::string wildcard = in.text();
    const int field = (in.byte() % 2) ? FILTER_ID : FILTER_LOC;
    j_filter_add(chain, field | FILTER_WILDCARD | FILTER_CONCAT_OR, wildcard.c_str());

    j_packet* pkt = j_pkt_alloc();
    if (pkt != nullptr) {
        const auto rest = in.rest();
        j_pkt_set_payload(pkt, rest.data(), rest.size());
        j_filter_apply(chain, pkt);
        j_pkt_free(pkt);
    }
    j_filter_destroy(chain);
    return 0;
}
