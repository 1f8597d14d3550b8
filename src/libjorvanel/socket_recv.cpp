// SPDX-License-Identifier: MIT
// Receive path of the socket unit: binding on first use, the decision what a
// received datagram means (duplicate ring, addressing, automatic answers and
// their repeat suppression, fragments), the transfer timers, and the filtered
// and raw receives and the wait for readability.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <span>

#include <libjorvanel/filter.h>
#include <libjorvanel/frag.h>
#include <libjorvanel/util.h>

#include "_acktypes.h"
#include "_frag.h"
#include "_packet.h"
#include "_socket.h"
#include "_tap.h"
#include "_util.h"
#include "_common.h"

namespace jorvanel {

j_packetlist j_lastacks = TAILQ_HEAD_INITIALIZER(j_lastacks);
RepeatList repeat_list{j_lastacks};
DupRing lastdups;

namespace {

// A copy of the request's record without its tuples: header fields, flags
// and peer address, with an empty tuple list. Only j_src_id and j_ack_seq
// are consulted. Null when it cannot be allocated.
j_packet* lastack_entry(const j_packet& pkt) {
    j_packet* copy = j_pkt_alloc();
    if (copy == nullptr)
        return nullptr;
    copy->j_flags = pkt.j_flags & ~PKT_HAS_PAYLOAD;
    std::memcpy(copy->j_dest_id, pkt.j_dest_id, sizeof copy->j_dest_id);
    copy->j_ack_seq = pkt.j_ack_seq;
    copy->j_bgd_peer = pkt.j_bgd_peer;
    copy->j_bgd_len = pkt.j_bgd_len;
    copy->j_version = pkt.j_version;
    std::memcpy(copy->j_location, pkt.j_location, sizeof copy->j_location);
    std::memcpy(copy->j_src_id, pkt.j_src_id, sizeof copy->j_src_id);
    copy->j_seq = pkt.j_seq;
    return copy;
}

// True when the request (source ID, acknowledgement sequence) is listed;
// otherwise it is recorded, evicting the oldest entry when the list is full.
// Kept out of line: inlined, its registers would be saved on every receive
// decision, most of which never get here.
[[gnu::noinline]] bool repeated_or_record(const j_packet& pkt, RepeatList& lastacks, int max_acks) {
    if (lastacks.index.find(pkt.j_src_id, pkt.j_ack_seq) != nullptr)
        return true;
    // One eviction per new request: a lowered max_lastacks does not shrink a
    // longer list at once, and a list never holds fewer than one entry.
    const size_t count = lastacks.index.size();
    if (count > 0 && static_cast<int64_t>(count) >= max_acks) {
        j_packet* oldest = TAILQ_FIRST(&lastacks.list);
        lastacks.index.erase(oldest);
        TAILQ_REMOVE(&lastacks.list, oldest, entries);
        j_pkt_free(oldest);
    }
    // Without memory the request is simply not remembered: a repeat of it is
    // then delivered again, which is the lesser harm than failing the receive.
    j_packet* copy = lastack_entry(pkt);
    if (copy == nullptr)
        return false;
    if (!lastacks.index.insert(copy)) {
        j_pkt_free(copy);
        return false;
    }
    TAILQ_INSERT_TAIL(&lastacks.list, copy, entries);
    return false;
}

} // namespace

bool DupRing::seen_or_record(const uint8_t* srcid, uint8_t seq) {
    for (int i = 0; i < DUP_RING_SIZE; ++i) {
        if (lastdups_seq[i] == seq && std::memcmp(lastdups_srcid[i], srcid, PKT_ID_LEN) == 0)
            return true;
    }
    lastdup = lastdup + 1 >= DUP_RING_SIZE ? 0 : lastdup + 1;
    std::memcpy(lastdups_srcid[lastdup], srcid, PKT_ID_LEN);
    lastdups_seq[lastdup] = seq;
    return false;
}

RecvDecision _recv_decide(const j_packet& pkt, const RecvSettings& settings, DupRing& ring,
                          RepeatList& lastacks, int max_acks) {
    const ControlTuples control{_find_tuple(pkt, ACL_TYPE_CAD), _find_tuple(pkt, ACL_TYPE_CAC)};
    return _recv_decide(pkt, control, settings, ring, lastacks, max_acks);
}

RecvDecision _recv_decide(const j_packet& pkt, const ControlTuples& control,
                          const RecvSettings& settings, DupRing& ring, RepeatList& lastacks,
                          int max_acks) {
    const int flags = settings.socket_flags;
    const bool recv_all = (flags & SOCKET_RECV_ALL) != 0;
    // The ring is written before addressing: packets for other nodes take
    // places in it too.
    if ((flags & SOCKET_DUPFILTER) != 0 && ring.seen_or_record(pkt.j_src_id, pkt.j_seq))
        return {RecvVerdict::Drop, false};

    const j_acl_tuple* cad = control.cad;
    if (cad == nullptr)
        return {RecvVerdict::Return, false};
    // A CAD of fewer than 8 bytes names no node, so no packet is addressed to us by it.
    const bool for_us =
        cad->acl_len >= PKT_ID_LEN && std::memcmp(cad->acl_data, settings.my_id, PKT_ID_LEN) == 0;
    if (!for_us)
        return {recv_all ? RecvVerdict::Return : RecvVerdict::Drop, false};

    const j_acl_tuple* cac = control.cac;
    if (cac == nullptr)
        return {RecvVerdict::Return, false};
    // A CAC without data has no type: it is refused like one of an unknown type.
    if (cac->acl_len == 0)
        return {RecvVerdict::Reject, false};
    const ACLACKData ack{cac->acl_data[0]};

    if (ack.is_ack()) {
        switch (ack.type()) {
        case CAC_TYPE_SINGLE:
            return {RecvVerdict::Return, false};
        case CAC_TYPE_FRAGMENT:
        case CAC_TYPE_LAST:
            return {RecvVerdict::FragmentAck, false};
        default:
            return {RecvVerdict::Reject, false};
        }
    }

    switch (ack.type()) {
    case CAC_TYPE_SINGLE: {
        if ((flags & SOCKET_AUTOACK) == 0)
            return {RecvVerdict::Return, false};
        const bool answer = (pkt.j_flags & PKT_WANTS_ACK) != 0 && settings.answer_given;
        // A repeat (a further try whose answer was lost) is answered again but
        // delivered once.
        if (repeated_or_record(pkt, lastacks, max_acks))
            return {recv_all ? RecvVerdict::Return : RecvVerdict::Drop, answer};
        return {RecvVerdict::Return, answer};
    }
    case CAC_TYPE_FRAGMENT:
    case CAC_TYPE_LAST:
        // A transfer's parts are answered through fd_out; without an open
        // answer socket the fragment is not processed.
        if ((flags & SOCKET_FRAGMENTATION) == 0 || !settings.answer_open)
            return {RecvVerdict::Consumed, false};
        return {RecvVerdict::Fragment, false};
    default:
        return {RecvVerdict::Reject, false};
    }
}

namespace {

// What the receive decision reads of a frame, taken from its bytes: the
// first tuple, the first CAD and CAC (as _find_tuple finds them), and the
// acknowledgement sequence, that of the last CAC of two bytes or more (as
// parsing leaves it in j_ack_seq). False for a frame that parsing refuses
// for its length, version or tuples; the CRC is not checked here.
struct FrameControl {
    std::span<const uint8_t> tuples;
    TupleRef first;
    TupleRef cad;
    TupleRef cac;
    uint8_t ack_seq = 0;
};

bool frame_control(std::span<const uint8_t> frame, FrameControl& fc) {
    if (frame.size() <= PKT_MIN_FRAME_EXCL || frame[PKT_OFF_VERSION] != PKT_VERSION)
        return false;
    fc.tuples = frame.subspan(PKT_OFF_PAYLOAD, frame.size() - PKT_HEADER_LEN - PKT_CRC_LEN);
    const auto is = [](const AclView& t, const uint8_t* type) {
        return t.type[0] == type[0] && t.type[1] == type[1];
    };
    const AclWalk walk = _acl_walk(fc.tuples, [&fc, &is](const AclView& t) {
        const TupleRef ref{t.type.data(), t.data.data(), t.data.size()};
        if (!fc.first)
            fc.first = ref;
        if (!fc.cad && is(t, ACL_TYPE_CAD))
            fc.cad = ref;
        if (is(t, ACL_TYPE_CAC)) {
            if (!fc.cac)
                fc.cac = ref;
            if (t.data.size() >= 2)
                fc.ack_seq = t.data[1];
        }
        return true;
    });
    return walk == AclWalk::complete;
}

// True when the frame's first CAD names my_id (8 bytes).
bool names(const FrameControl& fc, const uint8_t* my_id) {
    return fc.cad && fc.cad.len >= PKT_ID_LEN && std::memcmp(fc.cad.data, my_id, PKT_ID_LEN) == 0;
}

bool crc_ok(std::span<const uint8_t> frame) {
    return _crc16_update(0, frame, crc16_form::fastest) == 0;
}

} // namespace

std::optional<PartAnswer> _part_answer(std::span<const uint8_t> frame, const uint8_t* my_id) {
    // The CRC is checked last: every part a receiver gets passes here first
    // too, and is told from an answer by its tuples alone.
    FrameControl fc;
    if (!frame_control(frame, fc) || !names(fc, my_id) || !fc.cac || fc.cac.len == 0)
        return std::nullopt;
    const ACLACKData ack{fc.cac.data[0]};
    if (!ack.is_ack() || (ack.type() != CAC_TYPE_FRAGMENT && ack.type() != CAC_TYPE_LAST) ||
        !crc_ok(frame))
        return std::nullopt;
    return PartAnswer{frame.data() + PKT_OFF_SRCID, frame[PKT_OFF_SEQ], fc.ack_seq};
}

std::optional<PartRequest> _part_request(std::span<const uint8_t> frame, const uint8_t* my_id) {
    std::optional<PartRequest> req;
    FrameControl fc;
    if (!frame_control(frame, fc) || !names(fc, my_id) || !fc.cac || fc.cac.len == 0)
        return req;
    const ACLACKData ack{fc.cac.data[0]};
    if (ack.is_ack() || (ack.type() != CAC_TYPE_FRAGMENT && ack.type() != CAC_TYPE_LAST) ||
        !crc_ok(frame))
        return req;
    req.emplace();
    req->seq = frame[PKT_OFF_SEQ];
    PartView& v = req->part;
    v.src_id = frame.data() + PKT_OFF_SRCID;
    v.location = frame.data() + PKT_OFF_LOCATION;
    v.version = frame[PKT_OFF_VERSION];
    v.ack_seq = fc.ack_seq;
    v.kind = fc.cac.data[0] & static_cast<uint8_t>(~ACLACKData::make(true, 0).raw);
    v.first = fc.first;
    v.cac = fc.cac;
    v.cad = fc.cad;
    v.tuples = fc.tuples;
    return req;
}

void _lastacks_clear(RepeatList& lastacks) {
    lastacks.index.clear();
    while (j_packet* p = TAILQ_FIRST(&lastacks.list)) {
        TAILQ_REMOVE(&lastacks.list, p, entries);
        j_pkt_free(p);
    }
}

namespace {

// True when the descriptor already has a local port: a send gave it one.
bool has_local_port(int fd) {
    sockaddr_in local{};
    socklen_t len = sizeof local;
    return getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 && local.sin_port != 0;
}

// Binds a fresh descriptor with the socket's options to its own port and
// puts it in place of the socket's descriptor, under the same number.
int bind_in_place(j_socket* sock) {
    const int fresh = _udp_descriptor();
    if (fresh < 0)
        return -1;
    const bool blocking = (sock->socket_flags & SOCKET_BLOCKING) != 0;
    const int fl = fcntl(fresh, F_GETFL);
    const bool ok = fl >= 0 && (blocking || fcntl(fresh, F_SETFL, fl | O_NONBLOCK) == 0) &&
                    _bind_sock(fresh, sock->portnum, sock->bind_addr) == 0 &&
                    dup2(fresh, sock->fd) == sock->fd;
    close(fresh);
    return ok ? 0 : -1;
}

// Hands a datagram just read to the socket's tap, with at most `capacity`
// bytes (what the buffer holds) and the sender as an IPv4 address.
void tap_received(const SocketTap& tap, int fd, const uint8_t* data, std::size_t got,
                  std::size_t capacity, const sockaddr& peer, socklen_t peer_len) {
    sockaddr_in from{};
    if (peer_len >= sizeof from && peer.sa_family == AF_INET)
        std::memcpy(&from, &peer, sizeof from);
    else
        from.sin_family = AF_INET;
    const sockaddr_in to = _socket_local_address(fd);
    // A raw receive into no buffer at all still hands over a valid pointer.
    static constexpr uint8_t NO_BYTES[1] = {};
    tap.fn(tap.user, J_TAP_IN, data != nullptr ? data : NO_BYTES, std::min(got, capacity), &from,
           &to);
}

} // namespace

int _socket_bind_first(j_socket* sock) {
    const int rc = has_local_port(sock->fd) ? bind_in_place(sock)
                                            : _bind_sock(sock->fd, sock->portnum, sock->bind_addr);
    if (rc < 0)
        return -ENOTCONN;
    _socket_set_option(sock, SOCKET_BOUND, 1);
    return 0;
}

namespace {

// A part of a transfer sent to us, given to the engine: 0 with the
// completed transfer in `out`, 1 when the part was consumed, or -errno.
int part_arrived(j_socket* sock, int fd_out, const PartView& part, PacketPtr& out) {
    Actions act;
    const int rc =
        _frag_part_arrived(fd_out, part, _frag_io().now(), _socket_recv_limits(sock->fd), act);
    if (act.given_up > 0)
        _socket_count_given_up(sock->fd, act.given_up);
    // Answers go out before the data are handed over; a failed answer is
    // resent by the sender's next try.
    _frag_perform(act);
    if (act.deliver) {
        out = std::move(act.deliver);
        return 0;
    }
    return rc < 0 ? rc : 1;
}

// A part taken from the frame's bytes (see _part_request): what the
// receive returns for it, as for the same part parsed. Only a consumed part
// under SOCKET_RECV_ALL is made into a packet, once it has been answered;
// `pkt` is the empty packet the datagram was read for.
[[gnu::noinline]] int take_part(j_socket* sock, int fd_out, const PartView& part,
                                std::span<const uint8_t> frame, PacketPtr& pkt, PacketPtr& out) {
    const int rc = part_arrived(sock, fd_out, part, out);
    if (rc <= 0)
        return rc;
    if ((sock->socket_flags & SOCKET_RECV_ALL) == 0)
        return -EPROTO;
    // A frame already checked fails to parse only without memory.
    if (_pkt_parse(pkt.get(), frame) < 0)
        return -ENOMEM;
    if (part.answered)
        pkt->j_flags |= PKT_ACKED;
    out = std::move(pkt);
    return 0;
}

// The receive of j_socket_recv and of every other caller of
// _socket_receive, kept inline in the exported call.
[[gnu::always_inline]] inline int receive(j_socket* sock, int fd_out, PacketPtr& out) {
    if (const int rc = _socket_bind_once(sock); rc < 0)
        return rc;

    for (;;) {
        PacketPtr pkt(j_pkt_alloc());
        if (!pkt)
            return -ENOMEM;
        if ((sock->socket_flags & SOCKET_FRAGMENTATION) != 0) {
            Actions act;
            _frag_time_passed(_frag_io().now(), sock->ack_to, act);
            _frag_perform(act);
        }

        const bool blocking = (sock->socket_flags & SOCKET_BLOCKING) != 0;
        // Left uninitialised: only the bytes recvfrom wrote are read.
        std::array<uint8_t, RECV_BUFFER_SIZE> buf;
        pkt->j_bgd_len = sizeof pkt->j_bgd_peer;
        const ssize_t got =
            recvfrom(sock->fd, buf.data(), buf.size(), 0, &pkt->j_bgd_peer, &pkt->j_bgd_len);
        if (got < 0) {
            // A blocking socket waits on past interruptions; a receive
            // time-out set on its descriptor (SO_RCVTIMEO) ends the wait.
            if (blocking && errno != EAGAIN && errno != EWOULDBLOCK)
                continue;
            return -EAGAIN;
        }
        // Tapped as it arrived, before the duplicate ring and the filters.
        if (const SocketTap* tap = _socket_tap(sock->fd))
            tap_received(*tap, sock->fd, buf.data(), static_cast<std::size_t>(got), buf.size(),
                         pkt->j_bgd_peer, pkt->j_bgd_len);
        const std::span<const uint8_t> frame(buf.data(), static_cast<std::size_t>(got));
        // An answer to a part we sent moves its transfer on first: the next
        // part leaves, then the answer is made into the packet returned.
        // What is decided is what the decision below would decide, so the
        // shortcut is taken only while some send waits for an answer (a
        // receiver's parts do not pay for it).
        if ((sock->socket_flags & SOCKET_FRAGMENTATION) != 0 && _frag_answers_awaited()) {
            if (const auto answer = _part_answer(frame, sock->my_id)) {
                if ((sock->socket_flags & SOCKET_DUPFILTER) != 0 &&
                    lastdups.seen_or_record(answer->src_id, answer->seq)) {
                    if (blocking)
                        continue;
                    return -EAGAIN;
                }
                Actions act;
                _frag_answer_arrived(answer->src_id, answer->ack_seq, _frag_io().now(), act);
                _frag_perform(act);
                // A frame already checked fails to parse only without memory.
                if (_pkt_parse(pkt.get(), frame) < 0)
                    return -ENOMEM;
                out = std::move(pkt);
                return 0;
            }
        }
        // A part of a transfer sent to us is taken and answered straight
        // from the frame, as the decision and the engine below would take
        // it; a part that completes nothing never becomes a packet.
        if ((sock->socket_flags & SOCKET_FRAGMENTATION) != 0 && fd_out != 0) {
            if (const auto request = _part_request(frame, sock->my_id);
                request && _socket_lookup(fd_out, 0) != nullptr) {
                if ((sock->socket_flags & SOCKET_DUPFILTER) != 0 &&
                    lastdups.seen_or_record(request->part.src_id, request->seq)) {
                    if (blocking)
                        continue;
                    return -EAGAIN;
                }
                return take_part(sock, fd_out, request->part, frame, pkt, out);
            }
        }
        ControlTuples control;
        if (_pkt_parse(pkt.get(), frame, &control) < 0) {
            if (blocking)
                continue;
            return -EILSEQ;
        }
        // A packet without a CAD is addressed to everybody: unless the
        // duplicate ring is to see it, the decision would hand it over as it
        // is, so the common datagram of a sensor takes no further step.
        if (control.cad == nullptr && (sock->socket_flags & SOCKET_DUPFILTER) == 0) {
            out = std::move(pkt);
            return 0;
        }

        const RecvSettings settings{sock->socket_flags, sock->my_id, fd_out != 0,
                                    fd_out != 0 && _socket_lookup(fd_out, 0) != nullptr};
        const RecvDecision decision =
            _recv_decide(*pkt, control, settings, lastdups, repeat_list, max_lastacks);
        if (decision.answer) {
            // A failed answer does not change what the receive returns.
            static_cast<void>(_send_ack(fd_out, pkt.get()));
        }

        switch (decision.verdict) {
        case RecvVerdict::Return:
            out = std::move(pkt);
            return 0;
        case RecvVerdict::Drop:
            if (blocking)
                continue;
            return -EAGAIN;
        case RecvVerdict::Reject:
            return -EAGAIN;
        case RecvVerdict::FragmentAck: {
            Actions act;
            _frag_answer_arrived(*pkt, _frag_io().now(), act);
            _frag_perform(act);
            out = std::move(pkt);
            return 0;
        }
        case RecvVerdict::Fragment: {
            const PartView part = _part_view(*pkt);
            const int rc = part_arrived(sock, fd_out, part, out);
            if (part.answered)
                pkt->j_flags |= PKT_ACKED;
            if (rc <= 0)
                return rc;
            break; // consumed
        }
        case RecvVerdict::Consumed:
            break;
        }
        // A consumed fragment ends the call in either mode.
        if ((sock->socket_flags & SOCKET_RECV_ALL) != 0) {
            out = std::move(pkt);
            return 0;
        }
        return -EPROTO;
    }
}

} // namespace

int _socket_receive(j_socket* sock, int fd_out, PacketPtr& out) {
    return receive(sock, fd_out, out);
}

} // namespace jorvanel

using namespace jorvanel;

namespace {

j_packet* fail_null(int code) {
    errno = -code;
    return nullptr;
}

int fail(int code) {
    errno = -code;
    return -1;
}

} // namespace

extern "C" {

JORVANEL_API j_packet* j_socket_recv(int fd_in, int fd_out) {
    j_socket* sock = _socket_lookup(fd_in, EBADF);
    if (sock == nullptr)
        return nullptr;
    PacketPtr pkt;
    if (const int rc = receive(sock, fd_out, pkt); rc < 0)
        return fail_null(rc);
    return pkt.release();
}

JORVANEL_API j_packet* j_socket_recv_filtered(int fd_in, int fd_out, int filter) {
    j_socket* sock = _socket_lookup(fd_in, EBADF);
    if (sock == nullptr)
        return nullptr;
    for (;;) {
        PacketPtr pkt;
        if (_socket_receive(sock, fd_out, pkt) < 0)
            return fail_null(-EAGAIN);
        const int match = j_filter_apply(filter, pkt.get());
        // A filter that cannot be applied fails the call with its errno;
        // releasing the packet on return leaves errno as it is.
        if (match < 0)
            return nullptr;
        if (match != 0)
            return pkt.release();
        // A non-blocking socket gives up after one packet that did not match.
        if ((sock->socket_flags & SOCKET_BLOCKING) == 0)
            return fail_null(-EAGAIN);
    }
}

JORVANEL_API ssize_t j_socket_recv_raw(int fd_in, uint8_t* buf, size_t size) {
    j_socket* sock = _socket_lookup(fd_in, EBADF);
    if (sock == nullptr)
        return -1;
    if (buf == nullptr && size != 0)
        return fail(-EINVAL);
    if (const int rc = _socket_bind_once(sock); rc < 0)
        return fail(rc);
    const SocketTap* tap = _socket_tap(sock->fd);
    if (tap == nullptr)
        return recvfrom(sock->fd, buf, size, 0, nullptr, nullptr);
    sockaddr_storage peer{};
    socklen_t peer_len = sizeof peer;
    const ssize_t got =
        recvfrom(sock->fd, buf, size, 0, reinterpret_cast<sockaddr*>(&peer), &peer_len);
    if (got >= 0)
        tap_received(*tap, sock->fd, buf, static_cast<std::size_t>(got), size,
                     *reinterpret_cast<const sockaddr*>(&peer), peer_len);
    return got;
}

JORVANEL_API int j_socket_select(int fd, uint16_t milliseconds) {
    j_socket* sock = _socket_lookup(fd, EBADF);
    if (sock == nullptr)
        return -1;
    if (const int rc = _socket_bind_once(sock); rc < 0)
        return fail(rc);
    // poll rather than select: a descriptor beyond FD_SETSIZE must not be
    // written past the end of an fd_set. Both wait the same milliseconds.
    pollfd pfd{};
    pfd.fd = sock->fd;
    pfd.events = POLLIN;
    const int rc = poll(&pfd, 1, milliseconds);
    return rc > 0 ? 1 : rc;
}

} // extern "C"
