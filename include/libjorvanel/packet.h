// SPDX-License-Identifier: MIT
/**
 * @file packet.h
 * @brief Packets and their typed tuples: building, walking, the wire form.
 *
 * A packet carries a protocol version, a 44-byte location, an 8-byte source
 * node ID, a sequence number and an ordered list of typed tuples (ACL
 * tuples: a packed 2-byte type code, a length and data). Packets and tuples
 * are heap records; a packet owns the tuples attached to it and j_pkt_free()
 * releases both. Every packet the library hands out (received, fetched from
 * a store, duplicated) belongs to the caller, who releases it with
 * j_pkt_free().
 *
 * Header values the caller leaves unset are stamped by the sending socket
 * (see j_socket_send()).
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

/** @name Bits of j_packet::j_flags
 * @{ */
/** The version byte was chosen (set by j_pkt_alloc()); without it a send
 * writes #PKT_VERSION. */
#define PKT_HAS_VERSION 0x0001
/** The location was set by the caller; a send keeps it instead of stamping
 * the socket's. */
#define PKT_HAS_LOCATION 0x0002
/** The source ID was set by the caller; a send keeps it instead of stamping
 * the socket's. */
#define PKT_HAS_SRCID 0x0004
/** The sequence number was set by the caller (j_pkt_set_seq()); it applies
 * to the next send only, which clears this bit. */
#define PKT_HAS_SEQ 0x0008
/** The record was parsed from a frame whose CRC matched. */
#define PKT_CRC_OK 0x0010
/** The record was filled by j_pkt_parse(). */
#define PKT_PARSED 0x0020
/** The record was parsed from a frame whose CRC did not match. */
#define PKT_CRC_ERROR 0x0040
/** The packet carries a request for an acknowledgement (a "CAC" tuple
 * whose first byte is not 1). */
#define PKT_WANTS_ACK 0x0100
/** The receive path sent the acknowledgement this packet asked for
 * (j_pkt_get_ack()). */
#define PKT_ACKED 0x0200
/** The tuple list is valid; without this bit the packet counts as having no
 * tuples. */
#define PKT_HAS_PAYLOAD 0x1000
/** The packet holds a tuple that may exceed the size of one packet and is
 * sent as a fragmented transfer (see j_acl_add_tuple()). */
#define PKT_MAY_FRAG 0x2000
/** @} */

/** @name Sizes of the wire form
 * @{ */
/** The protocol version this library writes and the only one it parses. */
#define PKT_VERSION 2
/** Bytes of a location record. */
#define PKT_LOCATION_LEN 44
/** Bytes of a node ID. */
#define PKT_ID_LEN 8
/** Bytes of a frame's header: version, location, source ID, sequence. */
#define PKT_HEADER_LEN 54
/** Bytes of a frame's CRC-16, which follows the payload. */
#define PKT_CRC_LEN 2
/** Payload limit of a packet sent whole, tuple headers included. */
#define PKT_MAX_PAYLOAD 64
/** Largest frame the send path builds: header, 64 payload bytes, CRC. */
#define PKT_MAX_FRAME (PKT_HEADER_LEN + PKT_MAX_PAYLOAD + PKT_CRC_LEN)
/** Bytes of a tuple's header on the wire: 2 type bytes and 1 length byte. */
#define ACL_HEADER_LEN 3
/** @} */

/**
 * One tuple: header and data in a single allocation (release an unattached
 * tuple with free()).
 */
typedef struct j_acl_tuple {
    /** Link in the packet's tuple list; the library's. */
    TAILQ_ENTRY(j_acl_tuple) entries;
    /** The packed type code, high byte first (j_util_str2acl()). */
    uint8_t acl_type[2];
    /** Number of data bytes. On the wire one byte holds it: at most 255. */
    size_t acl_len;
    /** The data, @ref acl_len bytes. */
    uint8_t acl_data[];
} j_acl_tuple;

/** The list type of a packet's tuples (a <sys/queue.h> tail queue). */
TAILQ_HEAD(j_acl_list, j_acl_tuple);

/**
 * A packet: header fields, flags and its tuples. Allocate it with
 * j_pkt_alloc() (or take one from the library) and release it with
 * j_pkt_free(); change it through the functions below rather than by hand,
 * so that the flags and sizes stay true.
 */
typedef struct j_packet {
    /** PKT_* bits. */
    int32_t j_flags;
    /** The node named by the packet's "CAD" tuple of 8 bytes (set when
     * tuples are rebuilt from bytes: j_pkt_parse(), j_pkt_set_payload(),
     * j_pkt_dup()). */
    uint8_t j_dest_id[PKT_ID_LEN];
    /** Acknowledgement sequence number: the second byte of a "CAC" tuple of
     * at least 2 bytes, set when tuples are rebuilt from bytes. */
    uint8_t j_ack_seq;
    /** Address of the sender of a received packet. */
    struct sockaddr j_bgd_peer;
    /** Length of @ref j_bgd_peer. */
    socklen_t j_bgd_len;
    /** Protocol version (#PKT_VERSION). */
    uint8_t j_version;
    /** The sender's location record. */
    uint8_t j_location[PKT_LOCATION_LEN];
    /** The sender's node ID. */
    uint8_t j_src_id[PKT_ID_LEN];
    /** Sequence number. */
    uint8_t j_seq;
    /** Serialized size of the tuple list: 3 bytes plus the data of each
     * tuple. */
    size_t j_payload_size;
    /** Number of tuples. */
    size_t j_acl_count;
    /** The tuples in order; owned by the packet. */
    struct j_acl_list j_acl_list;
    /** Link in a list of packets; the library's. */
    TAILQ_ENTRY(j_packet) entries;
} j_packet;

/** A list of packets (a <sys/queue.h> tail queue). */
TAILQ_HEAD(j_packetlist, j_packet);
/** A list of packets. */
typedef struct j_packetlist j_packetlist;

/**
 * A new empty packet: no tuples, version #PKT_VERSION (#PKT_HAS_VERSION
 * set), every other field 0.
 *
 * @return the packet, which the caller releases with j_pkt_free(); null
 *         with errno EACCES when memory runs out.
 */
JORVANEL_API j_packet* j_pkt_alloc(void);

/**
 * Releases a packet and every tuple attached to it.
 *
 * @param pkt the packet; not to be used afterwards.
 * @return 1; -1 with errno EACCES when @p pkt is null.
 */
JORVANEL_API int j_pkt_free(j_packet* pkt);

/**
 * The packet's location record.
 *
 * @param pkt the packet.
 * @return its 44 bytes inside the packet (valid until the packet is
 *         released; writing them does not set #PKT_HAS_LOCATION); null with
 *         errno EINVAL when @p pkt is null.
 */
JORVANEL_API uint8_t* j_pkt_get_location(j_packet* pkt);

/**
 * The packet's source node ID.
 *
 * @param pkt the packet.
 * @return its 8 bytes inside the packet (valid until the packet is
 *         released); null with errno EINVAL when @p pkt is null.
 */
JORVANEL_API uint8_t* j_pkt_get_srcid(j_packet* pkt);

/**
 * The packet's sequence number.
 *
 * @param pkt the packet.
 * @return the number; 255 with errno EINVAL when @p pkt is null (255 is
 *         also a valid number: set errno to 0 first to tell them apart).
 */
JORVANEL_API uint8_t j_pkt_get_seq(const j_packet* pkt);

/**
 * Whether the receive path answered the acknowledgement request this
 * packet carried (#PKT_ACKED).
 *
 * @param pkt the packet.
 * @return 1 when answered, 0 when not; -1 with errno EINVAL when @p pkt is
 *         null.
 */
JORVANEL_API int j_pkt_get_ack(const j_packet* pkt);

/**
 * The serialized size of the packet's tuples (j_packet::j_payload_size).
 *
 * @param pkt the packet.
 * @return the size in bytes; SIZE_MAX with errno EINVAL when @p pkt is
 *         null.
 */
JORVANEL_API size_t j_pkt_get_payload_length(const j_packet* pkt);

/**
 * Sets the location and #PKT_HAS_LOCATION, so that a send keeps it.
 *
 * @param pkt the packet.
 * @param loc 44 bytes, copied. Caller-owned.
 * @return 1; -1 with errno EINVAL when a pointer is null.
 */
JORVANEL_API int j_pkt_set_location(j_packet* pkt, const uint8_t* loc);

/**
 * Sets the source node ID and #PKT_HAS_SRCID, so that a send keeps it.
 *
 * @param pkt the packet.
 * @param id 8 bytes, copied. Caller-owned.
 * @return 0; -1 with errno EINVAL when a pointer is null.
 */
JORVANEL_API int j_pkt_set_srcid(j_packet* pkt, const uint8_t* id);

/**
 * Sets the sequence number and #PKT_HAS_SEQ for the next send only (the
 * send clears the bit; later sends take the socket's next number again).
 * j_socket_send_acked() uses it as the acknowledgement sequence number.
 *
 * @param pkt the packet.
 * @param seq the number.
 * @return 0; -1 with errno EINVAL when @p pkt is null.
 */
JORVANEL_API int j_pkt_set_seq(j_packet* pkt, uint8_t seq);

/**
 * Sets the location from dotted text of exactly 44 values, as
 * j_pkt_set_location().
 *
 * @param pkt the packet.
 * @param loc_str the text ("0.0.…"). Caller-owned.
 * @return 1; -1 with errno EINVAL when a pointer is null or the text is not
 *         44 values from 0 to 255 (the packet is left as it was).
 */
JORVANEL_API int j_pkt_set_location_str(j_packet* pkt, const char* loc_str);

/**
 * Sets the source node ID from dotted text, as j_pkt_set_srcid(): eight
 * values, or four for the short form ("10.20.30.40" stands for
 * 1.1.1.1.10.20.30.40).
 *
 * @param pkt the packet.
 * @param id_str the text. Caller-owned.
 * @return 0; -1 with errno EINVAL when a pointer is null or the text is not
 *         four or eight values from 0 to 255 (the packet is left as it
 *         was).
 */
JORVANEL_API int j_pkt_set_srcid_str(j_packet* pkt, const char* id_str);

/**
 * The location as dotted text of 44 values.
 *
 * @param pkt the packet.
 * @param buf where the text goes, or null for a static buffer of 176 bytes
 *        that the next call with a null @p buf overwrites.
 * @param len size of @p buf; 176 bytes hold any location (44 values of up
 *        to three digits, 43 dots, a terminator). A shorter buffer gets the
 *        text cut and terminated; with @p len 0 nothing is written.
 * @return @p buf (or the static buffer); null with errno EINVAL when
 *         @p pkt is null.
 */
JORVANEL_API char* j_pkt_get_location_str(const j_packet* pkt, char* buf, size_t len);

/**
 * The source node ID as dotted text of 8 values.
 *
 * @param pkt the packet.
 * @param buf where the text goes, or null for a static buffer of 32 bytes
 *        that the next call with a null @p buf overwrites.
 * @param len size of @p buf; 32 bytes hold any ID (8 values of up to three
 *        digits, 7 dots, a terminator). A shorter buffer gets the text cut
 *        and terminated; with @p len 0 nothing is written.
 * @return @p buf (or the static buffer); null with errno EINVAL when
 *         @p pkt is null.
 */
JORVANEL_API char* j_pkt_get_srcid_str(const j_packet* pkt, char* buf, size_t len);

/**
 * A new tuple, not attached to any packet.
 *
 * @param type the 2-byte packed type code, copied. Caller-owned.
 * @param data @p len bytes, copied; null gives @p len zero bytes.
 *        Caller-owned.
 * @param len number of data bytes. A tuple sent in a whole packet carries
 *        at most 61; one sent as a fragmented transfer any number.
 * @return the tuple, owned by the caller until j_acl_add_tuple() attaches
 *         it (release an unattached one with free()); null with errno
 *         EINVAL when @p type is null, ENOMEM when memory runs out.
 */
JORVANEL_API j_acl_tuple* j_acl_new(const uint8_t* type, const uint8_t* data, size_t len);

/**
 * j_acl_new() with the type code as text ("tmp"), packed as
 * j_util_str2acl() does.
 *
 * @param type_str the type code text. Caller-owned.
 * @param data @p len bytes, copied; null gives zero bytes.
 * @param len number of data bytes.
 * @return the tuple, owned by the caller until attached; null with errno
 *         EINVAL when @p type_str is null, ENOMEM when memory runs out.
 */
JORVANEL_API j_acl_tuple* j_acl_new_str(const char* type_str, const uint8_t* data, size_t len);

/**
 * Attaches a tuple at the end of the packet's list; on success the packet
 * owns it.
 *
 * @param pkt the packet.
 * @param acl the tuple (from j_acl_new(), j_acl_new_str() or j_acl_dup()),
 *        not attached elsewhere. On failure it stays the caller's.
 * @param may_frag 0 for a tuple that travels in the packet itself: the
 *        tuples' serialized size (3 bytes plus the data of each) must stay
 *        within #PKT_MAX_PAYLOAD. Non-zero for a tuple of any length that
 *        is sent as a fragmented transfer: the packet becomes
 *        #PKT_MAY_FRAG, which is allowed only for a packet without tuples
 *        or one that is #PKT_MAY_FRAG already.
 * @return 0; -1 with errno:
 *         - EINVAL: @p pkt or @p acl is null;
 *         - EPROTO: the tuple does not fit under the rule of @p may_frag.
 */
JORVANEL_API int j_acl_add_tuple(j_packet* pkt, j_acl_tuple* acl, int may_frag);

/**
 * Makes a tuple and attaches it: j_acl_new() and j_acl_add_tuple() in one.
 *
 * @param pkt the packet.
 * @param type the 2-byte packed type code. Caller-owned.
 * @param data @p len bytes, copied; null gives zero bytes. Caller-owned.
 * @param len number of data bytes.
 * @param may_frag as for j_acl_add_tuple().
 * @return 0; -1 with errno EINVAL (a pointer null, or no memory for the
 *         tuple) or EPROTO (the tuple does not fit); the packet is left as
 *         it was.
 */
JORVANEL_API int j_acl_add(j_packet* pkt, const uint8_t* type, const uint8_t* data, size_t len,
                           int may_frag);

/**
 * j_acl_add() with the type code as text ("tmp").
 *
 * @param pkt the packet.
 * @param type_str the type code text, packed as j_util_str2acl() does.
 * @param data @p len bytes, copied; null gives zero bytes. Caller-owned.
 * @param len number of data bytes.
 * @param may_frag as for j_acl_add_tuple().
 * @return 0; -1 with errno EINVAL or EPROTO as j_acl_add().
 */
JORVANEL_API int j_acl_add_str(j_packet* pkt, const char* type_str, const uint8_t* data, size_t len,
                               int may_frag);

/**
 * The packet's first tuple.
 *
 * @param pkt the packet.
 * @return the tuple, owned by the packet; null with errno EINVAL when
 *         @p pkt is null or has no tuples.
 */
JORVANEL_API j_acl_tuple* j_acl_first(const j_packet* pkt);

/**
 * The tuple after @p needle.
 *
 * @param pkt the packet that holds @p needle.
 * @param needle a tuple of @p pkt.
 * @return the next tuple, owned by the packet; null without changing errno
 *         after the last tuple; null with errno EINVAL when a pointer is
 *         null or the packet has no tuples.
 */
JORVANEL_API j_acl_tuple* j_acl_next(const j_packet* pkt, const j_acl_tuple* needle);

/**
 * Finds the first tuple of a type.
 *
 * @param pkt the packet.
 * @param type the 2-byte packed type code. Caller-owned.
 * @param ret out: the tuple found (owned by the packet); may be null when
 *        only the position is wanted. Untouched on failure.
 * @return the tuple's position, from 0; -1 with errno:
 *         - #ERR_TUPLE_NOT_FOUND: no tuple of that type;
 *         - EINVAL: @p pkt or @p type is null.
 */
JORVANEL_API int j_acl_findfirst(const j_packet* pkt, const uint8_t* type, j_acl_tuple** ret);

/**
 * j_acl_findfirst() with the type code as text ("tmp").
 *
 * @param pkt the packet.
 * @param type_str the type code text, packed as j_util_str2acl() does.
 * @param ret out: the tuple found; may be null.
 * @return the tuple's position, from 0; -1 with errno #ERR_TUPLE_NOT_FOUND
 *         or EINVAL as j_acl_findfirst().
 */
JORVANEL_API int j_acl_findfirst_str(const j_packet* pkt, const char* type_str, j_acl_tuple** ret);

/**
 * Finds the next tuple of the same type as @p needle, after it.
 *
 * @param pkt the packet that holds @p needle.
 * @param needle a tuple of @p pkt, typically found by j_acl_findfirst().
 * @param ret out: the tuple found (owned by the packet); may be null.
 *        Untouched on failure.
 * @return how many places after @p needle it stands (1 for the very next
 *         tuple); -1 with errno:
 *         - #ERR_TUPLE_NOT_FOUND: no further tuple of that type;
 *         - EBADF: the packet has no tuples;
 *         - EINVAL: @p pkt or @p needle is null.
 */
JORVANEL_API int j_acl_findnext(const j_packet* pkt, const j_acl_tuple* needle, j_acl_tuple** ret);

/**
 * A tuple's data.
 *
 * @param acl the tuple.
 * @param data out: its data inside the tuple (valid while the tuple
 *        lives); may be null when only the length is wanted.
 * @return the number of data bytes; -1 with errno EINVAL when @p acl is
 *         null.
 */
JORVANEL_API ssize_t j_acl_get_data(j_acl_tuple* acl, uint8_t** data);

/**
 * A tuple's data length.
 *
 * @param acl the tuple.
 * @return the number of data bytes; -1 with errno EINVAL when @p acl is
 *         null.
 */
JORVANEL_API ssize_t j_acl_get_len(const j_acl_tuple* acl);

/**
 * A tuple's packed type code.
 *
 * @param acl the tuple.
 * @return its 2 type bytes inside the tuple, high byte first; null with
 *         errno EINVAL when @p acl is null.
 */
JORVANEL_API uint8_t* j_acl_get_type(j_acl_tuple* acl);

/**
 * A tuple's type code as text, as j_util_acl2str() gives it.
 *
 * @param acl the tuple.
 * @param buf 4 bytes of room (three characters and a terminator), or null
 *        for a static buffer that the next call with a null buffer (here or
 *        in j_util_acl2str()) overwrites.
 * @return @p buf (or the static buffer); null with errno EINVAL when
 *         @p acl is null.
 */
JORVANEL_API char* j_acl_get_type_str(const j_acl_tuple* acl, char* buf);

/**
 * A copy of a tuple, attached to no packet.
 *
 * @param acl the tuple. Caller-owned.
 * @return the copy, owned by the caller until j_acl_add_tuple() attaches it
 *         (release an unattached one with free()); null with errno EINVAL
 *         when @p acl is null, ENOMEM when memory runs out.
 */
JORVANEL_API j_acl_tuple* j_acl_dup(const j_acl_tuple* acl);

/**
 * Writes the packet's tuples in their wire form (type, length byte, data;
 * in list order).
 *
 * A tuple of more than 255 data bytes (only in a #PKT_MAY_FRAG packet) gets
 * the low byte of its length; such a packet is never framed for sending.
 *
 * @param pkt the packet.
 * @param buf where the bytes go, or null to ask for the length.
 *        Caller-owned.
 * @param buf_len in: the room in @p buf; out: the number of bytes written,
 *        the needed length on EAGAIN, 0 on other errors.
 * @return @p buf; null with errno:
 *         - EAGAIN: too little room (a null @p buf counts as none);
 *           @p *buf_len holds the length needed;
 *         - EINVAL: @p buf_len or @p pkt is null, or the packet has no
 *           tuples;
 *         - EPROTO: the tuple list does not match j_packet::j_payload_size
 *           (a record changed by hand).
 */
JORVANEL_API uint8_t* j_pkt_get_payload(const j_packet* pkt, uint8_t* buf, size_t* buf_len);

/**
 * Appends the tuples serialized in @p data (as j_pkt_get_payload() writes
 * them) and adds @p len to j_packet::j_payload_size, so that the size stays
 * that of the whole list also for a packet that already held tuples.
 *
 * While the tuples are rebuilt, a "CAD" tuple of exactly 8 data bytes sets
 * j_packet::j_dest_id, and a "CAC" tuple of at least 2 data bytes sets
 * j_packet::j_ack_seq to its second byte and #PKT_WANTS_ACK when its first
 * byte is not 1. A "CAC" of fewer than 2 data bytes carries no sequence
 * number: it leaves both alone, so it is never answered. No byte beyond a
 * tuple's data is read.
 *
 * @param pkt the packet.
 * @param data the serialized tuples, copied. Caller-owned.
 * @param len number of bytes in @p data.
 * @return the packet's number of tuples (j_packet::j_acl_count); -1 with
 *         errno EINVAL when a pointer is null, the bytes do not end exactly
 *         after a whole tuple, or memory runs out. Then the tuples made
 *         before the fault stay attached while j_packet::j_payload_size and
 *         #PKT_HAS_PAYLOAD stay as they were: such a packet is only fit for
 *         j_pkt_free().
 */
JORVANEL_API int j_pkt_set_payload(j_packet* pkt, const uint8_t* data, size_t len);

/**
 * Parses a whole received frame (header, tuples, CRC) into an empty packet.
 *
 * The header fields are taken from the frame; the caller-set bits
 * (#PKT_HAS_VERSION, #PKT_HAS_LOCATION, #PKT_HAS_SRCID, #PKT_HAS_SEQ) are
 * cleared, so a parsed packet sent on gets the sending socket's values.
 * The tuples are rebuilt as by j_pkt_set_payload().
 *
 * @param pkt an empty packet (no tuples), e.g. fresh from j_pkt_alloc().
 * @param data the frame. Caller-owned.
 * @param len its length: more than 58 bytes (header, CRC and at least one
 *        tuple header).
 * @return 0; -1 with errno EINVAL when a pointer is null, the frame is too
 *         short, the packet is not empty, the version is not #PKT_VERSION,
 *         the CRC does not match (the header fields are filled and
 *         #PKT_CRC_ERROR is set) or the tuples are malformed (see
 *         j_pkt_set_payload()). Release the packet with j_pkt_free() in
 *         every case.
 */
JORVANEL_API int j_pkt_parse(j_packet* pkt, const uint8_t* data, size_t len);

/**
 * A copy of a packet: header, flags (plus #PKT_HAS_PAYLOAD),
 * j_packet::j_ack_seq and every tuple, whatever its length. The control
 * tuples set j_packet::j_dest_id and #PKT_WANTS_ACK as in
 * j_pkt_set_payload().
 *
 * @param org the packet. Caller-owned.
 * @return the copy, which the caller releases with j_pkt_free(); null with
 *         errno EINVAL when @p org is null, ENOMEM when memory runs out
 *         (nothing is left allocated).
 */
JORVANEL_API j_packet* j_pkt_dup(const j_packet* org);

/**
 * Prints the packet (ID, location, sequence numbers, payload size and each
 * tuple) to standard output, for people to read; the layout may change.
 *
 * @param pkt the packet. When null, "j_describe_pkt: pkt invalid!" and the
 *        text of EINVAL are printed as by j_util_perror() and errno is set
 *        to EINVAL.
 */
JORVANEL_API void j_describe_pkt(const j_packet* pkt);

JORVANEL_END_DECLS

#endif
