// SPDX-License-Identifier: MIT
/**
 * @file socket.h
 * @brief Sockets: sending and receiving packets, acknowledged sends and bulk
 * transfers.
 *
 * A socket is one IPv4 UDP socket with the node ID, location, destinations
 * and options that the library stamps into and applies to the packets
 * passing through it. It is named by its operating-system descriptor, the
 * handle every function takes; handles that name no socket of the library
 * fail with EBADF or EINVAL, as each function says.
 *
 * The library starts no threads and keeps no timers: the application's
 * receive calls (j_socket_recv() after j_socket_select()) drive the
 * automatic answers, the fragmented transfers and their time-outs. Sockets,
 * transfers and the answer and duplicate memories are process-wide lists:
 * see @ref threads.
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

/** @name Option bits of j_socket::socket_flags
 * For j_socket_set_option() and j_socket_get_option().
 * @{ */
/** The socket is bound to its port. Set by the library on the first
 * receive, raw receive, select, acknowledged or bulk send; callers cannot
 * set it. */
#define SOCKET_BOUND 0x01
/** Answer acknowledgement requests addressed to this socket's node ID,
 * through the answer socket given to j_socket_recv(). Off at open. */
#define SOCKET_AUTOACK 0x02
/** Also return what j_socket_recv() would otherwise drop: packets
 * addressed to other nodes, repeats of answered requests and fragments that
 * were not handed over. Off at open. */
#define SOCKET_RECV_ALL 0x04
/** Serve fragmented transfers: take parts sent to this node and
 * acknowledge them, and take the answers to parts this process sends. Off
 * at open; bulk sends turn it on for both their sockets. */
#define SOCKET_FRAGMENTATION 0x08
/** The destinations are broadcast addresses (set at open). Naming it in
 * j_socket_set_option(), with either mode, replaces the destinations by the
 * first interface's broadcast address. */
#define SOCKET_BROADCAST 0x10
/** Receives wait for a datagram; cleared, the descriptor is non-blocking.
 * On at open. */
#define SOCKET_BLOCKING 0x20
/** Drop packets whose source ID and sequence number are among the last 5
 * accepted by any socket with this option (one memory for the process; in
 * a fresh process it holds the all-zero ID with sequence 0). Each reply to
 * a broadcast arrives once per interface, so this is usually wanted. Off at
 * open. */
#define SOCKET_DUPFILTER 0x40
/** @} */

/** Most destinations a socket sends to (one per local interface). */
#define SOCKET_MAX_INTERFACES 10
/** Tries of an acknowledged send and of each part of a transfer, at open. */
#define SOCKET_DEFAULT_RETRIES 10
/** Milliseconds to wait for an answer per try, at open. */
#define SOCKET_DEFAULT_TIMEOUT_MS 163
/** Datagrams are read into a buffer of this size; longer ones arrive cut. */
#define SOCKET_RECV_BUFFER 311

/** @name Kinds of acknowledgement
 * Carried in bits 1 to 7 of the first data byte of a "CAC" tuple; bit 0
 * is set in an answer and clear in a request.
 * @{ */
/** A whole packet. */
#define CAC_TYPE_SINGLE 0
/** A part of a transfer with more parts to come. */
#define CAC_TYPE_FRAGMENT 1
/** The last part of a transfer. */
#define CAC_TYPE_LAST 2
/** @} */

/**
 * A socket of the library. The record is the library's: read it for
 * diagnostics if you must, change it only through the functions below.
 */
typedef struct j_socket {
    /** The descriptor: the socket's handle. */
    int fd;
    /** The port it sends to and binds to, in network byte order. */
    uint16_t portnum;
    /** The address it binds to, or null for all local addresses. */
    struct sockaddr_in* bind_addr;
    /** Number of destinations in use in @ref dest_addr. */
    int num_interfaces;
    /** Destinations: the broadcast addresses of the local interfaces or
     * addresses set with j_socket_set_ipdest(). */
    struct sockaddr_in dest_addr[SOCKET_MAX_INTERFACES];
    /** Tries of an acknowledged send and of each part of a transfer. */
    int ack_retry;
    /** Milliseconds to wait for an answer per try. */
    uint32_t ack_to;
    /** The node ID stamped into packets sent and compared with the "CAD"
     * tuple of packets received. */
    uint8_t my_id[8];
    /** The location stamped into packets sent. */
    uint8_t my_loc[44];
    /** Sequence number of the last packet sent (starts at random). */
    uint8_t last_seq;
    /** Acknowledgement sequence number of the last acknowledged send
     * (starts at random). */
    uint8_t last_ack_seq;
    /** SOCKET_* bits. */
    int socket_flags;
    /** Link in the process-wide list of sockets; the library's. */
    TAILQ_ENTRY(j_socket) entries;
} j_socket;

/** The list type of the process-wide sockets (a <sys/queue.h> tail queue). */
TAILQ_HEAD(j_socketlist, j_socket);
/** A list of sockets. */
typedef struct j_socketlist j_socketlist;

/**
 * Opens a socket in blocking mode.
 *
 * With @p localip and @p broadcast_add both 0 the socket sends to the
 * broadcast address of every local interface but loopback (at most
 * #SOCKET_MAX_INTERFACES) and binds to all local addresses. Otherwise it
 * sends to @p broadcast_add alone and binds to @p localip (so it receives
 * only datagrams sent to that address, no broadcasts).
 *
 * The default node ID is 1.1, the first interface address that is not
 * 0.0.0.0 (@p localip when given), then the process ID's low byte and next
 * byte. When interface discovery finds no interface at all, the socket has
 * no destination (sends fail with EDESTADDRREQ until
 * j_socket_set_ipdest() gives one) and the address bytes of its ID are
 * 0.0.0.0. The location is all zeros, retries #SOCKET_DEFAULT_RETRIES x
 * #SOCKET_DEFAULT_TIMEOUT_MS ms, #SOCKET_BROADCAST and #SOCKET_BLOCKING are
 * on and every other option off. The socket is not bound until its first
 * receive (see j_socket_send()).
 *
 * @param localip the address to bind to, in network byte order (as
 *        inet_addr() or struct in_addr's s_addr give it), or 0.
 * @param broadcast_add the one destination, in network byte order, or 0.
 * @param port the port to send to and to bind to, in host byte order (only
 *        the low 16 bits are used).
 * @return the socket's handle (its descriptor), which j_socket_close()
 *         releases; -1 with errno:
 *         - EINVAL: interface discovery failed (both addresses 0);
 *         - ENOMEM: no memory for the record;
 *         - the errno of socket(), setsockopt() or fcntl() (e.g. EMFILE).
 */
JORVANEL_API int j_socket_open(uint32_t localip, uint32_t broadcast_add, int port);

/**
 * Closes a socket and releases its record. Transfers that send through it
 * stay listed; their next part fails with EBADF and they time out.
 *
 * @param fd the socket's handle; not to be used afterwards.
 * @return 0; -1 with errno EINVAL when @p fd names no socket, or the errno
 *         of close() (the record is released all the same).
 */
JORVANEL_API int j_socket_close(int fd);

/**
 * Keeps only the first @p counter destinations.
 *
 * @param fd the socket's handle.
 * @param counter how many to keep: at least 1 and fewer than there are.
 * @return 1; -1 with errno EBADF when @p fd names no socket, EINVAL when
 *         @p counter is out of that range.
 */
JORVANEL_API int j_socket_set_num_interfaces(int fd, int counter);

/**
 * Sets the capacity of the process-wide list of answered requests (5 at
 * start), by which #SOCKET_AUTOACK sockets recognise a repeated request: a
 * request whose source ID and acknowledgement sequence number are listed is
 * answered again but not delivered again.
 *
 * An entry is a copy of the request's record without its tuples (flags,
 * destination ID, acknowledgement sequence, peer address, version,
 * location, source ID and sequence). A lower capacity takes effect one
 * eviction per new request; the list always keeps at least one entry.
 *
 * @param counter the capacity; any value is taken.
 * @return 1 (always).
 */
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

/**
 * The capacity of the list of answered requests
 * (j_socket_set_lastacks()).
 *
 * @return the capacity (no failure).
 */
JORVANEL_API int j_socket_get_lastacks(void);

/**
 * The value last stored with j_socket_set_lastdups; it does not change how
 * many packets the duplicate filter remembers.
 * @return the stored value (no failure).
 */
JORVANEL_API int j_socket_get_lastdups(void);

/**
 * Makes one address the socket's only destination, at the socket's port.
 * #SOCKET_BROADCAST stays as it was.
 *
 * @param fd the socket's handle.
 * @param addr the address (network byte order, as struct in_addr holds
 *        it), copied. Caller-owned.
 * @return 0; -1 with errno EBADF when @p fd names no socket, EINVAL when
 *         @p addr is null.
 */
JORVANEL_API int j_socket_set_ipdest(int fd, const struct in_addr* addr);

/**
 * j_socket_set_ipdest() with the address as text.
 *
 * @param fd the socket's handle.
 * @param addr_str exactly four dotted values ("198.51.100.2").
 * @return 0; -1 with errno EINVAL when the text is null or not four values
 *         from 0 to 255, EILSEQ when the system's conversion refuses it,
 *         EBADF when @p fd names no socket.
 */
JORVANEL_API int j_socket_set_ipdest_str(int fd, const char* addr_str);

/**
 * Makes the broadcast addresses of every local interface but loopback the
 * socket's destinations again.
 *
 * @param fd the socket's handle.
 * @return the number of destinations; 0 when discovery finds no interface
 *         (the destinations stay as they were); -1 with errno EINVAL when
 *         @p fd names no socket, ENODEV when the interfaces cannot be
 *         listed.
 */
JORVANEL_API int j_socket_set_ipdest_all(int fd);

/**
 * Makes the socket bind to all local addresses when it is bound (it is
 * bound on its first receive; an already bound socket stays as it is).
 *
 * @param fd the socket's handle.
 * @return 0; -1 with errno EBADF when @p fd names no socket.
 */
JORVANEL_API int j_socket_set_ipsrc_all(int fd);

/**
 * Sets the local address the socket binds to on its first receive; bound
 * to one address, it receives only datagrams sent to it (no broadcasts).
 *
 * @param fd the socket's handle.
 * @param addr the address (network byte order), copied. Caller-owned.
 * @return 0; -1 with errno:
 *         - EBUSY: the socket is bound already;
 *         - EINVAL: @p addr is null;
 *         - EBADF: @p fd names no socket;
 *         - ENOMEM: no memory for the address.
 */
JORVANEL_API int j_socket_set_ipsrc(int fd, const struct in_addr* addr);

/**
 * j_socket_set_ipsrc() with the address as text.
 *
 * @param fd the socket's handle.
 * @param addr_str exactly four dotted values.
 * @return 0; -1 with errno EINVAL (not four values), EILSEQ (refused by the
 *         system's conversion) or the errors of j_socket_set_ipsrc().
 */
JORVANEL_API int j_socket_set_ipsrc_str(int fd, const char* addr_str);

/**
 * Sets the socket's node ID: stamped into packets it sends, answered to
 * when a received packet's "CAD" tuple names it.
 *
 * @param fd the socket's handle.
 * @param id 8 bytes, copied. Caller-owned.
 * @return 0; -1 with errno EBADF when @p fd names no socket, EINVAL when
 *         @p id is null.
 */
JORVANEL_API int j_socket_set_id(int fd, const uint8_t* id);

/**
 * j_socket_set_id() with the ID as text: eight dotted values, or four for
 * the short form ("10.20.30.40" stands for 1.1.1.1.10.20.30.40).
 *
 * @param fd the socket's handle.
 * @param id_str the text. Caller-owned.
 * @return 0; -1 with errno EINVAL when the text is null or not four or
 *         eight values from 0 to 255, EBADF when @p fd names no socket.
 */
JORVANEL_API int j_socket_set_id_str(int fd, const char* id_str);

/**
 * Sets the location stamped into packets the socket sends.
 *
 * @param fd the socket's handle.
 * @param loc 44 bytes, copied. Caller-owned.
 * @return 0; -1 with errno EBADF when @p fd names no socket, EINVAL when
 *         @p loc is null.
 */
JORVANEL_API int j_socket_set_loc(int fd, const uint8_t* loc);

/**
 * j_socket_set_loc() with the location as text of exactly 44 dotted values.
 *
 * @param fd the socket's handle.
 * @param loc_str the text. Caller-owned.
 * @return 0; -1 with errno EINVAL when the text is null or not 44 values
 *         from 0 to 255, EBADF when @p fd names no socket.
 */
JORVANEL_API int j_socket_set_loc_str(int fd, const char* loc_str);

/**
 * Sets or clears option bits.
 *
 * Naming #SOCKET_BROADCAST, with either mode, replaces the destinations by
 * the first interface's broadcast address (when discovery finds no
 * interface they stay as they are). Naming #SOCKET_BLOCKING switches the
 * descriptor's non-blocking flag.
 *
 * @param fd the socket's handle.
 * @param option one or more SOCKET_* bits, not #SOCKET_BOUND.
 * @param mode 1 to set them, 0 to clear them.
 * @return 0; -1 with errno EINVAL when @p fd is 0 or names no socket,
 *         @p option is 0 or holds #SOCKET_BOUND, @p mode is neither 0 nor 1
 *         (the #SOCKET_BROADCAST and #SOCKET_BLOCKING effects have taken
 *         place then) or interface discovery fails for #SOCKET_BROADCAST;
 *         the errno of fcntl() when the blocking mode cannot be switched.
 */
JORVANEL_API int j_socket_set_option(int fd, int option, int mode);

/**
 * Reads option bits.
 *
 * @param fd the socket's handle.
 * @param option one or more SOCKET_* bits.
 * @return those of the bits that are set (0 when none is); -1 with errno
 *         EINVAL when @p fd names no socket or @p option is 0.
 */
JORVANEL_API int j_socket_get_option(int fd, int option);

/**
 * Sets how often and how long an acknowledged send tries, and each part of
 * a transfer sent through this socket. The wait also times the transfers
 * received through it: one is given up when no part came for n x
 * (@p timeout + 13) ms, n being the tries of the socket that acknowledges
 * its parts.
 *
 * @param fd the socket's handle.
 * @param retries tries (0 sends nothing and fails at once with EPROTO).
 * @param timeout milliseconds to wait for the answer to each try.
 * @return 0; -1 with errno EBADF when @p fd names no socket.
 */
JORVANEL_API int j_socket_set_retry(int fd, uint8_t retries, uint32_t timeout);

/**
 * The number of tries (j_socket_set_retry()).
 *
 * @param fd the socket's handle.
 * @return the tries; -1 with errno EINVAL when @p fd names no socket.
 */
JORVANEL_API int j_socket_get_retry(int fd);

/**
 * The wait per try in milliseconds (j_socket_set_retry()).
 *
 * @param fd the socket's handle.
 * @return the wait; 0xFFFFFFFF with errno EINVAL when @p fd names no
 *         socket.
 */
JORVANEL_API uint32_t j_socket_get_timeout(int fd);

/**
 * The socket's node ID.
 *
 * @param fd the socket's handle.
 * @return its 8 bytes inside the socket's record (valid until the socket
 *         is closed); null with errno EINVAL when @p fd names no socket.
 */
JORVANEL_API uint8_t* j_socket_get_id(int fd);

/**
 * The socket's location.
 *
 * @param fd the socket's handle.
 * @return its 44 bytes inside the socket's record (valid until the socket
 *         is closed); null with errno EINVAL when @p fd names no socket.
 */
JORVANEL_API uint8_t* j_socket_get_loc(int fd);

/**
 * One destination address.
 *
 * @param fd the socket's handle.
 * @param device_number which destination, from 0.
 * @return a new array of 4 bytes, the address in dotted order, which the
 *         caller releases with free(); null with errno EBADF when @p fd
 *         names no socket, EINVAL when there is no such destination,
 *         ENOMEM when memory runs out.
 */
JORVANEL_API uint8_t* j_socket_get_ipdest(int fd, int device_number);

/**
 * The address the socket binds to.
 *
 * @param fd the socket's handle.
 * @return a new array of 4 bytes in dotted order, which the caller releases
 *         with free(); 0.0.0.0 for a socket that binds to all addresses;
 *         null with errno EBADF when @p fd names no socket, ENOMEM when
 *         memory runs out.
 */
JORVANEL_API uint8_t* j_socket_get_ipsrc(int fd);

/**
 * The number of destinations.
 *
 * @param fd the socket's handle.
 * @return the number (0 when there is none); -1 with errno EBADF when
 *         @p fd names no socket.
 */
JORVANEL_API int j_socket_get_num_interfaces(int fd);

/**
 * The socket's port.
 *
 * @param fd the socket's handle.
 * @return the port in host byte order; 0xFFFF with errno EINVAL when @p fd
 *         names no socket.
 */
JORVANEL_API uint16_t j_socket_get_port(int fd);

/**
 * The sequence number of the last packet the socket stamped.
 *
 * @param fd the socket's handle.
 * @return the number; 255 with errno EINVAL when @p fd names no socket
 *         (255 is also a valid number: set errno to 0 first to tell them
 *         apart).
 */
JORVANEL_API uint8_t j_socket_get_last_seq(int fd);

/**
 * Whether receives wait (#SOCKET_BLOCKING).
 *
 * @param fd the socket's handle.
 * @return 1 when blocking, 0 when not; -1 with errno EINVAL when @p fd
 *         names no socket.
 */
JORVANEL_API int j_socket_get_blocking(int fd);

/**
 * Whether #SOCKET_BROADCAST is set.
 *
 * @param fd the socket's handle.
 * @return 1 when set, 0 when not; -1 with errno EINVAL when @p fd names no
 *         socket.
 */
JORVANEL_API int j_socket_get_broadcast(int fd);

/**
 * Sends a packet whole, as one datagram to every destination of the
 * socket.
 *
 * Values the packet does not carry are stamped first and stay in it: the
 * version, the socket's location and node ID (marked as set, so they are
 * kept when the packet is sent again, through any socket) and the socket's
 * next sequence number (a new one on every send, unless j_pkt_set_seq()
 * chose one for this send).
 *
 * Sending does not bind: an unbound socket sends from a port the system
 * gives it, so that a send-only socket never takes the unicast datagrams
 * meant for another socket receiving on the same port. Its first receive,
 * raw receive or select binds it to its own port (a fresh descriptor with
 * the socket's options takes the same number); datagrams that reached its
 * port before then are not seen by it.
 *
 * @param fd_out the sending socket's handle.
 * @param pkt the packet, with at least one tuple and not #PKT_MAY_FRAG.
 *        Caller-owned; stamped as said above.
 * @return 1 when at least one destination took the datagram; -1 with
 *         errno:
 *         - EINVAL: @p fd_out names no socket or @p pkt is null;
 *         - EPROTO: the packet has no tuples, is #PKT_MAY_FRAG (send it
 *           with j_socket_send_addressed() or j_socket_send_acked()), or
 *           its tuple list does not match its size;
 *         - EDESTADDRREQ: the socket has no destination;
 *         - ENOMEM: no memory for the frame;
 *         - the errno of sendto() for the last destination that failed
 *           (e.g. ENETUNREACH), when none took it.
 */
JORVANEL_API int j_socket_send(int fd_out, j_packet* pkt);

/**
 * Sends bytes as they are, as one datagram to every destination of the
 * socket (no framing, no stamping).
 *
 * @param fd_out the sending socket's handle.
 * @param data the bytes. Caller-owned.
 * @param len number of bytes, at least 1.
 * @return 1 when at least one destination took them; -1 with errno EINVAL
 *         (@p fd_out names no socket, @p data null), EDESTADDRREQ (no
 *         destination) or the errno of sendto() for the last destination
 *         that failed.
 */
JORVANEL_API int j_socket_send_raw(int fd_out, const uint8_t* data, size_t len);

/**
 * Sends a packet to one node: adds a "CAD" tuple naming it and sends as
 * j_socket_send() does (the datagram still goes to every destination; the
 * other nodes drop it). The tuple stays in the packet.
 *
 * A #PKT_MAY_FRAG packet is not sent whole: its first tuple's data are sent
 * to the node as a fragmented transfer (see j_frag_init_send()), which the
 * receive calls of a socket with #SOCKET_FRAGMENTATION drive.
 *
 * @param fd_out the sending socket's handle.
 * @param pkt the packet. Caller-owned.
 * @param id the node's 8-byte ID. Caller-owned.
 * @return 1 for a packet sent whole; the transfer's send ticket (any int
 *         but -1, 0 and 1) for a #PKT_MAY_FRAG packet; -1 with errno:
 *         - EINVAL: @p pkt or @p id is null, or (for a transfer) @p fd_out
 *           names no socket or the packet has no tuple;
 *         - ENOMEM: the "CAD" tuple could not be added (also when it does
 *           not fit in the packet's 64 bytes);
 *         - the errors of j_socket_send(), or for a transfer those of
 *           j_frag_init_send() (EBUSY, EACCES, ENOMEM).
 */
JORVANEL_API int j_socket_send_addressed(int fd_out, j_packet* pkt, const uint8_t* id);

/**
 * j_socket_send_addressed() with the node ID as text.
 *
 * @param fd_out the sending socket's handle.
 * @param pkt the packet. Caller-owned.
 * @param id_str at least eight dotted values (the short form of four is
 *        not taken here; values after the eighth are ignored).
 * @return as j_socket_send_addressed(); in addition -1 with errno EINVAL
 *         when the text is null or has fewer than eight values, EILSEQ when
 *         it is not dotted decimal. Nothing is sent then.
 */
JORVANEL_API int j_socket_send_addressed_str(int fd_out, j_packet* pkt, const char* id_str);

/**
 * Sends a packet to one node and waits for its acknowledgement.
 *
 * Adds a "CAD" tuple naming the node (unless the packet has one, which is
 * used) and a "CAC" request with the next acknowledgement sequence number
 * of @p fd_out (or the number set with j_pkt_set_seq()); both stay in the
 * packet. Use a fresh packet for each acknowledged send: a packet sent this
 * way once carries its first "CAC" request, which the node echoes, so a
 * second acknowledged send of it is never matched and fails with EPROTO.
 * Then up to
 * j_socket_get_retry() times: sends it through @p fd_out and reads
 * @p fd_in (with j_socket_recv(), @p fd_out as the answer socket) for up to
 * j_socket_get_timeout() ms until the node answers. Packets other than the
 * answer that arrive on @p fd_in meanwhile are read and released: the
 * caller does not see them.
 *
 * @p fd_in is bound before the first try, so that no answer is lost to an
 * unbound socket, and made non-blocking for the wait (its mode is restored
 * on return). Answers name the requesting node, so @p fd_in must carry
 * @p fd_out's node ID.
 *
 * A #PKT_MAY_FRAG packet is sent as a fragmented transfer instead (as by
 * j_socket_send_addressed(), with #SOCKET_FRAGMENTATION turned on for
 * @p fd_in); the call returns its ticket at once.
 *
 * @param fd_out the sending socket's handle.
 * @param fd_in the socket that receives the answer (it may be @p fd_out).
 * @param pkt the packet. Caller-owned.
 * @param id the node's 8-byte ID; may be null when the packet carries a
 *        "CAD" tuple. Caller-owned.
 * @return 1 when the node acknowledged; a send ticket for a #PKT_MAY_FRAG
 *         packet; -1 with errno:
 *         - EPROTO: no answer after every try, or the node answered
 *           without a "CAC" tuple;
 *         - EINVAL: a handle names no socket, @p pkt is null, @p id is
 *           null without a "CAD" tuple in the packet, or that tuple is not
 *           8 bytes;
 *         - ENOMEM: a control tuple could not be added (also when it does
 *           not fit in the packet's 64 bytes);
 *         - ENOTCONN: @p fd_in could not be bound;
 *         - the errno of fcntl() when its blocking mode cannot be switched;
 *         - for a transfer, the errors of j_frag_init_send().
 */
JORVANEL_API int j_socket_send_acked(int fd_out, int fd_in, j_packet* pkt, const uint8_t* id);

/**
 * j_socket_send_acked() with the node ID as text.
 *
 * @param fd_out the sending socket's handle.
 * @param fd_in the socket that receives the answer.
 * @param pkt the packet. Caller-owned.
 * @param id_str at least eight dotted values (values after the eighth are
 *        ignored), or null when the packet carries a "CAD" tuple.
 * @return as j_socket_send_acked(); in addition -1 with errno EINVAL when
 *         the text has fewer than eight values, EILSEQ when it is not
 *         dotted decimal. Nothing is sent then.
 */
JORVANEL_API int j_socket_send_acked_str(int fd_out, int fd_in, j_packet* pkt, const char* id_str);

/**
 * Receives one packet.
 *
 * Binds the socket on its first call. With #SOCKET_FRAGMENTATION it first
 * runs the transfer timers (resends, give-ups). Then it reads a datagram
 * (at most #SOCKET_RECV_BUFFER bytes) and decides:
 * - a duplicate under #SOCKET_DUPFILTER is dropped;
 * - a packet without a "CAD" tuple is returned;
 * - one whose first "CAD" names another node (a "CAD" of fewer than 8 bytes
 *   names none) is dropped, or returned with #SOCKET_RECV_ALL;
 * - addressed to this node without a "CAC" tuple: returned;
 * - a first "CAC" without data or of an unknown kind: refused (EAGAIN);
 * - an answer to a whole packet: returned; an answer to a part of a
 *   transfer this process sends: the transfer moves on, and the answer is
 *   returned;
 * - a request for a whole packet: returned; with #SOCKET_AUTOACK it is
 *   answered through @p fd_out first (#PKT_ACKED), and a repeat of a
 *   request already answered is answered again but dropped (returned with
 *   #SOCKET_RECV_ALL);
 * - a part of a transfer sent to this node: served only with
 *   #SOCKET_FRAGMENTATION and an open @p fd_out to acknowledge it through.
 *   A transfer finished by the part (its first included) is returned as
 *   one packet from the partner whose one tuple holds all the data. A part
 *   taken without finishing a transfer, and a part not served, end the call
 *   with EPROTO (or are returned with #SOCKET_RECV_ALL).
 *
 * A blocking socket waits for a datagram and reads on past datagrams that
 * are not frames and past dropped packets; a non-blocking one returns null
 * with EAGAIN instead. A receive time-out set on the descriptor
 * (setsockopt() with SO_RCVTIMEO) bounds each wait of a blocking socket:
 * when it passes without a datagram, the call returns null with EAGAIN.
 * One blocking call then both waits and reads, where j_socket_select()
 * before a non-blocking receive takes two system calls.
 *
 * @param fd_in the receiving socket's handle.
 * @param fd_out the socket that sends answers and acknowledgements (it may
 *        be @p fd_in), or 0 for none: then nothing is answered and no
 *        transfer is served.
 * @return a new packet, which the caller releases with j_pkt_free(); null
 *         with errno:
 *         - EAGAIN: nothing to return now (non-blocking socket: nothing
 *           waiting, or the datagram was dropped; blocking socket: its
 *           receive time-out passed; either mode: a refused "CAC");
 *         - EILSEQ: the datagram is not a valid frame (non-blocking only);
 *         - EPROTO: a part of a transfer was taken or not served, with
 *           nothing to deliver yet (either mode): call again;
 *         - EBADF: @p fd_in names no socket;
 *         - ENOTCONN: the socket could not be bound;
 *         - ENOMEM: memory ran out (also for a finished transfer that could
 *           not be handed over, which is then given up).
 */
JORVANEL_API j_packet* j_socket_recv(int fd_in, int fd_out);

/**
 * Receives as j_socket_recv() until a packet matches a filter chain;
 * packets that do not match are released.
 *
 * @param fd_in the receiving socket's handle.
 * @param fd_out the answer socket, as for j_socket_recv().
 * @param filter the key of the chain (j_filter_create()).
 * @return a new matching packet, which the caller releases with
 *         j_pkt_free(); null with errno:
 *         - EAGAIN: j_socket_recv() returned nothing (whatever its
 *           reason), or a non-blocking socket received a packet that did
 *           not match;
 *         - EINVAL or ENOENT: the filter key is 0 or names no chain (the
 *           packet received is released);
 *         - EBADF: @p fd_in names no socket.
 */
JORVANEL_API j_packet* j_socket_recv_filtered(int fd_in, int fd_out, int filter);

/**
 * Receives one datagram's bytes as they are: no parsing, no answers, no
 * duplicate filter. Binds the socket on its first call.
 *
 * @param fd_in the receiving socket's handle.
 * @param buf where the bytes go. Caller-owned.
 * @param size room in @p buf; a longer datagram is cut.
 * @return the number of bytes stored; -1 with errno EBADF (@p fd_in names
 *         no socket), EINVAL (@p buf null with room given), ENOTCONN (the
 *         socket could not be bound) or the errno of recvfrom() (EAGAIN on
 *         a non-blocking socket with nothing waiting).
 */
JORVANEL_API ssize_t j_socket_recv_raw(int fd_in, uint8_t* buf, size_t size);

/**
 * Waits until a datagram can be read from the socket. Binds the socket on
 * its first call.
 *
 * A datagram waiting does not mean j_socket_recv() returns a packet (it may
 * be dropped or refused); pair this with a non-blocking socket so that the
 * receive does not wait for the next one.
 *
 * @param fd the socket's handle.
 * @param milliseconds longest wait; 0 only looks.
 * @return 1 when a datagram is waiting, 0 when the time passed; -1 with
 *         errno EBADF (@p fd names no socket), ENOTCONN (the socket could
 *         not be bound) or the errno of poll() (EINTR: a signal came).
 */
JORVANEL_API int j_socket_select(int fd, uint16_t milliseconds);

/**
 * Starts sending a buffer to one node as a fragmented transfer named by a
 * send ticket, and sends its first part.
 *
 * Both sockets get #SOCKET_FRAGMENTATION and @p fd_in is bound. The
 * transfer advances only while the application receives on @p fd_in
 * (j_socket_recv(fd_in, fd_out)): each answer sends the next part, and
 * unanswered parts are resent after j_socket_get_timeout() ms of @p fd_in,
 * up to j_socket_get_retry() times of @p fd_out, before the transfer is
 * given up. Ask j_socket_get_send_status() until it is no longer
 * #FRAG_ACTIVE, then release the transfer with
 * j_socket_delete_send_context(); until then a new transfer to the same node
 * fails.
 *
 * @param fd_out the sending socket's handle; must be non-blocking.
 * @param fd_in the socket that receives the answers (it may be @p fd_out).
 * @param buf @p len bytes, copied. Caller-owned; may be null when @p len
 *        is 0.
 * @param len number of bytes (0 sends one empty part).
 * @param sendto the node's 8-byte ID. Caller-owned.
 * @param acl_type the 2-byte type code of the tuples that carry the data.
 *        Caller-owned.
 * @return the send ticket (any int but -1, 0 and 1); -1 with errno:
 *         - EINVAL: a handle names no socket or a pointer is null;
 *         - EBADF: @p fd_out is blocking;
 *         - EBUSY: a transfer with that node is under way (either
 *           direction);
 *         - EACCES: a finished transfer with that node has not been
 *           released;
 *         - ENOMEM: memory ran out (nothing was started).
 */
JORVANEL_API int j_socket_send_buffer(int fd_out, int fd_in, const uint8_t* buf, uint32_t len,
                                      const uint8_t* sendto, const uint8_t* acl_type);

/**
 * j_socket_send_buffer() with the node ID and type code as text.
 *
 * @param fd_out the sending socket's handle; must be non-blocking.
 * @param fd_in the socket that receives the answers.
 * @param buf @p len bytes, copied. Caller-owned.
 * @param len number of bytes.
 * @param sendto exactly eight dotted values.
 * @param acl_type the type code text, packed as j_util_str2acl() does.
 * @return as j_socket_send_buffer(); in addition -1 with errno EILSEQ when
 *         @p sendto is null or not exactly eight values, EINVAL when
 *         @p acl_type is null.
 */
JORVANEL_API int j_socket_send_buffer_str(int fd_out, int fd_in, const uint8_t* buf, uint32_t len,
                                          const char* sendto, const char* acl_type);

/**
 * j_socket_send_buffer() with the whole content of a file.
 *
 * The file is read to its end, so pipes and devices that cannot seek work
 * too.
 *
 * @param fd_out the sending socket's handle; must be non-blocking.
 * @param fd_in the socket that receives the answers.
 * @param filename the file's path. Caller-owned.
 * @param sendto the node's 8-byte ID. Caller-owned.
 * @param acl_type the 2-byte type code. Caller-owned.
 * @return as j_socket_send_buffer(); in addition -1 with errno EINVAL when
 *         the file cannot be opened, EFBIG when it holds 4 GiB or more, the
 *         errno of the read (EIO when none is given) when reading fails.
 */
JORVANEL_API int j_socket_send_file(int fd_out, int fd_in, const char* filename,
                                    const uint8_t* sendto, const uint8_t* acl_type);

/**
 * The state of a bulk send.
 *
 * @param sendticket a ticket from j_socket_send_buffer(),
 *        j_socket_send_buffer_str(), j_socket_send_file() or a fragmented
 *        addressed or acknowledged send. -1, 0 and 1 (the results of a
 *        failed or a whole-packet send) are returned unchanged.
 * @return #FRAG_ACTIVE (0) while parts remain, #FRAG_FINISHED (1) when
 *         every byte was acknowledged, #FRAG_ABORTED (2) when the node
 *         stopped answering; -1 with errno EINVAL when no transfer has that
 *         ticket (never started, or released).
 */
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
 * last part; for 3260 ms after that (the time in which its last part may
 * come again, see frag.h) it is still reported, with @p done and @p total
 * both its length. A transfer given up after a time-out is not reported.
 *
 * @param partner_id the sending node's 8-byte ID. Caller-owned.
 * @param done out: bytes received so far. Caller-owned.
 * @param total out: 0 until the last part has arrived, then the length.
 * @return 0 on success; -1 with errno EINVAL when a pointer is null,
 *         EADDRNOTAVAIL when no transfer from that node is being received
 *         or was handed over in the last 3260 ms. Nothing is written on
 *         failure.
 */
JORVANEL_API int j_socket_get_recv_progress(const uint8_t* partner_id, uint64_t* done,
                                            uint64_t* total);

/**
 * Releases a bulk send in any state, with its data; a transfer under way
 * stops sending.
 *
 * @param sendticket the ticket. -1, 0 and 1 are never tickets.
 * @return 1; -1 with errno EINVAL when no sending transfer has that ticket
 *         (never started, released already, or -1, 0 or 1).
 */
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

/**
 * Prints the socket's settings (port, addresses, retries, ID, location,
 * options) to standard output, for people to read; the layout may change.
 *
 * @param fd the socket's handle; for one that names no socket, "NO SUCH
 *        SOCKET" is printed.
 */
JORVANEL_API void j_describe_socket(int fd);

JORVANEL_END_DECLS

#endif
