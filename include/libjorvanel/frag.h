/*
 * Fragmented transfers: data larger than one packet travel in parts of at
 * most 45 bytes, each acknowledged before the next is sent. A transfer is
 * named by the partner's 8-byte node ID; the receive path drives it.
 */
#ifndef LIBJORVANEL_FRAG_H
#define LIBJORVANEL_FRAG_H

#include <stddef.h>
#include <stdint.h>
#include <sys/queue.h>
#include <sys/types.h>

#include <libjorvanel/export.h>
#include <libjorvanel/packet.h>

JORVANEL_BEGIN_DECLS

#define FRAG_PART_SIZE 45

/* State and role bits of j_frag.state. */
#define FRAG_STATEFLAG 0x3
#define FRAG_ACTIVE 0
#define FRAG_FINISHED 1
#define FRAG_ABORTED 2
#define FRAG_ROLEFLAG 0x4
#define FRAG_SENDER 0
#define FRAG_RECEIVER 0x4

/* The chunk stack that collects received parts (chunks are internal). */
struct _chunk;
TAILQ_HEAD(_obstack, _chunk);

typedef struct j_frag {
    uint8_t partner_address[8];
    uint16_t state;
    uint32_t length;
    uint32_t current_position;
    uint8_t last_send_bytes;
    int32_t sendticket;
    int32_t fd_out;
    int32_t retries;
    uint32_t last_packet;
    uint8_t sequence;
    uint8_t acl_type[2];
    uint8_t* frag_data;
    struct _obstack frag_obstack;
    TAILQ_ENTRY(j_frag) entries;
} j_frag;

TAILQ_HEAD(j_fraglist, j_frag);
typedef struct j_fraglist j_fraglist;

JORVANEL_API j_frag* j_frag_get_frag(const uint8_t* partner_add);
JORVANEL_API int j_frag_init_send(int fd_out, const uint8_t* partner_add, const uint8_t* data,
                                  uint32_t len, const uint8_t* acl_type, int sendticket);
JORVANEL_API int j_frag_init_recv(int fd_out, j_packet* first_data);
JORVANEL_API int j_frag_append(const uint8_t* partner_add, j_packet* pkt);
JORVANEL_API int j_frag_next_part(const uint8_t* partner_add);
JORVANEL_API int j_frag_acked(const uint8_t* partner_add);
JORVANEL_API int j_frag_abort(const uint8_t* partner_add);
JORVANEL_API int j_frag_delete(const uint8_t* partner_add);
JORVANEL_API int j_frag_get_status(const uint8_t* partner_add, uint16_t type);
JORVANEL_API ssize_t j_frag_get_data_length(const uint8_t* partner_add);
JORVANEL_API ssize_t j_frag_get_data(const uint8_t* partner_add, uint8_t** data);
JORVANEL_API ssize_t j_frag_get_data_file(const uint8_t* partner_add, const char* filename);
JORVANEL_API void j_describe_frag(const uint8_t* partner_add);

JORVANEL_END_DECLS

#endif
