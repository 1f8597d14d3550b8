// SPDX-License-Identifier: MIT
// Dotted decimal texts, type texts, node ID and location texts.
#include <libjorvanel/packet.h>
#include <libjorvanel/util.h>

#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    jorvanel_fuzz::Input in(data, size);
    const std::string dotted = in.text();
    uint8_t bytes[44];
    // The same text is decoded twice, first with a limit of 8 and then with 44, the full size of
    // bytes.
    j_util_decode_dot(bytes, dotted.c_str(), 8);
    j_util_decode_dot(bytes, dotted.c_str(), 44);

    const std::string type = in.text();
    uint8_t packed[2];
    char text[4];
    j_util_str2acl(type.c_str(), packed);
    j_util_acl2str(packed, text);

    j_packet* pkt = j_pkt_alloc();
    if (pkt == nullptr)
        return 0;
    j_pkt_set_srcid_str(pkt, dotted.c_str());
    j_pkt_set_location_str(pkt, in.text().c_str());
    char small[7];
    // The room is an input byte modulo 7, so 0 to 6, never more than small holds; a room of zero
    // is tried too.
    j_pkt_get_srcid_str(pkt, small, in.byte() % sizeof small);
    j_pkt_get_location_str(pkt, small, in.byte() % sizeof small);
    // The length is the rest's size modulo 80, so at most 79 bytes, never past the rest.
    j_acl_add_str(pkt, type.c_str(), in.rest().data(), in.rest().size() % 80, 0);
    j_pkt_free(pkt);

    char names[4][11];
    uint8_t root[16] = {};
    int x, y, z;
    uint8_t dev;
    uint8_t loc[44];
    const std::string name = in.text();
    // Input byte 0 gives -900 here and byte 255 gives 75600; the next argument runs from 0 to
    // 1785.
    j_util_location2raw(root, name.c_str(), name.c_str(), "", name.c_str(), in.byte() * 300 - 900,
                        in.byte() * 7, 0, 1, loc);
    j_util_raw2location(root, names[0], names[1], names[2], names[3], &x, &y, &z, &dev, loc);
    char wkt[255];
    j_util_location2WKT(loc, wkt, sizeof wkt);
    return 0;
}
