// SPDX-License-Identifier: MIT
/*
 * packet_demo: builds a packet from a few tuples, prints it, turns it into
 * the frame that would go on the wire, prints that in hex, and parses the
 * frame back into a second packet. Opens no socket.
 */
#include <libjorvanel/libjorvanel.h>

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* A tuple whose data is given as dotted decimal text ("21.5"). */
static int add_dotted(j_packet* pkt, const char* type, const char* dotted) {
    uint8_t data[PKT_MAX_PAYLOAD];
    int n = j_util_decode_dot(data, dotted, (int)sizeof data);
    if (n < 0 || n > (int)sizeof data) {
        j_util_perror("decode_dot: ");
        printf("\n");
        return -1;
    }
    if (j_acl_add_str(pkt, type, data, (size_t)n, 0) != 0) {
        j_util_perror("j_acl_add_str: ");
        printf("\n");
        return -1;
    }
    return 0;
}

/* The frame as the send path makes it: header, payload, CRC-16. */
static uint8_t* build_frame(const j_packet* pkt, size_t* frame_len) {
    size_t payload = j_pkt_get_payload_length(pkt);
    size_t len = PKT_HEADER_LEN + payload + PKT_CRC_LEN;
    uint8_t* frame = calloc(1, len);
    if (frame == NULL)
        return NULL;
    frame[0] = pkt->j_version;
    memcpy(frame + 1, pkt->j_location, PKT_LOCATION_LEN);
    memcpy(frame + 1 + PKT_LOCATION_LEN, pkt->j_src_id, PKT_ID_LEN);
    frame[1 + PKT_LOCATION_LEN + PKT_ID_LEN] = pkt->j_seq;
    if (j_pkt_get_payload(pkt, frame + PKT_HEADER_LEN, &payload) == NULL ||
        j_util_crc16_append(frame, len) != 1) {
        free(frame);
        return NULL;
    }
    *frame_len = len;
    return frame;
}

static void print_hex(const uint8_t* bytes, size_t len) {
    size_t i;
    for (i = 0; i < len; i++)
        printf("%02x%s", bytes[i], (i % 16 == 15 || i + 1 == len) ? "\n" : " ");
}

int main(void) {
    /* gps root with two packed-decimal coordinates (048.8566, 002.3522),
     * four blank node names, x 10, y 100, z 0 (stored as the scaled codes
     * 40 and 41), deviation 3. */
    const char* location = "204.156.0.2.4.136.86.96.0.0.0.35.82.32.0.0.76.236.76.236.76."
                           "236.76.236.76.236.76.236.76.236.76.236.76.236.76.236.76.236."
                           "76.236.40.41.0.3";
    j_packet* pkt = j_pkt_alloc();
    j_packet* back = NULL;
    uint8_t* frame = NULL;
    size_t frame_len = 0;
    int status = EXIT_FAILURE;

    if (pkt == NULL) {
        j_util_perror("j_pkt_alloc: ");
        printf("\n");
        return EXIT_FAILURE;
    }
    if (add_dotted(pkt, "tmp", "21.5") != 0 || add_dotted(pkt, "gps", "48.8.35.11.34") != 0 ||
        add_dotted(pkt, "hum", "63") != 0)
        goto out;
    if (j_pkt_set_srcid_str(pkt, "10.20.30.40") != 0 ||
        j_pkt_set_location_str(pkt, location) != 1 || j_pkt_set_seq(pkt, 42) != 0) {
        j_util_perror("header: ");
        printf("\n");
        goto out;
    }

    printf("Packet built from tuples:\n");
    j_describe_pkt(pkt);

    frame = build_frame(pkt, &frame_len);
    if (frame == NULL) {
        j_util_perror("frame: ");
        printf("\n");
        goto out;
    }
    printf("Frame, %zu bytes:\n", frame_len);
    print_hex(frame, frame_len);

    back = j_pkt_alloc();
    if (back == NULL || j_pkt_parse(back, frame, frame_len) != 0) {
        j_util_perror("j_pkt_parse: ");
        printf("\n");
        goto out;
    }
    printf("\nPacket parsed from the frame (CRC %s):\n",
           (back->j_flags & PKT_CRC_OK) ? "ok" : "bad");
    j_describe_pkt(back);
    status = EXIT_SUCCESS;

out:
    free(frame);
    if (back != NULL)
        j_pkt_free(back);
    j_pkt_free(pkt);
    return status;
}
