// SPDX-License-Identifier: MIT
/**
 * @file filter.h
 * @brief Filter chains: conditions on a packet's source node ID, location
 * or tuple types.
 *
 * A chain is kept in disjunctive normal form: alternatives joined by OR,
 * each a run of conditions (elements) joined by AND, evaluated in the order
 * they were added. A chain is named by an integer key; chains live in a
 * process-wide list (see @ref threads). An empty chain matches every packet.
 */
#ifndef LIBJORVANEL_FILTER_H
#define LIBJORVANEL_FILTER_H

#include <stddef.h>
#include <stdint.h>
#include <sys/queue.h>

#include <libjorvanel/export.h>
#include <libjorvanel/packet.h>

JORVANEL_BEGIN_DECLS

/** @name Field types (low byte of j_filter::type)
 * @{ */
/** The packet's location; plain argument: 44 bytes. */
#define FILTER_LOC 0x1
/** The packet's source node ID; plain argument: 8 bytes. */
#define FILTER_ID 0x2
/** The packet holds a tuple of a type; plain argument: the 2-byte packed
 * type code. */
#define FILTER_ACL 0x4
/**
 * The type code of the tuple at a given position. Its plain argument is 3
 * bytes: byte 0 is the 0-based tuple position, bytes 1 and 2 the packed
 * type code (high byte first, as j_util_str2acl gives it). It matches when
 * the packet has a tuple at that position and that tuple has that type; a
 * packet with fewer tuples does not match. As a wildcard element (dotted
 * text, 3 values) "?" in the position accepts any position and "*" in the
 * position accepts any packet with at least one tuple.
 */
#define FILTER_POS 0x8
/** Another chain, merged in; argument: its record from j_filter_arg(). */
#define FILTER_FCHAIN 0x10
/** @} */

/** @name Flags added to a field type
 * @{ */
/** The element joins the current alternative (the default). */
#define FILTER_CONCAT_AND 0x100
/** The element starts a new alternative; not for the first element. */
#define FILTER_CONCAT_OR 0x200
/**
 * The argument is dotted text, one value per field byte: a number from 0
 * to 255 must equal the byte, "?" accepts any byte and "*" accepts the rest
 * of the field. Values beyond the field's length are not read; a text
 * without "?" and "*" compares only the bytes it gives (a prefix).
 */
#define FILTER_WILDCARD 0x400
/** The element matches when its condition does not. */
#define FILTER_NOT 0x800000
/** @} */

/** @name Values of a wildcard element's j_filter::data, one per field byte
 * @{ */
/** Plus a byte value v: the byte must equal v. */
#define FILTER_WC_BYTE 0x1000
/** "?": any byte. */
#define FILTER_WC_ANY 0x1100
/** "*": the rest of the field matches. */
#define FILTER_WC_REST 0x1200
/** @} */

/** One element of a chain; the library's record. */
typedef struct j_filter {
    /** Field type and flags (FILTER_*). */
    int32_t type;
    /** Number of units in @ref data (bytes of a plain element, values of a
     * wildcard one). */
    uint32_t data_len;
    /** Link in the chain's list of elements. */
    TAILQ_ENTRY(j_filter) link;
    /** The argument: bytes (plain) or FILTER_WC_* values (wildcard). */
    uint16_t* data;
} j_filter;

/** The elements of a chain, in evaluation order. */
TAILQ_HEAD(j_filter_list, j_filter);

/** A chain; the library's record. */
typedef struct j_fchain {
    /** The key that names it. */
    int32_t key;
    /** The name given to j_filter_create(), kept by reference. */
    const char* name;
    /** Its elements. */
    struct j_filter_list head;
    /** Link in the process-wide list of chains. */
    TAILQ_ENTRY(j_fchain) link;
} j_fchain;

/** The list type of the process-wide chains. */
TAILQ_HEAD(j_fchain_list, j_fchain);

/** The process-wide list of chains. */
typedef struct j_filterlist {
    /** The chains. */
    struct j_fchain_list head;
} j_filterlist;

/**
 * Creates an empty chain (it matches every packet).
 *
 * @param name a name for j_describe_filter(), kept by reference: the text
 *        must outlive the chain. Null gives "NONE".
 * @return the chain's key: 1, 2, 3 ..., never reused; -1 with errno ENOMEM
 *         when memory runs out or every key has been used.
 */
JORVANEL_API int j_filter_create(const char* name);

/**
 * Destroys a chain with all its elements.
 *
 * @param filter the chain's key.
 * @return 0; -1 with errno ENOENT when no chain has the key.
 */
JORVANEL_API int j_filter_destroy(int filter);

/**
 * The chain record, to pass to j_filter_add() with #FILTER_FCHAIN.
 *
 * @param filter the chain's key.
 * @return the record, owned by the library; null with errno ENOENT when no
 *         chain has the key.
 */
JORVANEL_API void* j_filter_arg(int filter);

/**
 * Appends an element: plain bytes (44 LOC, 8 ID, 2 ACL, 3 POS), dotted text
 * with FILTER_WILDCARD, or with FILTER_FCHAIN a chain from j_filter_arg,
 * which is consumed (AND distributes over the alternatives, OR appends them).
 *
 * Beware of merging an empty chain: an empty chain matches every packet,
 * but having no alternatives it adds none. An OR merge with an empty chain
 * therefore leaves the target as it was; it does not make it match every
 * packet. Merging a chain into itself changes nothing.
 *
 * @param filter key of the chain to extend.
 * @param type FILTER_ID, FILTER_LOC, FILTER_ACL, FILTER_POS or FILTER_FCHAIN,
 *        with FILTER_NOT, FILTER_WILDCARD and FILTER_CONCAT_OR as wanted.
 * @param arg the bytes or dotted text (copied), or the chain record
 *        (taken over and destroyed).
 * @return filter, or -1 with errno:
 *         - ENOENT: no chain has the key @p filter;
 *         - EINVAL: @p arg null, an unknown field type, both
 *           concatenation flags, #FILTER_CONCAT_OR for the first element of
 *           a chain, a malformed wildcard text, or a chain record that is
 *           not (or no longer) registered;
 *         - ENOMEM: memory ran out.
 *
 *         A failed call leaves every chain as it was.
 */
JORVANEL_API int j_filter_add(int filter, int type, const void* arg);

/**
 * Evaluates a chain on a packet.
 *
 * @param filter the chain's key.
 * @param pkt the packet. Caller-owned.
 * @return 1 when the packet matches, 0 when not; -1 with errno EINVAL
 *         (@p pkt null, @p filter 0) or ENOENT (no chain has the key).
 */
JORVANEL_API int j_filter_apply(int filter, const j_packet* pkt);

/**
 * j_filter_add() from text.
 *
 * @param filter key of the chain to extend.
 * @param char_type keywords, each followed by one separator character (of
 *        any kind), all capitals or all small letters: the field "ID",
 *        "LOC" or "ACL", then "AND" or "OR", then optionally "NOT" and then
 *        optionally "WILDCARD" ("ID AND NOT WILDCARD").
 * @param char_arg for ID and LOC exactly 8 or 44 dotted values; for ACL the
 *        type code text ("tmp"); with WILDCARD (not for ACL) the wildcard
 *        text of #FILTER_WILDCARD.
 * @return @p filter; -1 with errno EINVAL (a null text, keywords not in
 *         that form, an argument of the wrong number of values, ACL with
 *         WILDCARD) or the errors of j_filter_add().
 */
JORVANEL_API int j_filter_add_str(int filter, const char* char_type, const char* char_arg);

/**
 * Prints a chain to standard output, for people to read; the layout may
 * change.
 *
 * @param filter the chain's key; for a key that names no chain, "NO SUCH
 *        FILTER" is printed.
 */
JORVANEL_API void j_describe_filter(int filter);

JORVANEL_END_DECLS

#endif
