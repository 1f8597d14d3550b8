// SPDX-License-Identifier: MIT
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
/* FILTER_POS: the type code of the tuple at a given position. Its plain
 * argument is 3 bytes: byte 0 is the 0-based tuple position, bytes 1 and 2
 * the packed type code (high byte first, as j_util_str2acl gives it). It
 * matches when the packet has a tuple at that position and that tuple has
 * that type; a packet with fewer tuples does not match. As a wildcard
 * element (dotted text, 3 values) "?" in the position accepts any position
 * and "*" in the position accepts any packet with at least one tuple. */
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

/* The elements of a chain, in evaluation order. */
TAILQ_HEAD(j_filter_list, j_filter);

typedef struct j_fchain {
    int32_t key;
    const char* name;
    struct j_filter_list head;
    TAILQ_ENTRY(j_fchain) link;
} j_fchain;

TAILQ_HEAD(j_fchain_list, j_fchain);

typedef struct j_filterlist {
    struct j_fchain_list head;
} j_filterlist;

/* A new empty chain (it matches every packet); returns its key (1, 2, 3 ...,
 * never reused), or -1 with ENOMEM. name is kept by reference; null gives
 * "NONE". */
JORVANEL_API int j_filter_create(const char* name);
/* 0, or -1 with ENOENT when no chain has the key. */
JORVANEL_API int j_filter_destroy(int filter);
/* The chain record, to pass to j_filter_add with FILTER_FCHAIN; null (errno
 * ENOENT) when no chain has the key. */
JORVANEL_API void* j_filter_arg(int filter);
/**
 * Appends an element: plain bytes (44 LOC, 8 ID, 2 ACL, 3 POS), dotted text
 * with FILTER_WILDCARD, or with FILTER_FCHAIN a chain from j_filter_arg,
 * which is consumed (AND distributes over the alternatives, OR appends them).
 *
 * Beware of merging an empty chain: an empty chain matches every packet,
 * but having no alternatives it adds none. An OR merge with an empty chain
 * therefore leaves the target as it was; it does not make it match every
 * packet.
 *
 * @param filter key of the chain to extend.
 * @param type FILTER_ID, FILTER_LOC, FILTER_ACL, FILTER_POS or FILTER_FCHAIN,
 *        with FILTER_NOT, FILTER_WILDCARD and FILTER_CONCAT_OR as wanted.
 * @param arg the bytes or dotted text (copied), or the chain record
 *        (taken over and destroyed).
 * @return filter, or -1 with ENOENT (no such chain), EINVAL (bad type or
 *         argument) or ENOMEM; a failed call leaves every chain as it was.
 */
JORVANEL_API int j_filter_add(int filter, int type, const void* arg);
/* 1 when the packet matches, 0 when not; -1 with EINVAL (null packet, key 0)
 * or ENOENT. */
JORVANEL_API int j_filter_apply(int filter, const j_packet* pkt);
/* j_filter_add from text: keywords "ID"/"LOC"/"ACL", then "AND"/"OR", then
 * optionally "NOT" and "WILDCARD", each followed by one separator character,
 * all capitals or all small letters. */
JORVANEL_API int j_filter_add_str(int filter, const char* char_type, const char* char_arg);
/* Prints the chain to standard output ("NO SUCH FILTER" for an unknown key). */
JORVANEL_API void j_describe_filter(int filter);

JORVANEL_END_DECLS

#endif
