// SPDX-License-Identifier: MIT
// The typical packet every benchmark measures: three readings tuples, 40
// payload bytes.
#pragma once

#include <libjorvanel/packet.h>

inline j_packet* typical_packet() {
    j_packet* p = j_pkt_alloc();
    const uint8_t temp[4] = {0, 21, 5, 1};
    const uint8_t hum[2] = {55, 3};
    const uint8_t gps[26] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
    j_acl_add_str(p, "tmp", temp, sizeof temp, 0);
    j_acl_add_str(p, "hum", hum, sizeof hum, 0);
    j_acl_add_str(p, "gps", gps, sizeof gps, 0);
    return p;
}
