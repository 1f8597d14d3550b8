// SPDX-License-Identifier: MIT
/**
 * @file frag.h
 * @brief Fragmented transfers: data larger than one packet, in acknowledged
 * parts.
 *
 * Data larger than one packet travel in parts of at most #FRAG_PART_SIZE
 * bytes, each acknowledged before the next is sent. A transfer is named by
 * the partner's 8-byte node ID; each partner has at most one transfer in the
 * process, in either direction. The receive path (j_socket_recv() on a
 * socket with #SOCKET_FRAGMENTATION) drives every transfer: most programs
 * use the bulk sends of socket.h (j_socket_send_buffer(),
 * j_socket_send_file()) and never call these functions themselves, which
 * are the engine's steps for programs that drive transfers by hand.
 *
 * Unless stated otherwise, the functions below give -1 (or null) with errno
 * EINVAL for a null partner or one with no transfer.
 *
 * Repeats. A transfer's last part may come again after it was handed over:
 * its answer was lost and the sender tries once more. The receive path
 * remembers, for each partner, the last part of the transfer it handed over
 * last (its sequence byte and a digest of its data and CAC type) for 3260 ms,
 * twice the whole retry time of a sender with the default settings. A part
 * from that partner that matches within this time is answered again and
 * delivered nothing; this covers transfers of one part (45 bytes or fewer,
 * or none) and those whose last part carries sequence byte 0 (257, 513, ...
 * parts). A new one-part transfer whose content equals the last one from the
 * same node looks the same on the wire and, within that time, is taken for a
 * repeat: answered, not delivered.
 *
 * A copy of a first part may also arrive after its transfer was handed over
 * (held up on the way). It looks exactly like the first part of a new
 * transfer from that node with the same first bytes, which is common (files
 * of one format sent one after the other), so no memory of completions can
 * tell them apart: refusing it would refuse that transfer, for good with
 * ack_retry 0. Such a copy therefore starts a transfer, which is given up as
 * any silent one if nothing follows. It never mixes into the next transfer:
 * a part with the previous sequence byte is answered again only if it equals
 * the part taken last byte for byte (a sender repeats parts exactly); a
 * different first part there starts the transfer anew, and other different
 * parts are ignored.
 *
 * Limits. Each receiving socket limits the size of a transfer (64 MiB by
 * default, j_socket_set_recv_max_size()) and the number of receiving
 * transfers under way at once (1024, j_socket_set_recv_max_transfers(); at
 * the limit the one idle longest makes room). A transfer that passes a limit
 * is given up as on a time-out and counted (j_socket_get_recv_given_up()).
 *
 * Time-outs run in the receive calls of a socket that serves transfers. A
 * FINISHED or ABORTED transfer is not timed again: a finished send stays
 * FINISHED until its owner releases it, however few retries it had left.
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

/** Most data bytes in one part of a transfer. */
#define FRAG_PART_SIZE 45

/** @name State and role bits of j_frag::state
 * For j_frag_get_status() and j_socket_get_send_status().
 * @{ */
/** Mask of the state: #FRAG_ACTIVE, #FRAG_FINISHED or #FRAG_ABORTED. */
#define FRAG_STATEFLAG 0x3
/** Parts remain to be sent or received. */
#define FRAG_ACTIVE 0
/** Every part was acknowledged (sending) or received (receiving). */
#define FRAG_FINISHED 1
/** Given up: the partner stopped answering or sending, or a limit was
 * passed, or j_frag_abort() was called. Its data are released. */
#define FRAG_ABORTED 2
/** Mask of the role: #FRAG_SENDER or #FRAG_RECEIVER. */
#define FRAG_ROLEFLAG 0x4
/** This process sends the data. */
#define FRAG_SENDER 0
/** This process receives the data. */
#define FRAG_RECEIVER 0x4
/** @} */

/** A piece of received data; internal to the library. */
struct _chunk;
/** The stack of pieces a receiving transfer collects; internal. */
TAILQ_HEAD(_obstack, _chunk);

/**
 * A transfer. The record is the library's: read it for diagnostics if you
 * must, change it only through the functions below.
 */
typedef struct j_frag {
    /** The partner's node ID. */
    uint8_t partner_address[8];
    /** State and role bits (FRAG_*). */
    uint16_t state;
    /** Total bytes; for a receiving transfer 0 until it is finished. */
    uint32_t length;
    /** Bytes acknowledged by the partner (sending) or received so far
     * (receiving). */
    uint32_t current_position;
    /** Size of the part waiting for its acknowledgement; 0 when none is. */
    uint8_t last_send_bytes;
    /** The send ticket; 0 for a receiving transfer. */
    int32_t sendticket;
    /** The socket parts and acknowledgements go out through. */
    int32_t fd_out;
    /** Tries left for the outstanding part. */
    int32_t retries;
    /** j_util_getmstime() when the last part was sent or received. */
    uint32_t last_packet;
    /** Sequence byte of the next part. */
    uint8_t sequence;
    /** Type code of the tuples that carry the data. */
    uint8_t acl_type[2];
    /** The data: the sender's copy, or the receiver's once finished; null
     * when there are none (receiving and unfinished, or aborted). */
    uint8_t* frag_data;
    /** The pieces received so far; internal. */
    struct _obstack frag_obstack;
    /** Link in the process-wide list of transfers; the library's. */
    TAILQ_ENTRY(j_frag) entries;
} j_frag;

/** The list type of the process-wide transfers. */
TAILQ_HEAD(j_fraglist, j_frag);
/** A list of transfers. */
typedef struct j_fraglist j_fraglist;

/**
 * The transfer with a partner.
 *
 * @param partner_add the partner's 8-byte ID. Caller-owned.
 * @return the record, owned by the library (valid until the transfer is
 *         released); null with errno EINVAL when @p partner_add is null,
 *         EADDRNOTAVAIL when there is no transfer with that partner.
 */
JORVANEL_API j_frag* j_frag_get_frag(const uint8_t* partner_add);

/**
 * Starts sending a copy of data as tuples of one type through a socket, and
 * sends the first part. An ABORTED transfer with that partner is replaced.
 *
 * @param fd_out the sending socket's handle.
 * @param partner_add the partner's 8-byte ID. Caller-owned.
 * @param data @p len bytes, copied. Caller-owned; may be null when @p len
 *        is 0.
 * @param len number of bytes (0 sends one empty part).
 * @param acl_type the 2-byte type code. Caller-owned.
 * @param sendticket the ticket to name the transfer by; the caller chooses
 *        it (any int but -1, 0 and 1, unique among the transfers).
 * @return @p sendticket; -1 with errno:
 *         - EBADF: @p fd_out is not an open socket;
 *         - EBUSY: a transfer with that partner is still ACTIVE (either
 *           direction; nothing changes);
 *         - EACCES: a FINISHED one has not been released;
 *         - ENOMEM: the record, the copy or the first packet cannot be made
 *           (nothing is registered then);
 *         - EINVAL: @p partner_add or @p acl_type is null, or @p data is
 *           null with bytes to send.
 */
JORVANEL_API int j_frag_init_send(int fd_out, const uint8_t* partner_add, const uint8_t* data,
                                  uint32_t len, const uint8_t* acl_type, int sendticket);

/**
 * Starts receiving from the source of a first fragment, with that fragment.
 * An ABORTED transfer with that partner is replaced.
 *
 * A first packet that is not a valid fragment leaves the new, empty
 * transfer registered until the inactivity time-out gives it up; see
 * j_frag_append() for the rest.
 *
 * @param fd_out the socket to acknowledge parts through.
 * @param first_data the first part as received. Caller-owned.
 * @return 0 when the part was taken and acknowledged; -1 with errno:
 *         - EBADF: @p fd_out is not an open socket (no transfer is started:
 *           nothing could be acknowledged);
 *         - EACCES: a transfer with that partner exists and is not ABORTED;
 *         - EINVAL: @p first_data is null or has no tuples;
 *         - ENOMEM: no memory for the record;
 *         - the errors of j_frag_append().
 */
JORVANEL_API int j_frag_init_recv(int fd_out, j_packet* first_data);

/**
 * Appends the data tuple of a received fragment and acknowledges it. The
 * last part (CAC kind #CAC_TYPE_LAST) joins the data and marks the transfer
 * FINISHED. The sequence byte is the caller's to check.
 *
 * @param partner_add the partner's 8-byte ID. Caller-owned.
 * @param pkt the part as received. Caller-owned.
 * @return 0; -1 with errno:
 *         - EINVAL: no such transfer, a null pointer, not a fragment of this
 *           receiving transfer, or a data tuple longer than 255 bytes;
 *         - EPROTO: the transfer is not ACTIVE (a given-up or complete
 *           transfer takes no further parts);
 *         - ENOMEM: no room; the part is not taken and not acknowledged, so
 *           the sender resends it;
 *         - the errno of an acknowledgement that could not be sent (the
 *           part stays taken).
 */
JORVANEL_API int j_frag_append(const uint8_t* partner_add, j_packet* pkt);

/**
 * Sends the next part, or the outstanding one again (one retry less). The
 * empty part of a zero-length transfer counts as outstanding until
 * acknowledged.
 *
 * @param partner_add the partner's 8-byte ID. Caller-owned.
 * @return 1 when a part went out or nothing remains to send; -1 with errno:
 *         - EPROTO: a receiving transfer, or an ABORTED one with data left
 *           (its data are released and nothing is sent);
 *         - ENOMEM: the packet cannot be built;
 *         - the send's errno otherwise (EBADF when the transfer's socket
 *           has been closed);
 *         - EINVAL: no such transfer.
 */
JORVANEL_API int j_frag_next_part(const uint8_t* partner_add);

/**
 * Records the acknowledgement of the outstanding part; the transfer is
 * FINISHED when all data are acknowledged.
 *
 * @param partner_add the partner's 8-byte ID. Caller-owned.
 * @return 1; -1 with errno EPROTO for a receiving transfer, EINVAL when
 *         there is no such transfer.
 */
JORVANEL_API int j_frag_acked(const uint8_t* partner_add);

/**
 * Gives the transfer up in any state: its data are released, the record
 * stays listed as ABORTED until j_frag_delete() or a new transfer with that
 * partner replaces it.
 *
 * @param partner_add the partner's 8-byte ID. Caller-owned.
 * @return 1; -1 with errno EINVAL when there is no such transfer.
 */
JORVANEL_API int j_frag_abort(const uint8_t* partner_add);

/**
 * Removes a FINISHED or ABORTED transfer and releases it with its data.
 *
 * @param partner_add the partner's 8-byte ID. Caller-owned.
 * @return 1; -1 with errno EPROTO while it is ACTIVE (abort it first),
 *         EINVAL when there is no such transfer.
 */
JORVANEL_API int j_frag_delete(const uint8_t* partner_add);

/**
 * Reads state or role bits of a transfer.
 *
 * @param partner_add the partner's 8-byte ID. Caller-owned.
 * @param type the mask: #FRAG_STATEFLAG for the state, #FRAG_ROLEFLAG for
 *        the role.
 * @return j_frag::state AND @p type; -1 with errno EINVAL when there is no
 *         such transfer.
 */
JORVANEL_API int j_frag_get_status(const uint8_t* partner_add, uint16_t type);

/**
 * The transfer's total length.
 *
 * @param partner_add the partner's 8-byte ID. Caller-owned.
 * @return the length in bytes (receiving: 0 until finished); -1 with errno
 *         EINVAL when there is no such transfer.
 */
JORVANEL_API ssize_t j_frag_get_data_length(const uint8_t* partner_add);

/**
 * The transfer's data.
 *
 * @param partner_add the partner's 8-byte ID. Caller-owned.
 * @param data out: the data (null when there are none: receiving and not
 *        finished, or aborted); may be null. The bytes stay the transfer's
 *        until it is aborted or released; do not free them.
 * @return the number of bytes at @p *data, 0 without data; -1 with errno
 *         EINVAL when there is no such transfer.
 */
JORVANEL_API ssize_t j_frag_get_data(const uint8_t* partner_add, uint8_t** data);

/**
 * Writes the transfer's data to a file (created or truncated; empty without
 * data).
 *
 * @param partner_add the partner's 8-byte ID. Caller-owned.
 * @param filename the file's path. Caller-owned.
 * @return the number of bytes written; -1 with errno EINVAL (no such
 *         transfer, or @p filename null) or the system's errno when the
 *         file cannot be created, written or closed (EIO when the system
 *         gives none).
 */
JORVANEL_API ssize_t j_frag_get_data_file(const uint8_t* partner_add, const char* filename);

/**
 * Prints the transfer (partner, role, state, progress) to standard output,
 * for people to read; the layout may change.
 *
 * @param partner_add the partner's 8-byte ID; for a null or unknown
 *        partner, "No Fragmentation registered" is printed.
 */
JORVANEL_API void j_describe_frag(const uint8_t* partner_add);

JORVANEL_END_DECLS

#endif
