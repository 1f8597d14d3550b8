// SPDX-License-Identifier: MIT
/*
 * Packets and their ACL tuples.
 *
 * A packet carries a protocol version, a 44-byte location, an 8-byte source
 * node ID, a sequence number and an ordered list of typed tuples. Packets and
 * tuples are heap records; a packet owns the tuples attached to it and
 * j_pkt_free releases both.
 */
#ifndef LIBJORVANEL_PACKET_H
#define LIBJORVANEL_PACKET_H

#include <stddef.h>
#include <stdint.h>
#include <sys/queue.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <libjorvanel/export.h>

JORVANEL_BEGIN_DECLS

/* Bits of j_flags. */
#define PKT_HAS_VERSION 0x0001
#define PKT_HAS_LOCATION 0x0002
#define PKT_HAS_SRCID 0x0004
#define PKT_HAS_SEQ 0x0008
#define PKT_CRC_OK 0x0010
#define PKT_PARSED 0x0020
#define PKT_CRC_ERROR 0x0040
#define PKT_WANTS_ACK 0x0100
#define PKT_ACKED 0x0200
#define PKT_HAS_PAYLOAD 0x1000
#define PKT_MAY_FRAG 0x2000

#define PKT_VERSION 2
#define PKT_LOCATION_LEN 44
#define PKT_ID_LEN 8
#define PKT_HEADER_LEN 54
#define PKT_CRC_LEN 2
/* Payload limit of a packet sent whole, tuple headers included. */
#define PKT_MAX_PAYLOAD 64
/* Largest frame the send path builds: header, 64 payload bytes, CRC. */
#define PKT_MAX_FRAME (PKT_HEADER_LEN + PKT_MAX_PAYLOAD + PKT_CRC_LEN)
#define ACL_HEADER_LEN 3

/* One tuple: header and data in a single allocation. */
typedef struct j_acl_tuple {
    TAILQ_ENTRY(j_acl_tuple) entries;
    uint8_t acl_type[2];
    size_t acl_len;
    uint8_t acl_data[];
} j_acl_tuple;

TAILQ_HEAD(j_acl_list, j_acl_tuple);

typedef struct j_packet {
    int32_t j_flags;
    uint8_t j_dest_id[PKT_ID_LEN];
    uint8_t j_ack_seq;
    struct sockaddr j_bgd_peer;
    socklen_t j_bgd_len;
    uint8_t j_version;
    uint8_t j_location[PKT_LOCATION_LEN];
    uint8_t j_src_id[PKT_ID_LEN];
    uint8_t j_seq;
    size_t j_payload_size;
    size_t j_acl_count;
    struct j_acl_list j_acl_list;
    TAILQ_ENTRY(j_packet) entries;
} j_packet;

TAILQ_HEAD(j_packetlist, j_packet);
typedef struct j_packetlist j_packetlist;

/* Packet lifecycle and header fields. */
JORVANEL_API j_packet* j_pkt_alloc(void);
JORVANEL_API int j_pkt_free(j_packet* pkt);
JORVANEL_API uint8_t* j_pkt_get_location(j_packet* pkt);
JORVANEL_API uint8_t* j_pkt_get_srcid(j_packet* pkt);
JORVANEL_API uint8_t j_pkt_get_seq(const j_packet* pkt);
JORVANEL_API int j_pkt_get_ack(const j_packet* pkt);
JORVANEL_API size_t j_pkt_get_payload_length(const j_packet* pkt);
JORVANEL_API int j_pkt_set_location(j_packet* pkt, const uint8_t* loc);
JORVANEL_API int j_pkt_set_srcid(j_packet* pkt, const uint8_t* id);
JORVANEL_API int j_pkt_set_seq(j_packet* pkt, uint8_t seq);
JORVANEL_API int j_pkt_set_location_str(j_packet* pkt, const char* loc_str);
JORVANEL_API int j_pkt_set_srcid_str(j_packet* pkt, const char* id_str);
JORVANEL_API char* j_pkt_get_location_str(const j_packet* pkt, char* buf, size_t len);
JORVANEL_API char* j_pkt_get_srcid_str(const j_packet* pkt, char* buf, size_t len);

/* Tuples. j_acl_new with a null data gives len zero bytes. */
JORVANEL_API j_acl_tuple* j_acl_new(const uint8_t* type, const uint8_t* data, size_t len);
JORVANEL_API j_acl_tuple* j_acl_new_str(const char* type_str, const uint8_t* data, size_t len);
JORVANEL_API int j_acl_add_tuple(j_packet* pkt, j_acl_tuple* acl, int may_frag);
JORVANEL_API int j_acl_add(j_packet* pkt, const uint8_t* type, const uint8_t* data, size_t len,
                           int may_frag);
JORVANEL_API int j_acl_add_str(j_packet* pkt, const char* type_str, const uint8_t* data, size_t len,
                               int may_frag);
JORVANEL_API j_acl_tuple* j_acl_first(const j_packet* pkt);
JORVANEL_API j_acl_tuple* j_acl_next(const j_packet* pkt, const j_acl_tuple* needle);
JORVANEL_API int j_acl_findfirst(const j_packet* pkt, const uint8_t* type, j_acl_tuple** ret);
JORVANEL_API int j_acl_findfirst_str(const j_packet* pkt, const char* type_str, j_acl_tuple** ret);
JORVANEL_API int j_acl_findnext(const j_packet* pkt, const j_acl_tuple* needle, j_acl_tuple** ret);
JORVANEL_API ssize_t j_acl_get_data(j_acl_tuple* acl, uint8_t** data);
JORVANEL_API ssize_t j_acl_get_len(const j_acl_tuple* acl);
JORVANEL_API uint8_t* j_acl_get_type(j_acl_tuple* acl);
JORVANEL_API char* j_acl_get_type_str(const j_acl_tuple* acl, char* buf);
JORVANEL_API j_acl_tuple* j_acl_dup(const j_acl_tuple* acl);

/* Wire form.
 *
 * j_pkt_get_payload writes the tuple list into buf (room *buf_len) and sets
 * *buf_len to its length. Too little room (a null buf counts as none): EAGAIN
 * with the needed length in *buf_len. A tuple of more than 255 data bytes
 * (only in a PKT_MAY_FRAG packet) gets the low byte of its length, as it
 * always has; such a packet is never framed for sending.
 *
 * j_pkt_set_payload appends the tuples serialized in data and adds len to
 * j_payload_size, so that the size stays that of the whole list also for a
 * packet that already held tuples. Returns j_acl_count. On malformed bytes
 * (EINVAL) the tuples made before the fault stay attached, j_payload_size and
 * PKT_HAS_PAYLOAD stay as they were; such a packet is only fit for j_pkt_free.
 *
 * While tuples are rebuilt (j_pkt_set_payload, j_pkt_parse, j_pkt_dup) a "CAD"
 * tuple of exactly 8 data bytes sets j_dest_id, and a "CAC" tuple of at least
 * 2 data bytes sets j_ack_seq to its second byte and PKT_WANTS_ACK when its
 * first byte is not 1. A "CAC" of fewer than 2 data bytes carries no sequence
 * number: it leaves j_ack_seq and PKT_WANTS_ACK alone, so it is never
 * answered. No byte beyond a tuple's data is read.
 *
 * j_pkt_dup copies header, flags (plus PKT_HAS_PAYLOAD), j_ack_seq and every
 * tuple whatever its length; a failed allocation gives null with ENOMEM and
 * nothing allocated. */
JORVANEL_API uint8_t* j_pkt_get_payload(const j_packet* pkt, uint8_t* buf, size_t* buf_len);
JORVANEL_API int j_pkt_set_payload(j_packet* pkt, const uint8_t* data, size_t len);
JORVANEL_API int j_pkt_parse(j_packet* pkt, const uint8_t* data, size_t len);
JORVANEL_API j_packet* j_pkt_dup(const j_packet* org);

/* Prints the packet to standard output. */
JORVANEL_API void j_describe_pkt(const j_packet* pkt);

JORVANEL_END_DECLS

#endif
