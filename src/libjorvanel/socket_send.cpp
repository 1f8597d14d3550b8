// SPDX-License-Identifier: MIT
// Send path of the socket unit: stamping and framing a packet, raw sends to
// every destination, send tickets, the acknowledgement answer, and the
// addressed and acknowledged sends.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <libjorvanel/frag.h>
#include <libjorvanel/util.h>

#include "_acktypes.h"
#include "_packet.h"
#include "_payload.h"
#include "_socket.h"
#include "_tap.h"
#include "_util.h"
#include "_common.h"

namespace jorvanel {

int next_sendticket = 2;

namespace {

// Requests of a single packet carry CAC bytes {0x00, seq}; their answers {0x01, seq}.
constexpr std::size_t CAC_LEN = 2;
constexpr std::size_t CAD_LEN = PKT_ID_LEN;
// Tickets that j_socket_get_send_status treats as values, never handed out.
constexpr int FIRST_TICKET_AFTER_WRAP = 2;

// Milliseconds elapsed from start to now on the wrapping 32-bit clock.
uint32_t elapsed_ms(uint32_t start, uint32_t now) {
    return now - start;
}

// Hands the first tuple of a PKT_MAY_FRAG packet to the transfer engine as a
// new transfer to id under a fresh ticket; 0 and the ticket, or -errno.
int start_transfer(int fd_out, const j_packet* pkt, const uint8_t* id, int& ticket) {
    j_acl_tuple* first = j_acl_first(pkt);
    if (first == nullptr || id == nullptr || first->acl_len > UINT32_MAX)
        return -EINVAL;
    _next_ticket();
    ticket = next_sendticket;
    return _frag_begin_send(fd_out, id, first->acl_data, static_cast<uint32_t>(first->acl_len),
                            first->acl_type, ticket);
}

// Sends the bytes as one datagram to every destination of the socket; 1
// when at least one took them, else the -errno of the last failure.
int send_to_destinations(const j_socket* sock, const uint8_t* data, std::size_t len) {
    // Sending does not bind: an unbound socket sends from a port of the
    // system's, and its first receive binds it to its own port then.
    int result = -EDESTADDRREQ; // reported when the socket has no destination at all
    const SocketTap* tap = _socket_tap(sock->fd);
    for (int i = 0; i < sock->num_interfaces; ++i) {
        const ssize_t sent =
            sendto(sock->fd, data, len, 0, reinterpret_cast<const sockaddr*>(&sock->dest_addr[i]),
                   sizeof sock->dest_addr[i]);
        if (sent > 0) {
            result = 1;
            if (tap != nullptr) {
                // Asked after the send: an unbound socket has its port only then.
                const sockaddr_in from = _socket_local_address(sock->fd);
                tap->fn(tap->user, J_TAP_OUT, data, std::min(static_cast<std::size_t>(sent), len),
                        &from, &sock->dest_addr[i]);
            }
        } else if (result < 0) {
            result = -errno;
        }
    }
    return result;
}

// The frame of a packet whose tuples were set from more bytes than a packet
// may carry (j_pkt_set_payload does not hold them to the limit): built on
// the heap and sent as it is.
int send_long_frame(const j_socket* sock, j_packet* pkt) {
    if (pkt->j_payload_size > SIZE_MAX - FRAME_OVERHEAD)
        return -ENOMEM;
    const std::size_t frame_len = _pkt_frame_len(pkt->j_payload_size);
    std::unique_ptr<uint8_t, FreeDeleter> frame(static_cast<uint8_t*>(std::malloc(frame_len)));
    if (frame == nullptr)
        return -ENOMEM;
    const ssize_t built = _pkt_build_frame(pkt, std::span<uint8_t>(frame.get(), frame_len));
    pkt->j_flags &= ~PKT_HAS_SEQ;
    if (built < 0)
        return static_cast<int>(built);
    return send_to_destinations(sock, frame.get(), static_cast<std::size_t>(built));
}

// The destination of an acknowledged send, its CAD and CAC added to the
// packet: 0, or -EINVAL (no destination, a CAD that is no node ID), -ENOMEM.
int address_request(j_packet* pkt, const uint8_t* id, uint8_t ack_seq,
                    std::array<uint8_t, PKT_ID_LEN>& dest) {
    if (const j_acl_tuple* cad = _find_tuple(*pkt, ACL_TYPE_CAD); cad != nullptr) {
        if (cad->acl_len != CAD_LEN)
            return -EINVAL;
        std::memcpy(dest.data(), cad->acl_data, CAD_LEN);
    } else {
        if (id == nullptr)
            return -EINVAL;
        std::memcpy(dest.data(), id, CAD_LEN);
        if (j_acl_add(pkt, ACL_TYPE_CAD, dest.data(), CAD_LEN, 0) < 0)
            return -ENOMEM;
    }
    const std::array<uint8_t, CAC_LEN> cac{ACLACKData::make(false, CAC_TYPE_SINGLE).raw, ack_seq};
    if (j_acl_add(pkt, ACL_TYPE_CAC, cac.data(), cac.size(), 0) < 0)
        return -ENOMEM;
    return 0;
}

// The tries of an acknowledged send of a single packet, the answer socket
// non-blocking: 1 when answered, else -EPROTO (or the code of a step that
// failed before the first try).
int send_and_await(j_socket* out, j_socket* in, j_packet* pkt, const uint8_t* id) {
    // Bound before the first try, so that the answer to it is not lost to a
    // socket that nothing listens on yet.
    if (const int rc = _socket_bind_once(in); rc < 0)
        return rc;
    const uint8_t ack_seq = (pkt->j_flags & PKT_HAS_SEQ) != 0
                                ? pkt->j_seq
                                : static_cast<uint8_t>(out->last_ack_seq + 1);
    ++out->last_ack_seq;
    std::array<uint8_t, PKT_ID_LEN> dest{};
    if (const int rc = address_request(pkt, id, ack_seq, dest); rc < 0)
        return rc;

    const int tries = out->ack_retry;
    for (int attempt = 0; attempt < tries; ++attempt) {
        // A try that could not be sent is waited for like a lost one.
        static_cast<void>(_socket_send_packet(out, pkt));
        const uint32_t started = j_util_getmstime();
        for (;;) {
            const uint32_t waited = elapsed_ms(started, j_util_getmstime());
            if (waited >= out->ack_to)
                break;
            // Wait only until a datagram arrives or the pause is over: on a
            // busy port everything already waiting is read one after the
            // other without a pause, so the answer is seen as soon as it
            // comes instead of behind a queue of other traffic. The receive
            // runs at least once a pause, as it drives the socket's transfer
            // timers too.
            pollfd readable{in->fd, POLLIN, 0};
            const auto pause = std::min<uint32_t>(out->ack_to - waited, ACK_POLL_PAUSE_MS);
            ::poll(&readable, 1, static_cast<int>(pause));
            PacketPtr reply;
            if (_socket_receive(in, out->fd, reply) < 0)
                continue;
            switch (_ack_match(*reply, dest.data(), ack_seq)) {
            case AckMatch::Answered:
                return 1;
            case AckMatch::NoCac:
                return -EPROTO;
            case AckMatch::Other:
                break;
            }
        }
    }
    return -EPROTO;
}

int fail(int code) {
    errno = -code;
    return -1;
}

} // namespace

void _next_ticket() {
    // Computed unsigned: the counter wraps from the largest to the smallest int.
    next_sendticket = static_cast<int>(static_cast<uint32_t>(next_sendticket) + 1u);
    if (next_sendticket == 0 || next_sendticket == 1 || next_sendticket == -1)
        next_sendticket = FIRST_TICKET_AFTER_WRAP;
}

AckMatch _ack_match(const j_packet& p, const uint8_t* dest, uint8_t ack_seq) {
    if (std::memcmp(p.j_src_id, dest, PKT_ID_LEN) != 0 || _find_tuple(p, ACL_TYPE_ACM) == nullptr)
        return AckMatch::Other;
    const j_acl_tuple* cac = _find_tuple(p, ACL_TYPE_CAC);
    if (cac == nullptr)
        return AckMatch::NoCac;
    const ACLACKData answer = ACLACKData::make(true, CAC_TYPE_SINGLE);
    if (cac->acl_len >= CAC_LEN && cac->acl_data[0] == answer.raw && cac->acl_data[1] == ack_seq)
        return AckMatch::Answered;
    return AckMatch::Other;
}

int _send_answer(int fd_out, const uint8_t* src_id, const TupleRef& cac, const TupleRef& cad) {
    j_socket* sock = _socket_lookup(fd_out, 0);
    if (sock == nullptr)
        return -EINVAL;
    // The answer's source ID is the request's 8-byte CAD and its CAC echoes the
    // request's first CAC byte: a shorter CAD or an empty CAC cannot be answered.
    if (!cac || !cad || cad.len < CAD_LEN || cac.len == 0)
        return -EPROTO;
    // ACM, the request's CAC with is_ack set (the request itself is never
    // changed), and the request's source as CAD. Every answer is sent on the
    // path of parts and single requests alike, so it is written straight
    // into its frame. A CAC too long for one packet cannot be echoed.
    Payload answer;
    uint8_t* echo = nullptr;
    if (answer.add(ACL_TYPE_ACM, nullptr, 0) == nullptr ||
        (echo = answer.add(cac.type, cac.data, cac.len)) == nullptr ||
        answer.add(ACL_TYPE_CAD, src_id, CAD_LEN) == nullptr)
        return -ENOMEM;
    echo[0] |= ACLACKData::make(true, 0).raw;
    const int rc = _socket_send_payload(sock, cad.data, answer.bytes());
    return rc < 0 ? rc : 0;
}

int _send_ack(int fd_out, j_packet* p) {
    if (p == nullptr)
        return -EINVAL;
    const j_acl_tuple* cac = _find_tuple(*p, ACL_TYPE_CAC);
    const j_acl_tuple* cad = _find_tuple(*p, ACL_TYPE_CAD);
    const auto ref = [](const j_acl_tuple* t) {
        return t != nullptr ? TupleRef{t->acl_type, t->acl_data, t->acl_len} : TupleRef{};
    };
    if (const int rc = _send_answer(fd_out, p->j_src_id, ref(cac), ref(cad)); rc < 0)
        return rc;
    p->j_flags |= PKT_ACKED;
    return 0;
}

int _socket_send_payload(j_socket* sock, const uint8_t* src_id, std::span<const uint8_t> payload) {
    if (payload.empty() || payload.size() > PKT_MAX_PAYLOAD)
        return -EPROTO;
    // Left uninitialised: every byte up to the CRC's end is written.
    std::array<uint8_t, PKT_MAX_FRAME> frame;
    frame[PKT_OFF_VERSION] = PKT_VERSION;
    std::memcpy(frame.data() + PKT_OFF_LOCATION, sock->my_loc, PKT_LOCATION_LEN);
    std::memcpy(frame.data() + PKT_OFF_SRCID, src_id != nullptr ? src_id : sock->my_id, PKT_ID_LEN);
    frame[PKT_OFF_SEQ] = ++sock->last_seq;
    std::memcpy(frame.data() + PKT_OFF_PAYLOAD, payload.data(), payload.size());
    const std::size_t covered = PKT_HEADER_LEN + payload.size();
    const uint16_t crc =
        _crc16_update(0, std::span<const uint8_t>(frame.data(), covered), crc16_form::fastest);
    frame[covered] = static_cast<uint8_t>(crc >> 8);
    frame[covered + 1] = static_cast<uint8_t>(crc);
    return send_to_destinations(sock, frame.data(), covered + PKT_CRC_LEN);
}

namespace {

// Sends a frame built on the stack. The common socket, one destination and
// no tap, takes its single sendto here, without the walk of the
// destinations; what it returns is what send_to_destinations returns then.
int send_frame(const j_socket* sock, const uint8_t* data, std::size_t len) {
    if (sock->num_interfaces == 1 && socket_taps.empty()) [[likely]] {
        const ssize_t sent =
            sendto(sock->fd, data, len, 0, reinterpret_cast<const sockaddr*>(&sock->dest_addr[0]),
                   sizeof sock->dest_addr[0]);
        return sent > 0 ? 1 : -errno;
    }
    return send_to_destinations(sock, data, len);
}

// The send of j_socket_send and of each try of an acknowledged send, kept
// inline in the exported call.
[[gnu::always_inline]] inline int send_packet(j_socket* sock, j_packet* pkt) {
    if ((pkt->j_flags & PKT_MAY_FRAG) != 0)
        return -EPROTO;
    if ((pkt->j_flags & PKT_HAS_VERSION) == 0)
        pkt->j_version = PKT_VERSION;
    if ((pkt->j_flags & PKT_HAS_LOCATION) == 0)
        j_pkt_set_location(pkt, sock->my_loc);
    if ((pkt->j_flags & PKT_HAS_SRCID) == 0)
        j_pkt_set_srcid(pkt, sock->my_id);
    if ((pkt->j_flags & PKT_HAS_SEQ) == 0)
        pkt->j_seq = ++sock->last_seq;
    if (pkt->j_payload_size == 0)
        return -EPROTO;
    // A whole packet's frame fits on the stack, which spares an allocation
    // and a release on every send. Left uninitialised: the builder writes
    // every byte of the frame.
    std::array<uint8_t, PKT_MAX_FRAME> frame;
    if (pkt->j_payload_size > PKT_MAX_PAYLOAD)
        return send_long_frame(sock, pkt);
    const ssize_t built = _pkt_build_frame(pkt, frame);
    // A caller-chosen sequence number applies to one send only.
    pkt->j_flags &= ~PKT_HAS_SEQ;
    if (built < 0)
        return static_cast<int>(built);
    return send_frame(sock, frame.data(), static_cast<std::size_t>(built));
}

} // namespace

int _socket_send_packet(j_socket* sock, j_packet* pkt) {
    return send_packet(sock, pkt);
}

} // namespace jorvanel

using namespace jorvanel;

extern "C" {

JORVANEL_API int j_socket_send_raw(int fd_out, const uint8_t* data, size_t len) {
    const j_socket* sock = _socket_lookup(fd_out, EINVAL);
    if (sock == nullptr)
        return -1;
    if (data == nullptr)
        return fail(-EINVAL);
    const int rc = send_to_destinations(sock, data, len);
    return rc < 0 ? fail(rc) : rc;
}

JORVANEL_API int j_socket_send(int fd_out, j_packet* pkt) {
    j_socket* sock = _socket_lookup(fd_out, EINVAL);
    if (sock == nullptr)
        return -1;
    if (pkt == nullptr)
        return fail(-EINVAL);
    const int rc = send_packet(sock, pkt);
    return rc < 0 ? fail(rc) : rc;
}

JORVANEL_API int j_socket_send_addressed(int fd_out, j_packet* pkt, const uint8_t* id) {
    if (pkt == nullptr || id == nullptr) {
        errno = EINVAL;
        return -1;
    }
    if ((pkt->j_flags & PKT_MAY_FRAG) != 0) {
        // A transfer must never be started through a descriptor that names no
        // open socket: its parts would go out through whatever that is.
        if (_socket_lookup(fd_out, EINVAL) == nullptr)
            return -1;
        int ticket = 0;
        const int rc = start_transfer(fd_out, pkt, id, ticket);
        return rc < 0 ? fail(rc) : ticket;
    }
    if (j_acl_add(pkt, ACL_TYPE_CAD, id, CAD_LEN, 0) < 0) {
        errno = ENOMEM;
        return -1;
    }
    return j_socket_send(fd_out, pkt);
}

JORVANEL_API int j_socket_send_addressed_str(int fd_out, j_packet* pkt, const char* id_str) {
    std::array<uint8_t, PKT_ID_LEN> id{};
    if (id_str == nullptr) {
        errno = EINVAL;
        return -1;
    }
    const int n = j_util_decode_dot(id.data(), id_str, PKT_ID_LEN);
    if (n < 0) {
        errno = EILSEQ;
        return -1;
    }
    // A node ID is eight numbers; a shorter text names no node.
    if (n < PKT_ID_LEN) {
        errno = EINVAL;
        return -1;
    }
    return j_socket_send_addressed(fd_out, pkt, id.data());
}

JORVANEL_API int j_socket_send_acked(int fd_out, int fd_in, j_packet* pkt, const uint8_t* id) {
    j_socket* out = _socket_lookup(fd_out, EINVAL);
    j_socket* in = _socket_lookup(fd_in, EINVAL);
    if (out == nullptr || in == nullptr)
        return -1;
    if (pkt == nullptr)
        return fail(-EINVAL);
    if ((pkt->j_flags & PKT_MAY_FRAG) != 0) {
        _socket_set_option(in, SOCKET_FRAGMENTATION, 1);
        int ticket = 0;
        const int rc = start_transfer(fd_out, pkt, id, ticket);
        return rc < 0 ? fail(rc) : ticket;
    }
    // The answer socket is read without blocking during the tries and gets
    // its blocking mode back on every return.
    const int blocking = (in->socket_flags & SOCKET_BLOCKING) != 0 ? 1 : 0;
    int rc = _socket_set_option(in, SOCKET_BLOCKING, 0);
    if (rc == 0)
        rc = send_and_await(out, in, pkt, id);
    _socket_set_option(in, SOCKET_BLOCKING, blocking);
    return rc < 0 ? fail(rc) : rc;
}

JORVANEL_API int j_socket_send_acked_str(int fd_out, int fd_in, j_packet* pkt, const char* id_str) {
    if (id_str == nullptr)
        return j_socket_send_acked(fd_out, fd_in, pkt, nullptr);
    std::array<uint8_t, PKT_ID_LEN> id{};
    const int n = j_util_decode_dot(id.data(), id_str, PKT_ID_LEN);
    if (n < 0) {
        errno = EILSEQ;
        return -1;
    }
    if (n < PKT_ID_LEN) {
        errno = EINVAL;
        return -1;
    }
    return j_socket_send_acked(fd_out, fd_in, pkt, id.data());
}

} // extern "C"
