// SPDX-License-Identifier: MIT
// Receive path of the socket unit: binding on first use, the decision what a
// received datagram means (duplicate ring, addressing, automatic answers and
// their repeat suppression, fragments), the transfer timers, and the filtered
// and raw receives and the wait for readability.
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>

#include <libjorvanel/filter.h>
#include <libjorvanel/frag.h>
#include <libjorvanel/util.h>

#include "_acktypes.h"
#include "_frag.h"
#include "_socket.h"
#include "_util.h"

namespace jorvanel {

j_packetlist j_lastacks = TAILQ_HEAD_INITIALIZER(j_lastacks);
DupRing lastdups;

namespace {

// A receiving transfer waits retries x (ack_to + this) ms after its last part.
constexpr uint64_t RECEIVER_GRACE_MS = 13;
// Given-up receiving transfers kept listed; older ones are removed.
constexpr int MAX_GIVEN_UP_RECEIVERS = 32;

struct PacketDeleter {
    void operator()(j_packet* p) const { j_pkt_free(p); }
};
using PacketPtr = std::unique_ptr<j_packet, PacketDeleter>;

const j_acl_tuple* find_first(const j_packet& p, const uint8_t* type) {
    j_acl_tuple* t = nullptr;
    const int saved = errno;
    if (j_acl_findfirst(&p, type, &t) < 0)
        t = nullptr;
    errno = saved;
    return t;
}

// True when more than interval ms have passed since start, on the wrapping
// 32-bit millisecond clock.
bool passed(uint32_t start, uint64_t interval, uint32_t now) {
    return static_cast<uint64_t>(static_cast<uint32_t>(now - start)) > interval;
}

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
bool repeated_or_record(const j_packet& pkt, j_packetlist& lastacks, int max_acks) {
    int count = 0;
    j_packet* entry = nullptr;
    TAILQ_FOREACH(entry, &lastacks, entries) {
        if (entry->j_ack_seq == pkt.j_ack_seq &&
            std::memcmp(entry->j_src_id, pkt.j_src_id, PKT_ID_LEN) == 0)
            return true;
        ++count;
    }
    // One eviction per new request: a lowered max_lastacks does not shrink a
    // longer list at once, and a list never holds fewer than one entry.
    if (count > 0 && count >= max_acks) {
        j_packet* oldest = TAILQ_FIRST(&lastacks);
        TAILQ_REMOVE(&lastacks, oldest, entries);
        j_pkt_free(oldest);
    }
    // Without memory the request is simply not remembered: a repeat of it is
    // then delivered again, which is the lesser harm than failing the receive.
    if (j_packet* copy = lastack_entry(pkt); copy != nullptr)
        TAILQ_INSERT_TAIL(&lastacks, copy, entries);
    return false;
}

// Time-outs of every transfer, driven by the receive calls of a socket that
// serves fragmented transfers. Finished transfers go through the same checks
// (the engine sends nothing for them); given-up ones are only counted.
void run_transfer_timers(uint32_t ack_to) {
    int given_up_receivers = 0;
    j_frag* next = nullptr;
    for (j_frag* f = TAILQ_FIRST(&j_allfrags); f != nullptr; f = next) {
        next = TAILQ_NEXT(f, entries);
        const bool receiver = (f->state & FRAG_ROLEFLAG) == FRAG_RECEIVER;
        if ((f->state & FRAG_STATEFLAG) == FRAG_ABORTED) {
            // Nothing is left to time: the engine sends nothing for a given-up
            // transfer and giving it up again changes nothing. Given-up
            // receiving transfers hold no data and no application holds
            // them; every node ID that ever sent a first part leaves one, so
            // only the most recent ones are kept (receiving transfers are
            // listed newest first).
            if (receiver && ++given_up_receivers > MAX_GIVEN_UP_RECEIVERS) {
                std::array<uint8_t, PKT_ID_LEN> partner{};
                std::memcpy(partner.data(), f->partner_address, PKT_ID_LEN);
                j_frag_delete(partner.data());
            }
            continue;
        }
        const uint32_t now = j_util_getmstime();
        if (!receiver) {
            if (passed(f->last_packet, ack_to, now)) {
                if (f->retries > 0)
                    j_frag_next_part(f->partner_address);
                else
                    j_frag_abort(f->partner_address);
            }
        } else {
            const uint64_t retries = f->retries > 0 ? static_cast<uint64_t>(f->retries) : 0;
            if (passed(f->last_packet, retries * (ack_to + RECEIVER_GRACE_MS), now))
                j_frag_abort(f->partner_address);
        }
    }
}

// An acknowledgement of a part we sent: the matching transfer advances.
void advance_sender(const j_packet& pkt) {
    j_frag* next = nullptr;
    for (j_frag* f = TAILQ_FIRST(&j_allfrags); f != nullptr; f = next) {
        next = TAILQ_NEXT(f, entries);
        if (std::memcmp(f->partner_address, pkt.j_src_id, PKT_ID_LEN) == 0 &&
            f->sequence == pkt.j_ack_seq) {
            j_frag_acked(pkt.j_src_id);
            j_frag_next_part(pkt.j_src_id);
        }
    }
}

// The packet handed to the application for a finished transfer: the last
// fragment's version, location and source ID and one fragmentable tuple with
// all the data. Null with ENOMEM.
j_packet* reassembled(const j_packet& last, const j_frag& frag) {
    PacketPtr result(j_pkt_alloc());
    if (!result) {
        errno = ENOMEM;
        return nullptr;
    }
    result->j_version = last.j_version;
    j_pkt_set_location(result.get(), last.j_location);
    j_pkt_set_srcid(result.get(), last.j_src_id);
    result->j_seq = 0;
    if (j_acl_add(result.get(), frag.acl_type, frag.frag_data, frag.length, 1) < 0) {
        errno = ENOMEM;
        return nullptr;
    }
    return result.release();
}

// The application's packet for a receiving transfer that a fragment has just
// finished; the transfer is then removed. Null when it is not finished, or
// with nomem set when the data could not be handed over (the finished
// transfer then stays listed until its inactivity time-out ends it).
j_packet* hand_over(const j_packet& last, const uint8_t* src, bool& nomem) {
    const int saved = errno;
    j_frag* frag = j_frag_get_frag(src);
    errno = saved;
    if (frag == nullptr || (frag->state & FRAG_ROLEFLAG) != FRAG_RECEIVER ||
        (frag->state & FRAG_STATEFLAG) != FRAG_FINISHED)
        return nullptr;
    j_packet* result = reassembled(last, *frag);
    if (result == nullptr) {
        nomem = true;
        return nullptr;
    }
    j_frag_abort(src);
    j_frag_delete(src);
    return result;
}

// Feeds a fragment addressed to this node into the engine. Returns the
// reassembled packet when this fragment finished its transfer, else null;
// nomem is set when the finished data could not be handed over.
j_packet* take_fragment(int fd_out, j_packet* pkt, bool& nomem) {
    nomem = false;
    std::array<uint8_t, PKT_ID_LEN> src{};
    std::memcpy(src.data(), pkt->j_src_id, PKT_ID_LEN);
    const int saved = errno;
    j_frag* frag = j_frag_get_frag(src.data());
    errno = saved;
    const bool receiving = frag != nullptr && (frag->state & FRAG_ROLEFLAG) == FRAG_RECEIVER;
    // A receiving transfer that was given up no longer stands in the way of
    // a new transfer from the same node.
    if (!receiving || (frag->state & FRAG_STATEFLAG) == FRAG_ABORTED) {
        if (pkt->j_ack_seq != 0) {
            // Not the first part of a transfer. A last part here is the repeat
            // of a transfer that was already delivered and whose final answer
            // was lost: it is answered again so that its sender can finish,
            // but its data are not delivered a second time. Other stray parts
            // are ignored, so their sender gives up instead of believing them
            // delivered.
            const j_acl_tuple* cac = find_first(*pkt, ACL_TYPE_CAC);
            if (!receiving && cac != nullptr && cac->acl_len >= 1 &&
                ACLACKData{cac->acl_data[0]}.type() == CAC_TYPE_LAST)
                _send_ack(fd_out, pkt);
            return nullptr;
        }
        // A transfer of one part is finished by its first fragment: its data
        // are handed over here too, not left behind in a finished transfer.
        j_frag_init_recv(fd_out, pkt);
        return hand_over(*pkt, src.data(), nomem);
    }
    if (frag->sequence == pkt->j_ack_seq) {
        j_frag_append(src.data(), pkt);
        return hand_over(*pkt, src.data(), nomem);
    }
    // The previous part again: its answer was lost, so it is answered once more.
    // Sequence bytes wrap after 256 parts, so once parts have been taken the
    // part before 0 is 255; only a transfer that has taken nothing yet has
    // no previous part.
    const bool took_parts = frag->sequence != 0 || frag->current_position != 0;
    if (took_parts && static_cast<uint8_t>(frag->sequence - 1) == pkt->j_ack_seq)
        _send_ack(fd_out, pkt);
    return nullptr;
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
                          j_packetlist& lastacks, int max_acks) {
    const int flags = settings.socket_flags;
    const bool recv_all = (flags & SOCKET_RECV_ALL) != 0;
    // The ring is written before addressing: packets for other nodes take
    // places in it too.
    if ((flags & SOCKET_DUPFILTER) != 0 && ring.seen_or_record(pkt.j_src_id, pkt.j_seq))
        return {RecvVerdict::Drop, false};

    const j_acl_tuple* cad = find_first(pkt, ACL_TYPE_CAD);
    if (cad == nullptr)
        return {RecvVerdict::Return, false};
    // A CAD of fewer than 8 bytes names no node, so no packet is addressed to us by it.
    const bool for_us =
        cad->acl_len >= PKT_ID_LEN && std::memcmp(cad->acl_data, settings.my_id, PKT_ID_LEN) == 0;
    if (!for_us)
        return {recv_all ? RecvVerdict::Return : RecvVerdict::Drop, false};

    const j_acl_tuple* cac = find_first(pkt, ACL_TYPE_CAC);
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

void _lastacks_clear(j_packetlist& lastacks) {
    while (j_packet* p = TAILQ_FIRST(&lastacks)) {
        TAILQ_REMOVE(&lastacks, p, entries);
        j_pkt_free(p);
    }
}

int _socket_bind_once(j_socket* sock) {
    if ((sock->socket_flags & SOCKET_BOUND) != 0)
        return 0;
    if (_bind_sock(sock->fd, sock->portnum, sock->bind_addr) < 0) {
        errno = ENOTCONN;
        return -1;
    }
    _socket_set_option(sock, SOCKET_BOUND, 1);
    return 0;
}

} // namespace jorvanel

using namespace jorvanel;

extern "C" {

JORVANEL_API j_packet* j_socket_recv(int fd_in, int fd_out) {
    j_socket* sock = _get_socket(fd_in);
    if (sock == nullptr) {
        errno = EBADF;
        return nullptr;
    }
    if (_socket_bind_once(sock) < 0)
        return nullptr;

    for (;;) {
        PacketPtr pkt(j_pkt_alloc());
        if (!pkt) {
            errno = ENOMEM;
            return nullptr;
        }
        if ((sock->socket_flags & SOCKET_FRAGMENTATION) != 0)
            run_transfer_timers(sock->ack_to);

        const bool blocking = (sock->socket_flags & SOCKET_BLOCKING) != 0;
        std::array<uint8_t, RECV_BUFFER_SIZE> buf{};
        pkt->j_bgd_len = sizeof pkt->j_bgd_peer;
        const ssize_t got =
            recvfrom(sock->fd, buf.data(), buf.size(), 0, &pkt->j_bgd_peer, &pkt->j_bgd_len);
        if (got < 0) {
            if (blocking)
                continue;
            errno = EAGAIN;
            return nullptr;
        }
        if (j_pkt_parse(pkt.get(), buf.data(), static_cast<std::size_t>(got)) < 0) {
            if (blocking)
                continue;
            errno = EILSEQ;
            return nullptr;
        }

        const RecvSettings settings{sock->socket_flags, sock->my_id, fd_out != 0,
                                    fd_out != 0 && _get_socket(fd_out) != nullptr};
        const RecvDecision decision =
            _recv_decide(*pkt, settings, lastdups, j_lastacks, max_lastacks);
        if (decision.answer) {
            // A failed answer does not change what the receive returns.
            const int saved = errno;
            _send_ack(fd_out, pkt.get());
            errno = saved;
        }

        switch (decision.verdict) {
        case RecvVerdict::Return:
            return pkt.release();
        case RecvVerdict::Drop:
            if (blocking)
                continue;
            errno = EAGAIN;
            return nullptr;
        case RecvVerdict::Reject:
            errno = EAGAIN;
            return nullptr;
        case RecvVerdict::FragmentAck:
            advance_sender(*pkt);
            return pkt.release();
        case RecvVerdict::Fragment: {
            bool nomem = false;
            if (j_packet* result = take_fragment(fd_out, pkt.get(), nomem); result != nullptr)
                return result;
            if (nomem) {
                errno = ENOMEM;
                return nullptr;
            }
            break; // consumed
        }
        case RecvVerdict::Consumed:
            break;
        }
        // A consumed fragment ends the call in either mode.
        if ((sock->socket_flags & SOCKET_RECV_ALL) != 0)
            return pkt.release();
        errno = EPROTO;
        return nullptr;
    }
}

JORVANEL_API j_packet* j_socket_recv_filtered(int fd_in, int fd_out, int filter) {
    j_socket* sock = _get_socket(fd_in);
    if (sock == nullptr) {
        errno = EBADF;
        return nullptr;
    }
    for (;;) {
        PacketPtr pkt(j_socket_recv(fd_in, fd_out));
        if (!pkt) {
            errno = EAGAIN;
            return nullptr;
        }
        const int match = j_filter_apply(filter, pkt.get());
        if (match < 0) {
            const int err = errno;
            pkt.reset();
            errno = err;
            return nullptr;
        }
        if (match != 0)
            return pkt.release();
        pkt.reset();
        // The socket is looked up again: its blocking mode may have changed.
        sock = _get_socket(fd_in);
        if (sock == nullptr || (sock->socket_flags & SOCKET_BLOCKING) == 0) {
            errno = EAGAIN;
            return nullptr;
        }
    }
}

JORVANEL_API ssize_t j_socket_recv_raw(int fd_in, uint8_t* buf, size_t size) {
    j_socket* sock = _get_socket(fd_in);
    if (sock == nullptr) {
        errno = EBADF;
        return -1;
    }
    if (buf == nullptr && size != 0) {
        errno = EINVAL;
        return -1;
    }
    if (_socket_bind_once(sock) < 0)
        return -1;
    return recvfrom(sock->fd, buf, size, 0, nullptr, nullptr);
}

JORVANEL_API int j_socket_select(int fd, uint16_t milliseconds) {
    j_socket* sock = _get_socket(fd);
    if (sock == nullptr) {
        errno = EBADF;
        return -1;
    }
    if (_socket_bind_once(sock) < 0)
        return -1;
    // poll rather than select: a descriptor beyond FD_SETSIZE must not be
    // written past the end of an fd_set. Both wait the same milliseconds.
    pollfd pfd{};
    pfd.fd = sock->fd;
    pfd.events = POLLIN;
    const int rc = poll(&pfd, 1, milliseconds);
    return rc > 0 ? 1 : rc;
}

} // extern "C"
