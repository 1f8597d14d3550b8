// SPDX-License-Identifier: MIT
// Internal interface of the socket unit, shared with the fragmentation engine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include <libjorvanel/socket.h>

#include "_frag.h"
#include "_index.h"
#include "_packet.h"

namespace jorvanel {

// The requests answered automatically, to tell a further try whose answer
// was lost from a new request: a list of copies of their records (source ID
// and acknowledgement sequence), oldest first, and beside it an index of them
// by both. Entries enter and leave through _recv_decide and _lastacks_clear
// only.
struct RepeatList {
    struct Key {
        static const uint8_t* id(const j_packet& p) { return p.j_src_id; }
        static uint8_t extra(const j_packet& p) { return p.j_ack_seq; }
    };
    explicit RepeatList(j_packetlist& entries) : list(entries) {}
    RepeatList(const RepeatList&) = delete;
    RepeatList& operator=(const RepeatList&) = delete;

    j_packetlist& list;
    NodeIndex<j_packet, Key> index;
};

// Process-wide state of the socket unit. Callers serialise all calls.
extern j_socketlist j_allsockets;
// The last-acks list, and the same list with its index for the receive path.
extern j_packetlist j_lastacks;
extern RepeatList repeat_list;
extern int max_lastacks;
extern int max_lastdups;
extern int next_sendticket;

// The socket found by the last look-up that found one. Most calls name the
// socket of the call before (a receive loop, a burst of sends), and walking
// the list touches every record in front of it. j_socket_close forgets the
// socket it closes, so the memo never names a released record.
struct SocketMemo {
    int fd = -1;
    j_socket* sock = nullptr;
};
extern SocketMemo socket_memo;

// The list walk behind _socket_lookup; remembers what it finds.
j_socket* _socket_lookup_listed(int fd, int code);

// Every look-up of a socket by its handle: the record whose fd equals the
// handle, or null. An exported operation passes the code it documents for a
// handle that names no socket (EBADF for most, EINVAL for some) and errno is
// set to it; inside the library, where errno is not written, `code` is 0.
inline j_socket* _socket_lookup(int fd, int code) {
    if (socket_memo.sock != nullptr && socket_memo.fd == fd)
        return socket_memo.sock;
    return _socket_lookup_listed(fd, code);
}
// The list walk behind _socket_lookup_listed, which alone calls it in the
// library (tests reach records through it).
j_socket* _get_socket(int fd);
// Sets (mode 1) or clears (mode 0) the option bits; 0, or -EINVAL (no socket,
// no option, another mode, no interface list for SOCKET_BROADCAST) or the
// -errno of fcntl for SOCKET_BLOCKING.
int _socket_set_option(j_socket* sock, int option, int mode);
// Answers a received request with ACM, CAC (is_ack set) and CAD through fd_out:
// 0, or -EINVAL (no packet, no open socket), -EPROTO (no CAC, no 8-byte CAD),
// -ENOMEM, or the send's code.
int _send_ack(int fd_out, j_packet* p);
// The same answer from its parts: the request's source ID (8 bytes), its
// first CAC and its first CAD; 0 or -errno as _send_ack.
int _send_answer(int fd_out, const uint8_t* src_id, const TupleRef& cac, const TupleRef& cad);
// Stamps the socket's version, location, source ID and next sequence number
// on what the packet lacks and sends its frame to every destination: 1 when
// one of them took it, else -errno (-EPROTO for an empty or fragmentable
// packet, -EDESTADDRREQ without destinations).
int _socket_send_packet(j_socket* sock, j_packet* pkt);
// Sends a packet of the socket's own made of these serialized tuples, as
// _socket_send_packet sends a new packet holding them: the socket's version,
// location and next sequence number, and src_id (8 bytes; the socket's ID
// when null). The frame is written straight from the bytes. 1 or -errno as
// _socket_send_packet (-EPROTO for no tuples or more than PKT_MAX_PAYLOAD
// bytes).
int _socket_send_payload(j_socket* sock, const uint8_t* src_id, std::span<const uint8_t> payload);
// Receives one packet on the socket as j_socket_recv does, answering through
// fd_out: 0 with the packet in `out`, or -errno (-EAGAIN, -EILSEQ, -EPROTO,
// -ENOMEM, -ENOTCONN); nothing in errno.
int _socket_receive(j_socket* sock, int fd_out, PacketPtr& out);
// Advances next_sendticket, never handing out -1, 0 or 1.
void _next_ticket();

// The limits a socket sets on the transfers it receives (the defaults for
// a socket that never changed them), and the count of transfers it gave up
// for passing one.
RecvLimits _socket_recv_limits(int fd);
void _socket_count_given_up(int fd, int count);

// A new UDP descriptor with the options of every socket of the library
// (SO_REUSEADDR, SO_BROADCAST); -errno on failure.
int _udp_descriptor();

// Binds the socket on its first receive, raw receive, select, acknowledged
// or bulk send (for its answer socket); 0, or -ENOTCONN when the bind fails.
// Sending alone never binds: a send-only socket bound to the shared port
// would take the unicast datagrams meant for the socket that receives there.
// A socket that sent before it received was given a port of the system's by
// that send; a fresh descriptor bound to its own port takes its number.
// The test of the bound flag is inline, the first bind out of line.
int _socket_bind_first(j_socket* sock);
inline int _socket_bind_once(j_socket* sock) {
    if ((sock->socket_flags & SOCKET_BOUND) != 0) [[likely]]
        return 0;
    return _socket_bind_first(sock);
}

// Size of the buffer a datagram is read into; longer datagrams arrive cut.
inline constexpr std::size_t RECV_BUFFER_SIZE = SOCKET_RECV_BUFFER;
// A frame is the 54-byte header, the payload and the 2-byte CRC.
inline constexpr std::size_t FRAME_OVERHEAD = PKT_HEADER_LEN + PKT_CRC_LEN;
// Entries of the process-wide duplicate ring (fixed; max_lastdups is only stored).
inline constexpr int DUP_RING_SIZE = 5;
// Longest wait between two receives on the answer socket of an acknowledged
// send while nothing arrives.
inline constexpr unsigned long ACK_POLL_PAUSE_MS = 2;

// The last DUP_RING_SIZE (source ID, sequence number) pairs accepted by a
// socket with SOCKET_DUPFILTER. All entries start as the zero ID with
// sequence 0, so such a packet counts as a duplicate in a fresh process.
struct DupRing {
    uint8_t lastdups_srcid[DUP_RING_SIZE][PKT_ID_LEN] = {};
    uint8_t lastdups_seq[DUP_RING_SIZE] = {};
    int lastdup = 0;

    // True when the pair is in the ring; otherwise it is written over the
    // oldest entry and false is returned.
    bool seen_or_record(const uint8_t* srcid, uint8_t seq);
};
extern DupRing lastdups;

// What the receive path does with a parsed datagram.
enum class RecvVerdict {
    Return,      // hand the packet to the caller
    Drop,        // release; a blocking socket reads on, else EAGAIN
    Reject,      // release, EAGAIN in either mode (unknown CAC type)
    Consumed,    // a fragment not processed: returned with SOCKET_RECV_ALL, else EPROTO
    FragmentAck, // acknowledgement of a part we sent: advance the transfer, then return
    Fragment,    // a part of a transfer sent to us: feed the engine
};

struct RecvDecision {
    RecvVerdict verdict;
    // Answer the request through the answer socket before acting on the verdict.
    bool answer;
};

// The socket settings the decision depends on.
struct RecvSettings {
    int socket_flags;
    const uint8_t* my_id; // 8 bytes
    bool answer_given;    // an answer socket was named (fd_out not 0)
    bool answer_open;     // fd_out names an open socket of the registry
};

// Decides what a parsed datagram means for a socket: duplicate ring,
// addressing by the first CAD tuple, dispatch on the first CAC tuple and
// repeat suppression through the last-acks list. It sends and receives
// nothing; it updates the ring and the list as the receive path does.
RecvDecision _recv_decide(const j_packet& pkt, const RecvSettings& settings, DupRing& ring,
                          RepeatList& lastacks, int max_acks);
// The same with the packet's first CAD and CAC tuples already known (as
// _pkt_parse finds them), so that its tuple list is not walked again.
RecvDecision _recv_decide(const j_packet& pkt, const ControlTuples& control,
                          const RecvSettings& settings, DupRing& ring, RepeatList& lastacks,
                          int max_acks);

// A frame that answers a part of a transfer this node sends, as parsing it
// and _recv_decide would find (verdict FragmentAck): a valid frame whose
// first CAD names my_id and whose first CAC is an answer to a part. Its
// source ID points into the frame; seq is the frame's sequence number (for
// the duplicate ring, which the caller consults) and ack_seq the packet's
// j_ack_seq. Decided from the bytes alone, so that the transfer's next part
// leaves before the answer is made into the packet the caller gets.
struct PartAnswer {
    const uint8_t* src_id;
    uint8_t seq;
    uint8_t ack_seq;
};
std::optional<PartAnswer> _part_answer(std::span<const uint8_t> frame, const uint8_t* my_id);

// A frame that is a part of a transfer sent to this node, as parsing it and
// _recv_decide would find (verdict Fragment, given a socket that serves
// transfers): a valid frame whose first CAD names my_id and whose first CAC
// asks for an answer to a part. The part's view points into the frame, with
// the values _part_view gives for the parsed packet; seq is the frame's
// sequence number (for the duplicate ring, which the caller consults).
// Decided from the bytes alone, so that a part is taken and answered
// without making a packet of it.
struct PartRequest {
    PartView part;
    uint8_t seq = 0;
};
std::optional<PartRequest> _part_request(std::span<const uint8_t> frame, const uint8_t* my_id);

// What a packet received during an acknowledged send is to the sender.
enum class AckMatch {
    Other,    // not the answer: released, the wait goes on
    NoCac,    // from the destination with ACM but without CAC: the send fails (EPROTO)
    Answered, // ACM and a first CAC of 0x01 and the acknowledgement sequence number
};
AckMatch _ack_match(const j_packet& p, const uint8_t* dest, uint8_t ack_seq);

// Removes and releases every entry of a last-acks list (for tests).
void _lastacks_clear(RepeatList& lastacks);

} // namespace jorvanel
