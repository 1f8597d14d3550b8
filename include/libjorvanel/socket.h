// SPDX-License-Identifier: MIT
/*
 * Sockets: one IPv4 UDP socket with the node ID, location, destinations and
 * options that the library stamps into and applies to the packets passing
 * through it. A socket is named by its operating-system descriptor.
 */
#ifndef LIBJORVANEL_SOCKET_H
#define LIBJORVANEL_SOCKET_H

#include <stddef.h>
#include <stdint.h>
#include <netinet/in.h>
#include <sys/queue.h>
#include <sys/types.h>

#include <libjorvanel/export.h>
#include <libjorvanel/packet.h>

JORVANEL_BEGIN_DECLS

/* Option bits of socket_flags. */
#define SOCKET_BOUND 0x01
#define SOCKET_AUTOACK 0x02
#define SOCKET_RECV_ALL 0x04
#define SOCKET_FRAGMENTATION 0x08
#define SOCKET_BROADCAST 0x10
#define SOCKET_BLOCKING 0x20
#define SOCKET_DUPFILTER 0x40

#define SOCKET_MAX_INTERFACES 10
#define SOCKET_DEFAULT_RETRIES 10
#define SOCKET_DEFAULT_TIMEOUT_MS 163
/* Datagrams are read into a buffer of this size; longer ones arrive cut. */
#define SOCKET_RECV_BUFFER 311

/* Control tuples and the kinds of acknowledgement. */
#define CAC_TYPE_SINGLE 0
#define CAC_TYPE_FRAGMENT 1
#define CAC_TYPE_LAST 2

typedef struct j_socket {
    int fd;
    uint16_t portnum;
    struct sockaddr_in* bind_addr;
    int num_interfaces;
    struct sockaddr_in dest_addr[SOCKET_MAX_INTERFACES];
    int ack_retry;
    uint32_t ack_to;
    uint8_t my_id[8];
    uint8_t my_loc[44];
    uint8_t last_seq;
    uint8_t last_ack_seq;
    int socket_flags;
    TAILQ_ENTRY(j_socket) entries;
} j_socket;

TAILQ_HEAD(j_socketlist, j_socket);
typedef struct j_socketlist j_socketlist;

/* Registry and configuration. */

/* Opens an unbound socket in blocking mode that broadcasts to every local
 * interface (localip and broadcast_add both 0) or to broadcast_add alone. Its
 * default node ID is 1.1, the first interface address that is not 0.0.0.0
 * (localip when given), then the process ID's low byte and next byte. When
 * interface discovery finds no interface at all, the socket has no
 * destination and the address bytes of its ID are 0.0.0.0. */
JORVANEL_API int j_socket_open(uint32_t localip, uint32_t broadcast_add, int port);
JORVANEL_API int j_socket_close(int fd);
JORVANEL_API int j_socket_set_num_interfaces(int fd, int counter);
/* Capacity of the process-wide list of answered requests. An entry is a copy
 * of the request's record without its tuples (flags, destination ID,
 * acknowledgement sequence, peer address, version, location, source ID and
 * sequence); only the source ID and acknowledgement sequence are compared. */
JORVANEL_API int j_socket_set_lastacks(int counter);
/**
 * Stores a capacity for the duplicate memory. The value is kept and returned
 * by j_socket_get_lastdups, but nothing applies it: the duplicate filter
 * (SOCKET_DUPFILTER) keeps a fixed number of recent packets whatever is set
 * here.
 * @param counter the capacity to store; any value is taken.
 * @return 1 (always).
 */
JORVANEL_API int j_socket_set_lastdups(int counter);
JORVANEL_API int j_socket_get_lastacks(void);
/**
 * The value last stored with j_socket_set_lastdups; it does not change how
 * many packets the duplicate filter remembers.
 * @return the stored value (no failure).
 */
JORVANEL_API int j_socket_get_lastdups(void);
JORVANEL_API int j_socket_set_ipdest(int fd, const struct in_addr* addr);
JORVANEL_API int j_socket_set_ipdest_str(int fd, const char* addr_str);
JORVANEL_API int j_socket_set_ipdest_all(int fd);
JORVANEL_API int j_socket_set_ipsrc_all(int fd);
JORVANEL_API int j_socket_set_ipsrc(int fd, const struct in_addr* addr);
JORVANEL_API int j_socket_set_ipsrc_str(int fd, const char* addr_str);
JORVANEL_API int j_socket_set_id(int fd, const uint8_t* id);
JORVANEL_API int j_socket_set_id_str(int fd, const char* id_str);
JORVANEL_API int j_socket_set_loc(int fd, const uint8_t* loc);
JORVANEL_API int j_socket_set_loc_str(int fd, const char* loc_str);
/* Naming SOCKET_BROADCAST replaces the destinations by the first interface's
 * broadcast address; when discovery finds no interface they stay as they are.
 * Naming SOCKET_BLOCKING switches the descriptor's non-blocking flag. */
JORVANEL_API int j_socket_set_option(int fd, int option, int mode);
JORVANEL_API int j_socket_get_option(int fd, int option);
JORVANEL_API int j_socket_set_retry(int fd, uint8_t retries, uint32_t timeout);
JORVANEL_API int j_socket_get_retry(int fd);
JORVANEL_API uint32_t j_socket_get_timeout(int fd);
JORVANEL_API uint8_t* j_socket_get_id(int fd);
JORVANEL_API uint8_t* j_socket_get_loc(int fd);
JORVANEL_API uint8_t* j_socket_get_ipdest(int fd, int device_number);
/* The bind address as four bytes (caller frees); 0.0.0.0 for a socket that
 * binds to all interfaces. */
JORVANEL_API uint8_t* j_socket_get_ipsrc(int fd);
JORVANEL_API int j_socket_get_num_interfaces(int fd);
JORVANEL_API uint16_t j_socket_get_port(int fd);
JORVANEL_API uint8_t j_socket_get_last_seq(int fd);
JORVANEL_API int j_socket_get_blocking(int fd);
JORVANEL_API int j_socket_get_broadcast(int fd);

/* Sending. Sending does not bind: an unbound socket sends from a port the
 * system gives it, so that a send-only socket never takes the unicast
 * datagrams meant for another socket receiving on the same port. Its first
 * receive, raw receive or select binds it to its own port (a fresh descriptor
 * with the socket's options takes the same number); datagrams that reached
 * its port before then are not seen by it. A socket without destinations
 * fails with EDESTADDRREQ. */
JORVANEL_API int j_socket_send(int fd_out, j_packet* pkt);
JORVANEL_API int j_socket_send_raw(int fd_out, const uint8_t* data, size_t len);
JORVANEL_API int j_socket_send_addressed(int fd_out, j_packet* pkt, const uint8_t* id);
/* The _str forms refuse an ID text of fewer than eight numbers with EINVAL
 * and send nothing. */
JORVANEL_API int j_socket_send_addressed_str(int fd_out, j_packet* pkt, const char* id_str);
/* Binds fd_in before the first try, so that no answer is lost to an unbound
 * socket. Answers name the requesting node, so fd_in carries fd_out's ID. */
JORVANEL_API int j_socket_send_acked(int fd_out, int fd_in, j_packet* pkt, const uint8_t* id);
JORVANEL_API int j_socket_send_acked_str(int fd_out, int fd_in, j_packet* pkt, const char* id_str);

/* Receiving. A packet is addressed to this node by its first CAD tuple; a
 * CAD of fewer than 8 bytes names no node, so the packet counts as addressed
 * to another one. A first CAC tuple without data is refused like one of an
 * unknown type (EAGAIN). Fragments are served only with an open fd_out to
 * acknowledge them through; a transfer finished by any fragment, its first
 * included, is handed over as one packet. */
JORVANEL_API j_packet* j_socket_recv(int fd_in, int fd_out);
JORVANEL_API j_packet* j_socket_recv_filtered(int fd_in, int fd_out, int filter);
JORVANEL_API ssize_t j_socket_recv_raw(int fd_in, uint8_t* buf, size_t size);
JORVANEL_API int j_socket_select(int fd, uint16_t milliseconds);

/* Bulk sends as fragmented transfers, named by send tickets. */
JORVANEL_API int j_socket_send_buffer(int fd_out, int fd_in, const uint8_t* buf, uint32_t len,
                                      const uint8_t* sendto, const uint8_t* acl_type);
JORVANEL_API int j_socket_send_buffer_str(int fd_out, int fd_in, const uint8_t* buf, uint32_t len,
                                          const char* sendto, const char* acl_type);
/* Reads the file to its end, so pipes and devices that cannot seek work too;
 * a read error fails with its errno, more than 4 GiB with EFBIG. */
JORVANEL_API int j_socket_send_file(int fd_out, int fd_in, const char* filename,
                                    const uint8_t* sendto, const uint8_t* acl_type);
JORVANEL_API int j_socket_get_send_status(int sendticket);

/**
 * How far a bulk send has come.
 *
 * The transfer advances only while the application receives on the socket
 * that takes its answers, so this is the picture after the last receive call.
 * It can be asked for in every state: a finished send has @p done equal to
 * @p total, a given-up one keeps the bytes acknowledged before it stopped.
 *
 * @param sendticket ticket returned by j_socket_send_buffer(),
 *        j_socket_send_buffer_str(), j_socket_send_file() or a fragmented
 *        addressed or acknowledged send. -1, 0 and 1, which
 *        j_socket_get_send_status() returns unchanged, are never tickets and
 *        name no transfer here: they fail with EINVAL.
 * @param done out: bytes the partner has acknowledged so far. Caller-owned.
 * @param total out: the transfer's length in bytes. Caller-owned.
 * @return 0 on success; -1 with errno EINVAL when no sending transfer has
 *         that ticket (never started, or released with
 *         j_socket_delete_send_context()) or a pointer is null. Nothing is
 *         written on failure.
 */
JORVANEL_API int j_socket_get_send_progress(int sendticket, uint64_t* done, uint64_t* total);

/**
 * Parts of a bulk send that were sent again because their answer did not
 * come in time.
 *
 * @param sendticket ticket of the send, as for j_socket_get_send_progress()
 *        (-1, 0 and 1 fail with EINVAL).
 * @return the number of resends over the whole transfer so far (>= 0; it
 *         stops at INT_MAX); -1 with errno EINVAL when no sending transfer
 *         has that ticket.
 */
JORVANEL_API int j_socket_get_send_resent(int sendticket);

/**
 * How far the transfer this process is receiving from a node has come.
 *
 * The wire does not announce a transfer's length, so @p total is 0 while
 * parts are still arriving and becomes the length once the last part is in.
 * A transfer is handed to the application by the receive call that takes its
 * last part and is then no longer listed; a transfer given up after a
 * time-out is not listed either.
 *
 * @param partner_id the sending node's 8-byte ID. Caller-owned.
 * @param done out: bytes received so far. Caller-owned.
 * @param total out: 0 until the last part has arrived, then the length.
 * @return 0 on success; -1 with errno EINVAL when a pointer is null,
 *         EADDRNOTAVAIL when no transfer from that node is being received.
 *         Nothing is written on failure.
 */
JORVANEL_API int j_socket_get_recv_progress(const uint8_t* partner_id, uint64_t* done,
                                            uint64_t* total);
JORVANEL_API int j_socket_delete_send_context(int sendticket);

/**
 * Sets the largest transfer this socket receives.
 *
 * A sender that never sends a last part would otherwise grow the receiver's
 * memory without bound. The part that would take a receiving transfer past
 * the limit is not taken and not answered; the transfer is given up as on a
 * time-out and counted (j_socket_get_recv_given_up()). The limit applies to
 * the transfers whose parts are read through this socket.
 *
 * @param fd the receiving socket.
 * @param bytes the largest transfer in bytes; the default is 64 MiB
 *        (67 108 864).
 * @return 0; -1 with errno EBADF when fd names no open socket.
 */
JORVANEL_API int j_socket_set_recv_max_size(int fd, uint32_t bytes);

/**
 * The largest transfer the socket receives, in bytes.
 *
 * @param fd the receiving socket.
 * @return the limit; -1 with errno EBADF when fd names no open socket.
 */
JORVANEL_API int64_t j_socket_get_recv_max_size(int fd);

/**
 * Sets how many receiving transfers may be under way at once when a first
 * part arrives through this socket's receive calls.
 *
 * Transfers are listed process-wide, so all receiving transfers of the
 * process count. When a first part arrives while that many are under way, the
 * one that has been idle longest is given up as on a time-out and counted
 * (j_socket_get_recv_given_up()), so that senders forging ever new node IDs
 * cannot hold memory for each of them.
 *
 * @param fd the receiving socket.
 * @param count transfers at once, at least 1; the default is 1024.
 * @return 0; -1 with errno EBADF when fd names no open socket, EINVAL when
 *         count is below 1.
 */
JORVANEL_API int j_socket_set_recv_max_transfers(int fd, int count);

/**
 * How many receiving transfers may be under way at once.
 *
 * @param fd the receiving socket.
 * @return the limit; -1 with errno EBADF when fd names no open socket.
 */
JORVANEL_API int j_socket_get_recv_max_transfers(int fd);

/**
 * Receiving transfers this socket gave up because they passed one of its
 * limits (size or number), since it was opened.
 *
 * @param fd the receiving socket.
 * @return the count (>= 0); -1 with errno EBADF when fd names no open socket.
 */
JORVANEL_API int64_t j_socket_get_recv_given_up(int fd);

/** Direction of a tapped datagram: the socket received it. */
#define J_TAP_IN 1
/** Direction of a tapped datagram: the socket sent it. */
#define J_TAP_OUT 2

/**
 * Observer of every datagram one socket sends and receives, set with
 * j_socket_set_tap(), e.g. to write a capture file.
 *
 * It is called from inside the library's send and receive functions, on the
 * caller's thread, and must return without calling any of the library's
 * socket functions (j_socket_*): it sees the datagram while the library is
 * in the middle of handling it. Functions that touch no socket (packet
 * parsing, the util codecs) may be called.
 *
 * @param user the pointer given to j_socket_set_tap(), passed through.
 * @param direction J_TAP_IN for a datagram the socket received, J_TAP_OUT
 *        for one it sent.
 * @param data the datagram's bytes as they were on the wire (for a received
 *        one, as far as the receive buffer took them). Owned by the library
 *        and valid only during the call; never null.
 * @param len the number of bytes at data; it never exceeds the buffer the
 *        datagram was read into or written from. A received datagram of
 *        zero bytes is handed over with len 0.
 * @param from the sender: for a received datagram, its address and port as
 *        the system reported them; for a sent one, the socket's own address
 *        and port (0.0.0.0 when the socket takes every interface's
 *        datagrams; the port the system gave an unbound socket on its first
 *        send). Network byte order; valid only during the call.
 * @param to the receiver: for a sent datagram, the destination it went to;
 *        for a received one, the socket's own address and port (0.0.0.0
 *        when bound to every interface: the socket does not learn whether
 *        the datagram was sent to this host's address or to a broadcast
 *        address). Network byte order; valid only during the call.
 */
typedef void (*j_socket_tap_fn)(void* user, int direction, const uint8_t* data, size_t len,
                                const struct sockaddr_in* from, const struct sockaddr_in* to);

/**
 * Sets, replaces or removes the tap of a socket: a function the library
 * calls with every datagram the socket sends or receives.
 *
 * A received datagram is handed to the tap as soon as the receive call has
 * read it, before anything looks at it: duplicates, datagrams that are not
 * frames, packets for other nodes, the parts of a transfer (which the
 * receive call takes in without returning them) and packets that
 * j_socket_recv_filtered() then filters out are all tapped. Raw receives
 * (j_socket_recv_raw()) are tapped too. A sent datagram is handed over after
 * each send to one destination that the system accepted, so a socket with
 * three destinations taps a packet three times; a destination whose send
 * failed is not tapped. This covers everything the library sends through
 * the socket: packets, raw datagrams, automatic answers, the parts of
 * transfers and the answers to them.
 *
 * A socket has at most one tap; closing the socket removes it. A socket
 * without a tap costs the send and receive paths one test.
 *
 * @param fd the socket, as returned by j_socket_open().
 * @param fn the function to call, or NULL to remove the tap (also when none
 *        is set).
 * @param user passed unchanged to every call of fn; the library never
 *        dereferences or frees it. It must stay valid until the tap is
 *        removed or the socket closed.
 * @return 0 on success; -1 with errno EBADF when fd names no open socket,
 *         ENOMEM when there is no memory to record the tap (the socket then
 *         keeps its former tap).
 */
JORVANEL_API int j_socket_set_tap(int fd, j_socket_tap_fn fn, void* user);

/* Prints the socket's settings to standard output. */
JORVANEL_API void j_describe_socket(int fd);

JORVANEL_END_DECLS

#endif
