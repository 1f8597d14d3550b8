// SPDX-License-Identifier: MIT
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

/*
 * Every operation below names a transfer by the partner's 8-byte node ID.
 * Unless stated otherwise, a null or unknown partner gives -1 with EINVAL.
 * Each partner has at most one transfer in the process, in either direction.
 */

/* The transfer with that partner, or null: EINVAL for a null address,
 * EADDRNOTAVAIL when there is none. */
JORVANEL_API j_frag* j_frag_get_frag(const uint8_t* partner_add);

/* Starts sending a copy of `len` bytes of `data` as tuples of type `acl_type`
 * through the socket fd_out, and sends the first part. Returns `sendticket`.
 * Fails with: EBADF when fd_out is not an open socket; EBUSY while a transfer
 * with that partner is still ACTIVE (either direction; nothing changes);
 * EACCES when a FINISHED one has not been released; ENOMEM when the record,
 * the copy or the first packet cannot be made (nothing is registered then).
 * An ABORTED transfer with that partner is replaced. */
JORVANEL_API int j_frag_init_send(int fd_out, const uint8_t* partner_add, const uint8_t* data,
                                  uint32_t len, const uint8_t* acl_type, int sendticket);

/* Starts receiving from the source of `first_data` with that fragment: 0 when
 * it was taken and acknowledged through fd_out, else -1. EBADF when fd_out is
 * not an open socket (no transfer is started: nothing could be acknowledged);
 * EACCES when a transfer with that partner exists and is not ABORTED (an
 * ABORTED one is replaced); EINVAL for a packet without tuples. A first packet
 * that is not a valid fragment leaves the new, empty transfer registered until
 * the inactivity time-out gives it up; see j_frag_append for the rest. */
JORVANEL_API int j_frag_init_recv(int fd_out, j_packet* first_data);

/* Appends the data tuple of a received fragment and acknowledges it: 0, or -1
 * with EINVAL (not a fragment of this receiving transfer), EPROTO (the
 * transfer is not ACTIVE: a given-up or complete transfer takes no further
 * parts), ENOMEM (no room; the part is not taken and not acknowledged, so the
 * sender resends it), or the error of an acknowledgement that could not be
 * sent (the part stays taken). A data tuple longer than 255 bytes is refused
 * with EINVAL. The sequence byte is the caller's to check. The last part
 * (CAC type LAST) joins the data and marks the transfer FINISHED. */
JORVANEL_API int j_frag_append(const uint8_t* partner_add, j_packet* pkt);

/*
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

/* Sends the next part, or the outstanding one again (one retry less). 1 when
 * a part went out or nothing remains to send; -1 with EPROTO for a receiving
 * transfer or an ABORTED one with data left (its data are released and
 * nothing is sent), ENOMEM when the packet cannot be built, the send's error
 * otherwise (EBADF when the transfer's socket has been closed). The empty
 * part of a zero-length transfer counts as outstanding until acknowledged. */
JORVANEL_API int j_frag_next_part(const uint8_t* partner_add);

/* Records the acknowledgement of the outstanding part; FINISHED when all data
 * are acknowledged. 1; -1 with EPROTO for a receiving transfer. */
JORVANEL_API int j_frag_acked(const uint8_t* partner_add);

/* Gives the transfer up in any state: its data are released, the record stays
 * listed as ABORTED. 1. */
JORVANEL_API int j_frag_abort(const uint8_t* partner_add);

/* Removes a FINISHED or ABORTED transfer: 1; EPROTO while it is ACTIVE. */
JORVANEL_API int j_frag_delete(const uint8_t* partner_add);

/* state AND type: FRAG_STATEFLAG reads the state, FRAG_ROLEFLAG the role. */
JORVANEL_API int j_frag_get_status(const uint8_t* partner_add, uint16_t type);

/* Total length (receiving: 0 until finished). */
JORVANEL_API ssize_t j_frag_get_data_length(const uint8_t* partner_add);

/* Stores the transfer's data in *data (null when it has none: receiving and
 * not finished, or aborted) and returns the number of bytes there, 0 without
 * data. The bytes stay the transfer's until it is aborted or deleted. */
JORVANEL_API ssize_t j_frag_get_data(const uint8_t* partner_add, uint8_t** data);

/* Writes the data to `filename` (created or truncated; empty without data)
 * and returns the number of bytes written; -1 with the system's errno when
 * the file cannot be created or written. */
JORVANEL_API ssize_t j_frag_get_data_file(const uint8_t* partner_add, const char* filename);

/* Prints the transfer to standard output. */
JORVANEL_API void j_describe_frag(const uint8_t* partner_add);

JORVANEL_END_DECLS

#endif
