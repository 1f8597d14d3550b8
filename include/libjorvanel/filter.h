/*
 * Filter chains: conditions on a packet's source node ID, location or tuple
 * types, kept in disjunctive normal form (alternatives joined by OR, each a
 * run of conditions joined by AND). A chain is named by an integer key.
 */
#ifndef LIBJORVANEL_FILTER_H
#define LIBJORVANEL_FILTER_H

#include <stddef.h>
#include <stdint.h>
#include <sys/queue.h>

#include <libjorvanel/export.h>
#include <libjorvanel/packet.h>

JORVANEL_BEGIN_DECLS

/* Field types (low byte of j_filter.type). */
#define FILTER_LOC 0x1
#define FILTER_ID 0x2
#define FILTER_ACL 0x4
#define FILTER_POS 0x8
#define FILTER_FCHAIN 0x10
/* Flags. */
#define FILTER_CONCAT_AND 0x100
#define FILTER_CONCAT_OR 0x200
#define FILTER_WILDCARD 0x400
#define FILTER_NOT 0x800000

/* Wildcard values, one per field byte. */
#define FILTER_WC_BYTE 0x1000 /* + v: the byte must equal v */
#define FILTER_WC_ANY 0x1100  /* "?": any byte */
#define FILTER_WC_REST 0x1200 /* "*": the rest of the field matches */

typedef struct j_filter {
    int32_t type;
    uint32_t data_len;
    TAILQ_ENTRY(j_filter) link;
    uint16_t* data;
} j_filter;

typedef struct j_fchain {
    int32_t key;
    const char* name;
    TAILQ_HEAD(, j_filter) head;
    TAILQ_ENTRY(j_fchain) link;
} j_fchain;

typedef struct j_filterlist {
    TAILQ_HEAD(, j_fchain) head;
} j_filterlist;

JORVANEL_API int j_filter_create(const char* name);
JORVANEL_API int j_filter_destroy(int filter);
JORVANEL_API void* j_filter_arg(int filter);
JORVANEL_API int j_filter_add(int filter, int type, const void* arg);
JORVANEL_API int j_filter_apply(int filter, const j_packet* pkt);
JORVANEL_API int j_filter_add_str(int filter, const char* char_type, const char* char_arg);
JORVANEL_API void j_describe_filter(int filter);

JORVANEL_END_DECLS

#endif
