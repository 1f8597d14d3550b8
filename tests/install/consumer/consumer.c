// SPDX-License-Identifier: MIT
/* A program built against an installed libjorvanel: checks that the headers
 * and the library are of one version, builds a packet, turns it into its
 * wire form and parses it back. Opens no socket. */
#include <libjorvanel/libjorvanel.h>

#include <stdio.h>
#include <string.h>

int main(void) {
    j_packet* pkt = j_pkt_alloc();
    const uint8_t reading[2] = {21, 5};
    uint8_t frame[PKT_MAX_FRAME];
    size_t payload_len = sizeof frame - PKT_HEADER_LEN;
    j_packet* back;
    if (strcmp(j_util_version(), JORVANEL_VERSION_STRING) != 0)
        return 4;
    if (pkt == NULL || j_pkt_set_srcid_str(pkt, "1.2.3.4.5.6.7.8") != 0 ||
        j_acl_add_str(pkt, "tmp", reading, sizeof reading, 0) != 0)
        return 1;
    memset(frame, 0, sizeof frame);
    frame[0] = PKT_VERSION;
    memcpy(frame + 45, pkt->j_src_id, PKT_ID_LEN);
    if (j_pkt_get_payload(pkt, frame + PKT_HEADER_LEN, &payload_len) == NULL)
        return 2;
    j_util_crc16_append(frame, PKT_HEADER_LEN + payload_len + PKT_CRC_LEN);
    back = j_pkt_alloc();
    if (j_pkt_parse(back, frame, PKT_HEADER_LEN + payload_len + PKT_CRC_LEN) != 0)
        return 3;
    printf("consumer: %s %s\n", j_pkt_get_srcid_str(back, NULL, 0),
           j_util_strerr(ERR_TUPLE_NOT_FOUND));
    j_pkt_free(back);
    j_pkt_free(pkt);
    return 0;
}
