// SPDX-License-Identifier: MIT
// Transfer engine: stop-and-wait transfers of data larger than one packet, in
// parts of at most FRAG_PART_SIZE bytes. Every rule of a transfer is here;
// the engine reads no clock and sends nothing itself (see _frag.h). The
// exported j_frag_* operations at the end are shells over it.
#include "_frag.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <new>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <libjorvanel/util.h>

#include "_acktypes.h"
#include "_index.h"
#include "_obstack.h"
#include "_socket.h"
#include "_util.h"

namespace jorvanel {

j_fraglist j_allfrags = TAILQ_HEAD_INITIALIZER(j_allfrags);

namespace {

// First data byte of the CAC tuple of a part: a request (is_ack 0) of the
// part's CAC type. Receivers ignore is_ack when they check it.
constexpr uint8_t CAC_RAW_FRAGMENT = ACLACKData::make(false, CAC_TYPE_FRAGMENT).raw;
constexpr uint8_t CAC_RAW_LAST = ACLACKData::make(false, CAC_TYPE_LAST).raw;
constexpr uint8_t CAC_ACK_BIT = ACLACKData::make(true, 0).raw;
constexpr size_t CAC_DATA_LEN = 2;
constexpr size_t PARTNER_ID_LEN = PKT_ID_LEN;
// Completed transfers remembered at once; the oldest is forgotten first.
constexpr size_t MAX_COMPLETIONS = 1024;

// A full part is exactly one packet's payload: data tuple, CAD and CAC, each
// with its three header bytes.
static_assert(ACL_HEADER_LEN + FRAG_PART_SIZE + ACL_HEADER_LEN + PARTNER_ID_LEN + ACL_HEADER_LEN +
                      CAC_DATA_LEN ==
                  PKT_MAX_PAYLOAD,
              "a part must fill one packet exactly");

// ---- the library's I/O -----------------------------------------------------

uint32_t default_now() {
    return j_util_getmstime();
}

// Nothing goes out through a descriptor that is no longer one of our
// sockets: a transfer outlives the socket it was started on.
int default_send(int fd_out, std::span<const uint8_t> part) {
    j_socket* sock = _socket_lookup(fd_out, 0);
    return sock != nullptr ? _socket_send_payload(sock, nullptr, part) : -EBADF;
}

int default_ack(int fd_out, const PartView& part) {
    return _socket_lookup(fd_out, 0) != nullptr
               ? _send_answer(fd_out, part.src_id, part.cac, part.cad)
               : -EBADF;
}

int default_retry_budget(int fd_out) {
    const j_socket* sock = _socket_lookup(fd_out, 0);
    return sock != nullptr ? sock->ack_retry : -1;
}

FragIo io = {default_now, default_send, default_ack, default_retry_budget};

// ---- the index by partner ---------------------------------------------------

// Every listed transfer by its partner's ID (one transfer per partner).
struct ByPartner {
    static const uint8_t* id(const j_frag& f) { return f.partner_address; }
    static uint8_t extra(const j_frag&) { return 0; }
};
NodeIndex<j_frag, ByPartner> by_partner;

// ---- timer queues -----------------------------------------------------------

// The transfers whose time-out runs, in queues ordered by last activity
// (every event that sets last_packet moves the transfer to the tail of its
// queue), so a timer pass looks only at the heads and stops at the first that
// is not due. All transfers of a queue wait the same time: the active sends
// ack_to; the active receivers retries x (ack_to + grace), one queue for each
// retry budget (a socket's ack_retry is one byte). Given-up receivers wait in
// their own queue, in the order they were given up, until more than
// FRAG_MAX_GIVEN_UP_RECEIVERS are kept.
struct Queue {
    Transfer* head;
    Transfer* tail;
    size_t size;
};
constexpr int32_t NO_QUEUE = -1;
constexpr int32_t SENDERS = 0;
constexpr int32_t GIVEN_UP_RECEIVERS = 1;
constexpr int32_t FIRST_RECEIVER_QUEUE = 2;
constexpr int MAX_QUEUED_BUDGET = 255;
std::array<Queue, FIRST_RECEIVER_QUEUE + MAX_QUEUED_BUDGET + 1> queues{};
// Which receiver queues are not empty, one bit each, so that a timer pass
// visits only those.
std::array<uint64_t, (MAX_QUEUED_BUDGET + 1 + 63) / 64> receiver_queues_used{};
// Active receivers over all their queues.
size_t active_receivers = 0;

// The receiver queue for a budget; budgets beyond one byte, which no socket
// has, share the last queue.
int32_t receiver_queue(int retries) {
    return FIRST_RECEIVER_QUEUE + std::clamp(retries, 0, MAX_QUEUED_BUDGET);
}

void mark_receiver_queue(int32_t number, bool used) {
    const auto bit = static_cast<size_t>(number - FIRST_RECEIVER_QUEUE);
    const uint64_t mask = uint64_t{1} << (bit % 64);
    if (used)
        receiver_queues_used[bit / 64] |= mask;
    else
        receiver_queues_used[bit / 64] &= ~mask;
}

void dequeue(Transfer& t) {
    if (t.queue == NO_QUEUE)
        return;
    Queue& q = queues[static_cast<size_t>(t.queue)];
    (t.queue_prev != nullptr ? t.queue_prev->queue_next : q.head) = t.queue_next;
    (t.queue_next != nullptr ? t.queue_next->queue_prev : q.tail) = t.queue_prev;
    --q.size;
    if (t.queue >= FIRST_RECEIVER_QUEUE) {
        --active_receivers;
        if (q.size == 0)
            mark_receiver_queue(t.queue, false);
    }
    t.queue = NO_QUEUE;
    t.queue_prev = nullptr;
    t.queue_next = nullptr;
}

void enqueue(Transfer& t, int32_t number) {
    Queue& q = queues[static_cast<size_t>(number)];
    t.queue = number;
    t.queue_prev = q.tail;
    t.queue_next = nullptr;
    (q.tail != nullptr ? q.tail->queue_next : q.head) = &t;
    q.tail = &t;
    ++q.size;
    if (number >= FIRST_RECEIVER_QUEUE) {
        ++active_receivers;
        mark_receiver_queue(number, true);
    }
}

// Calls fn(queue number) for every receiver queue that is not empty.
template <typename Fn> void for_each_receiver_queue(Fn fn) {
    for (size_t word = 0; word < receiver_queues_used.size(); ++word) {
        uint64_t bits = receiver_queues_used[word];
        while (bits != 0) {
            const int bit = std::countr_zero(bits);
            bits &= bits - 1;
            fn(static_cast<int32_t>(FIRST_RECEIVER_QUEUE + word * 64 + static_cast<size_t>(bit)));
        }
    }
}

// ---- records ----------------------------------------------------------------

uint16_t state_of(const j_frag* frag) {
    return frag->state & FRAG_STATEFLAG;
}

bool is_receiver(const j_frag* frag) {
    return (frag->state & ~FRAG_STATEFLAG) != 0;
}

void set_state(j_frag* frag, uint16_t state) {
    frag->state = static_cast<uint16_t>((frag->state & ~FRAG_STATEFLAG) | state);
}

// Puts the transfer in the timer queue its role and state call for, at the
// tail: called whenever its last_packet was set, or its state changed.
void reschedule(j_frag* frag) {
    Transfer& t = _transfer(frag);
    int32_t want = NO_QUEUE;
    if (state_of(frag) == FRAG_ACTIVE)
        want = is_receiver(frag) ? receiver_queue(frag->retries) : SENDERS;
    else if (state_of(frag) == FRAG_ABORTED && is_receiver(frag))
        want = GIVEN_UP_RECEIVERS;
    if (want == GIVEN_UP_RECEIVERS && t.queue == GIVEN_UP_RECEIVERS)
        return; // keeps its place in the order of giving up
    // The transfer of a part just taken or sent usually stands at the tail
    // already: the only one under way, or the one that moved last.
    if (want != NO_QUEUE && t.queue == want && t.queue_next == nullptr)
        return;
    dequeue(t);
    if (want != NO_QUEUE)
        enqueue(t, want);
}

// Lists a new record: in the index, the list (receivers at the head, sends at
// the tail) and its timer queue. -ENOMEM when the index cannot grow.
int list_record(j_frag* frag) {
    if (!by_partner.insert(frag))
        return -ENOMEM;
    if (is_receiver(frag))
        TAILQ_INSERT_HEAD(&j_allfrags, frag, entries);
    else
        TAILQ_INSERT_TAIL(&j_allfrags, frag, entries);
    reschedule(frag);
    return 0;
}

// ack_retry of the transfer's socket; a closed socket gives the default.
int retries_for(int fd_out) {
    const int budget = io.retry_budget(fd_out);
    return budget >= 0 ? budget : FRAG_DEFAULT_RETRIES;
}

void release_data(j_frag* frag) {
    std::free(frag->frag_data);
    frag->frag_data = nullptr;
    _obstack_free(&frag->frag_obstack, nullptr);
}

// Releases a record that is in no list.
void release_record(j_frag* frag) {
    release_data(frag);
    std::free(&_transfer(frag));
}

// A new record, in no list yet. Null when it cannot be allocated.
j_frag* alloc_record(int fd_out, const uint8_t* partner, const uint8_t* acl_type, uint16_t role,
                     uint32_t now) {
    auto* transfer = static_cast<Transfer*>(std::calloc(1, sizeof(Transfer)));
    if (transfer == nullptr)
        return nullptr;
    j_frag* frag = &transfer->rec;
    std::memcpy(frag->partner_address, partner, PARTNER_ID_LEN);
    std::memcpy(frag->acl_type, acl_type, sizeof frag->acl_type);
    frag->state = role;
    frag->fd_out = fd_out;
    frag->retries = retries_for(fd_out);
    frag->last_packet = now;
    transfer->queue = NO_QUEUE;
    _obstack_init(&frag->frag_obstack);
    return frag;
}

// ---- parts on the wire -----------------------------------------------------

// The tuples of the part carrying `size` bytes of the sender's data from
// current_position, with the given CAC type byte and the part's sequence:
// data tuple, CAD and CAC, which fill at most one packet's payload.
Payload build_part(const j_frag* frag, uint8_t size, uint8_t cac_raw) {
    Payload part;
    const uint8_t* data = size != 0 ? frag->frag_data + frag->current_position : nullptr;
    const uint8_t cac[CAC_DATA_LEN] = {cac_raw, frag->sequence};
    part.add(frag->acl_type, data, size);
    part.add(ACL_TYPE_CAD, frag->partner_address, PARTNER_ID_LEN);
    part.add(ACL_TYPE_CAC, cac, CAC_DATA_LEN);
    return part;
}

uint8_t cac_for_remaining(uint32_t remaining) {
    return remaining <= FRAG_PART_SIZE ? CAC_RAW_LAST : CAC_RAW_FRAGMENT;
}

void send_part(Actions& act, int fd, const Payload& part) {
    act.out.push_back({FragAction::Kind::SendPart, fd, part, nullptr});
}

void answer(Actions& act, int fd, const PartView& request) {
    act.out.push_back({FragAction::Kind::Answer, fd, Payload{}, &request});
}

TupleRef tuple_ref(const j_acl_tuple* t) {
    return t != nullptr ? TupleRef{t->acl_type, t->acl_data, t->acl_len} : TupleRef{};
}

// ---- completed transfers ---------------------------------------------------

// A receiving transfer that was handed over: its last part, by sequence byte
// and a digest of its data tuple and CAC type. A repeat of that part within
// the window is the sender's further try after a lost final answer.
struct Completion {
    uint8_t partner[PARTNER_ID_LEN];
    uint8_t sequence;
    bool live; // false once the partner completed another transfer
    uint64_t digest;
    uint32_t at;
    uint32_t length;
};
struct ByCompletedPartner {
    static const uint8_t* id(const Completion& c) { return c.partner; }
    static uint8_t extra(const Completion&) { return 0; }
};
// A ring in the order of completion, oldest first, so the expired ones are
// always at the front; the live entry of each partner is indexed.
std::array<Completion, MAX_COMPLETIONS> completions{};
size_t completions_head = 0;
size_t completions_count = 0;
NodeIndex<Completion, ByCompletedPartner> completed;

// A digest of the part's data tuple (type, length, bytes) and its CAC type,
// taken eight bytes at a time: every part taken passes here, and a repeat is
// told from a different part by it.
uint64_t part_digest(const PartView& part, const uint8_t* acl_type) {
    uint64_t h = 0xCBF29CE484222325ULL;
    auto mix = [&h](uint64_t word) {
        h = (h ^ word) * 0x9E3779B97F4A7C15ULL;
        h ^= h >> 32;
    };
    mix(part.kind);
    const TupleRef data = part.find(acl_type);
    if (!data)
        return h;
    mix(uint64_t{data.type[0]} | uint64_t{data.type[1]} << 8);
    mix(data.len);
    // The length is in the digest, so zero bytes after the last word's data
    // cannot make two parts alike.
    size_t i = 0;
    for (; i + sizeof(uint64_t) <= data.len; i += sizeof(uint64_t)) {
        uint64_t word;
        std::memcpy(&word, data.data + i, sizeof word);
        mix(word);
    }
    if (i < data.len) {
        uint64_t word = 0;
        std::memcpy(&word, data.data + i, data.len - i);
        mix(word);
    }
    return h;
}

void forget(Completion& c) {
    if (c.live)
        completed.erase(&c);
    c.live = false;
}

void forget_oldest() {
    forget(completions[completions_head]);
    completions_head = (completions_head + 1) % MAX_COMPLETIONS;
    --completions_count;
}

void forget_expired(uint32_t now) {
    while (completions_count > 0) {
        const Completion& c = completions[completions_head];
        if (c.live && !_ms_passed(c.at, FRAG_REPEAT_WINDOW_MS, now))
            return;
        forget_oldest();
    }
}

Completion* completion_of(const uint8_t* partner, uint32_t now) {
    forget_expired(now);
    return completed.find(partner, 0);
}

void remember(const j_frag* frag, const PartView& last, uint32_t now) {
    if (Completion* old = completion_of(frag->partner_address, now); old != nullptr)
        forget(*old);
    if (completions_count == MAX_COMPLETIONS)
        forget_oldest();
    Completion& c = completions[(completions_head + completions_count) % MAX_COMPLETIONS];
    ++completions_count;
    std::memcpy(c.partner, frag->partner_address, PARTNER_ID_LEN);
    c.sequence = last.ack_seq;
    c.digest = part_digest(last, frag->acl_type);
    c.at = now;
    c.length = frag->length;
    // Without memory for the index the completion is not remembered, as if
    // its window had passed.
    c.live = completed.insert(&c);
}

// True when the part repeats the last part of a transfer from its source
// that was handed over within the window.
bool repeats_completion(const PartView& part, uint32_t now) {
    const Completion* c = completion_of(part.src_id, now);
    if (c == nullptr || c->sequence != part.ack_seq)
        return false;
    return part.first && c->digest == part_digest(part, part.first.type);
}

// ---- hand-over -------------------------------------------------------------

// The application's packet for a finished transfer: the last part's version,
// location and source ID and one fragmentable tuple with all the data.
PacketPtr reassembled(const PartView& last, const j_frag& frag) {
    PacketPtr result(j_pkt_alloc());
    if (!result)
        return nullptr;
    result->j_version = last.version;
    j_pkt_set_location(result.get(), last.location);
    j_pkt_set_srcid(result.get(), last.src_id);
    result->j_seq = 0;
    if (j_acl_add(result.get(), frag.acl_type, frag.frag_data, frag.length, 1) < 0)
        return nullptr;
    return result;
}

// Hands a receiving transfer that `last` has just finished to the
// application, remembers it and removes it. Without memory for the packet the
// transfer is given up (its data could never be handed over later).
int hand_over(j_frag* frag, const PartView& last, uint32_t now, Actions& act) {
    PacketPtr result = reassembled(last, *frag);
    if (!result) {
        _frag_abort(frag);
        return -ENOMEM;
    }
    remember(frag, last, now);
    _frag_release(frag);
    act.deliver = std::move(result);
    return 0;
}

// ---- limits ------------------------------------------------------------------

// A limit gives the transfer up as a time-out would; it is counted.
void give_up(j_frag* frag, Actions& act) {
    _frag_abort(frag);
    ++act.given_up;
}

// True when the part, taken, would bring the transfer past the size limit.
// The check is made before the part is taken or answered.
bool too_big(const j_frag* frag, const PartView& part, const RecvLimits& limits) {
    if (frag == nullptr || !is_receiver(frag) || state_of(frag) != FRAG_ACTIVE)
        return false;
    const uint64_t len = part.find(frag->acl_type).len;
    return static_cast<uint64_t>(frag->current_position) + len > limits.max_size;
}

// Before a new receiving transfer starts: while max_transfers are under way,
// the one idle longest is given up. It heads one of the receiver queues.
void make_room(const RecvLimits& limits, uint32_t now, Actions& act) {
    while (active_receivers > 0 &&
           active_receivers >= static_cast<size_t>(std::max(limits.max_transfers, 0))) {
        Transfer* idlest = nullptr;
        for_each_receiver_queue([&](int32_t number) {
            Transfer* head = queues[static_cast<size_t>(number)].head;
            if (idlest == nullptr ||
                _ms_since(head->rec.last_packet, now) > _ms_since(idlest->rec.last_packet, now))
                idlest = head;
        });
        give_up(&idlest->rec, act);
    }
}

// True when the part repeats the part the receiving transfer took last:
// the same CAC type and the same data. Once the transfer is complete, its
// stack is joined, and the data taken last are the end of the whole.
bool repeats_last_taken(const j_frag* frag, const PartView& part) {
    const Transfer& t = _transfer(frag);
    if (part.kind != t.last_kind)
        return false;
    const TupleRef data = part.find(frag->acl_type);
    if (!data || data.len != t.last_len)
        return false;
    if (data.len == 0)
        return true;
    const uint8_t* taken = t.last_data;
    if (state_of(frag) != FRAG_ACTIVE)
        taken = frag->frag_data != nullptr ? frag->frag_data + (frag->current_position - t.last_len)
                                           : nullptr;
    return taken != nullptr && std::memcmp(taken, data.data, data.len) == 0;
}

bool finished_receiver(const j_frag* frag) {
    return is_receiver(frag) && state_of(frag) == FRAG_FINISHED;
}

} // namespace

// ---- received parts ------------------------------------------------------------

TupleRef PartView::find(const uint8_t* type) const {
    if (first && first.type[0] == type[0] && first.type[1] == type[1])
        return first;
    if (packet != nullptr)
        return tuple_ref(_find_tuple(*packet, type));
    TupleRef found;
    _acl_walk(tuples, [&](const AclView& t) {
        if (t.type[0] != type[0] || t.type[1] != type[1])
            return true;
        found = TupleRef{t.type.data(), t.data.data(), t.data.size()};
        return false;
    });
    return found;
}

PartView _part_view(const j_packet& pkt) {
    PartView v;
    v.src_id = pkt.j_src_id;
    v.location = pkt.j_location;
    v.version = pkt.j_version;
    v.ack_seq = pkt.j_ack_seq;
    v.packet = &pkt;
    // The first tuple as j_acl_first sees it: without PKT_HAS_PAYLOAD or
    // with an empty payload the list counts as absent.
    if ((pkt.j_flags & PKT_HAS_PAYLOAD) != 0 && pkt.j_payload_size != 0)
        v.first = tuple_ref(TAILQ_FIRST(&pkt.j_acl_list));
    v.cac = tuple_ref(_find_tuple(pkt, ACL_TYPE_CAC));
    v.cad = tuple_ref(_find_tuple(pkt, ACL_TYPE_CAD));
    if (v.cac && v.cac.len >= 1)
        v.kind = v.cac.data[0] & static_cast<uint8_t>(~CAC_ACK_BIT);
    return v;
}

// ---- look-ups ----------------------------------------------------------------

j_frag* _frag_find(const uint8_t* partner) {
    return by_partner.find(partner, 0);
}

j_frag* _frag_find_ticket(int sendticket) {
    if (sendticket >= -1 && sendticket <= 1)
        return nullptr;
    // Sends stand at the tail of the list, after every receiver: only they
    // are walked, from the last, and the first in the list's order wins.
    j_frag* found = nullptr;
    for (j_frag* frag = TAILQ_LAST(&j_allfrags, j_fraglist); frag != nullptr && !is_receiver(frag);
         frag = TAILQ_PREV(frag, j_fraglist, entries)) {
        if (frag->sendticket == sendticket)
            found = frag;
    }
    return found;
}

// ---- events --------------------------------------------------------------------

int _frag_start_send(int fd_out, const uint8_t* partner, const uint8_t* data, uint32_t len,
                     const uint8_t* acl_type, int sendticket, uint32_t now, Actions& act) {
    if (partner == nullptr || acl_type == nullptr || (len != 0 && data == nullptr))
        return -EINVAL;
    if (io.retry_budget(fd_out) < 0)
        return -EBADF;
    j_frag* old = _frag_find(partner);
    if (old != nullptr) {
        switch (state_of(old)) {
        case FRAG_ABORTED:
            break; // replaced below, once the new transfer stands
        case FRAG_FINISHED:
            return -EACCES; // released by the owner first
        default:
            return -EBUSY; // one transfer per partner at a time
        }
    }
    j_frag* frag = alloc_record(fd_out, partner, acl_type, FRAG_SENDER, now);
    if (frag == nullptr)
        return -ENOMEM;
    if (len != 0) {
        frag->frag_data = static_cast<uint8_t*>(std::malloc(len));
        if (frag->frag_data == nullptr) {
            release_record(frag);
            return -ENOMEM;
        }
        std::memcpy(frag->frag_data, data, len);
    }
    frag->length = len;
    frag->sendticket = sendticket;
    const auto first = static_cast<uint8_t>(std::min<uint32_t>(len, FRAG_PART_SIZE));
    frag->last_send_bytes = first;
    const Payload part = build_part(frag, first, cac_for_remaining(len));
    if (old != nullptr)
        _frag_release(old);
    if (list_record(frag) < 0) {
        release_record(frag);
        return -ENOMEM;
    }
    // A part that does not go out is resent by the time-out like a lost one.
    send_part(act, fd_out, part);
    return 0;
}

int _frag_start_recv(int fd_out, const PartView& first, uint32_t now, Actions& act) {
    // Without an open socket to answer through, the sender would never hear
    // from us: take no transfer at all.
    if (io.retry_budget(fd_out) < 0)
        return -EBADF;
    j_frag* old = _frag_find(first.src_id);
    if (old != nullptr && state_of(old) != FRAG_ABORTED)
        return -EACCES;
    if (!first.first)
        return -EINVAL;
    j_frag* frag = alloc_record(fd_out, first.src_id, first.first.type, FRAG_RECEIVER, now);
    if (frag == nullptr)
        return -ENOMEM;
    if (old != nullptr)
        _frag_release(old);
    if (list_record(frag) < 0) {
        release_record(frag);
        return -ENOMEM;
    }
    return _frag_append(frag, first, now, act);
}

int _frag_append(j_frag* frag, const PartView& part, uint32_t now, Actions& act) {
    if (!is_receiver(frag))
        return -EINVAL;
    const uint8_t kind = part.kind;
    if (kind != CAC_RAW_LAST && kind != CAC_RAW_FRAGMENT)
        return -EINVAL;
    // A part longer than one length byte cannot have come from the wire; it
    // is refused rather than cut.
    const TupleRef data = part.find(frag->acl_type);
    if (!data || data.len > OBSTACK_MAX_OBJECT)
        return -EINVAL;
    // A transfer that was given up or is complete takes no further parts:
    // its stack was released or joined, so later parts would be handed out
    // as if they were the whole data.
    if (state_of(frag) != FRAG_ACTIVE)
        return -EPROTO;
    const auto len = static_cast<uint8_t>(data.len);
    if (frag->current_position > UINT32_MAX - len)
        return -EPROTO;
    const uint8_t* stored = _obstack_insert(&frag->frag_obstack, data.data, len);
    if (stored == nullptr)
        return -ENOMEM; // not taken and not answered: the sender resends it
    const bool last = kind == CAC_RAW_LAST;
    if (last) {
        uint8_t* joined = _obstack_finish(&frag->frag_obstack);
        if (joined == nullptr) {
            _obstack_drop_last(&frag->frag_obstack, len);
            return -ENOMEM;
        }
        std::free(frag->frag_data);
        frag->frag_data = joined;
    }
    frag->current_position += len;
    Transfer& t = _transfer(frag);
    t.last_data = stored;
    t.last_kind = kind;
    t.last_len = len;
    frag->retries = retries_for(frag->fd_out);
    frag->sequence = static_cast<uint8_t>(frag->sequence + 1);
    frag->last_packet = now;
    if (last) {
        frag->length = frag->current_position;
        set_state(frag, FRAG_FINISHED);
    }
    reschedule(frag);
    answer(act, frag->fd_out, part);
    return 0;
}

int _frag_next_part(j_frag* frag, uint32_t now, Actions& act) {
    if (is_receiver(frag))
        return -EPROTO;
    const uint16_t state = state_of(frag);
    // A zero-length transfer has one empty part; until it is acknowledged it
    // is outstanding like any other part and resent on time-outs.
    const bool empty_outstanding = frag->length == 0 && state == FRAG_ACTIVE;
    if (frag->current_position >= frag->length && !empty_outstanding)
        return 0; // nothing remains, finished included
    if (state == FRAG_ABORTED)
        return -EPROTO; // its data are released: nothing to send from
    const uint32_t remaining = frag->length - frag->current_position;
    uint8_t size;
    if (frag->last_send_bytes != 0 || empty_outstanding) {
        frag->retries--;
        _transfer(frag).resent++;
        size = frag->last_send_bytes;
    } else {
        size = static_cast<uint8_t>(std::min<uint32_t>(remaining, FRAG_PART_SIZE));
        frag->last_send_bytes = size;
        frag->retries = retries_for(frag->fd_out);
    }
    frag->last_packet = now;
    reschedule(frag);
    send_part(act, frag->fd_out, build_part(frag, size, cac_for_remaining(remaining)));
    return 0;
}

int _frag_acked(j_frag* frag) {
    // An acknowledgement means nothing to the receiving end.
    if (is_receiver(frag))
        return -EPROTO;
    frag->current_position += frag->last_send_bytes;
    frag->last_send_bytes = 0;
    frag->sequence = static_cast<uint8_t>(frag->sequence + 1);
    if (frag->current_position == frag->length) {
        set_state(frag, FRAG_FINISHED);
        reschedule(frag);
    }
    return 0;
}

void _frag_abort(j_frag* frag) {
    release_data(frag);
    set_state(frag, FRAG_ABORTED);
    reschedule(frag);
}

void _frag_release(j_frag* frag) {
    by_partner.erase(frag);
    dequeue(_transfer(frag));
    TAILQ_REMOVE(&j_allfrags, frag, entries);
    release_record(frag);
}

namespace {

// A first part from a node with no transfer under way starts one. A transfer
// with that node in the other direction makes the start fail; the part is
// then ignored. A first part beyond the size limit starts nothing.
int start_with(int fd_out, const PartView& part, uint32_t now, const RecvLimits& limits,
               Actions& act) {
    if (part.first && part.first.len > limits.max_size) {
        ++act.given_up;
        return 0;
    }
    make_room(limits, now, act);
    if (_frag_start_recv(fd_out, part, now, act) < 0)
        return 0;
    j_frag* frag = _frag_find(part.src_id);
    // A transfer of one part is finished by its first part.
    return finished_receiver(frag) ? hand_over(frag, part, now, act) : 0;
}

} // namespace

int _frag_part_arrived(int fd_out, const PartView& part, uint32_t now, const RecvLimits& limits,
                       Actions& act) {
    const uint8_t seq = part.ack_seq;
    j_frag* frag = _frag_find(part.src_id);
    const bool receiving = frag != nullptr && is_receiver(frag);
    // A receiving transfer that was given up no longer stands in the way of
    // a new transfer from the same node.
    if (!receiving || state_of(frag) == FRAG_ABORTED) {
        // The sender's further try of a last part whose answer was lost,
        // after the transfer was handed over: answered again, so that the
        // sender finishes, and not taken for a new transfer. This covers
        // transfers of one part and those whose last part carries sequence
        // byte 0 (257, 513, ... parts).
        if (repeats_completion(part, now)) {
            answer(act, fd_out, part);
            return 0;
        }
        if (seq != 0) {
            // Not the first part of a transfer. A last part here is the
            // repeat of a transfer already delivered (its memory may have
            // expired): answered, not delivered again. Other stray parts are
            // ignored, so their sender gives up instead of believing them
            // delivered.
            if (!receiving && part.kind == CAC_RAW_LAST)
                answer(act, fd_out, part);
            return 0;
        }
        return start_with(fd_out, part, now, limits, act);
    }
    if (frag->sequence == seq) {
        if (too_big(frag, part, limits)) {
            give_up(frag, act);
            return 0;
        }
        if (_frag_append(frag, part, now, act) < 0)
            return 0;
        return finished_receiver(frag) ? hand_over(frag, part, now, act) : 0;
    }
    // The previous part again: its answer was lost, so it is answered once
    // more. Sequence bytes wrap after 256 parts, so once parts have been
    // taken the part before 0 is 255; only a transfer that has taken nothing
    // yet has no previous part.
    const bool took_parts = frag->sequence != 0 || frag->current_position != 0;
    if (!took_parts || static_cast<uint8_t>(frag->sequence - 1) != seq)
        return 0;
    // A sender repeats a part byte for byte. A part with the previous
    // sequence byte that differs from the part taken is no repeat: not
    // answered; and if it is a first part, it starts a new transfer from that
    // node, which the transfer under way (a late copy of an earlier
    // transfer's first part, or a transfer its sender gave up) must not
    // swallow.
    if (repeats_last_taken(frag, part)) {
        answer(act, fd_out, part);
        return 0;
    }
    if (seq != 0 || state_of(frag) != FRAG_ACTIVE)
        return 0;
    _frag_release(frag);
    return start_with(fd_out, part, now, limits, act);
}

void _frag_answer_arrived(const j_packet& ans, uint32_t now, Actions& act) {
    _frag_answer_arrived(ans.j_src_id, ans.j_ack_seq, now, act);
}

void _frag_answer_arrived(const uint8_t* src_id, uint8_t ack_seq, uint32_t now, Actions& act) {
    j_frag* frag = _frag_find(src_id);
    if (frag == nullptr || is_receiver(frag) || frag->sequence != ack_seq)
        return;
    _frag_acked(frag);
    _frag_next_part(frag, now, act);
}

bool _frag_answers_awaited() {
    return queues[SENDERS].size != 0;
}

void _frag_time_passed(uint32_t now, uint32_t ack_to, Actions& act) {
    forget_expired(now);
    // Given-up receiving transfers hold no data and no application holds
    // them; every node ID that ever sent a first part leaves one, so only
    // the most recent ones are kept.
    Queue& given_up = queues[GIVEN_UP_RECEIVERS];
    while (given_up.size > static_cast<size_t>(FRAG_MAX_GIVEN_UP_RECEIVERS))
        _frag_release(&given_up.head->rec);
    // Unanswered parts: sent again while retries last, then the send is given
    // up. A part sent again goes to the tail, so each is looked at once.
    Queue& sends = queues[SENDERS];
    for (size_t n = sends.size; n > 0 && sends.head != nullptr; --n) {
        j_frag* frag = &sends.head->rec;
        if (!_ms_passed(frag->last_packet, ack_to, now))
            break;
        if (frag->retries > 0)
            _frag_next_part(frag, now, act);
        else
            _frag_abort(frag);
        if (sends.head == &_transfer(frag))
            break; // not moved on (it cannot be): looked at again next time
    }
    // Silent receivers are given up.
    for_each_receiver_queue([&](int32_t number) {
        Queue& q = queues[static_cast<size_t>(number)];
        while (q.head != nullptr) {
            j_frag* frag = &q.head->rec;
            const uint64_t retries = frag->retries > 0 ? static_cast<uint64_t>(frag->retries) : 0;
            if (!_ms_passed(frag->last_packet, retries * (ack_to + FRAG_RECEIVER_GRACE_MS), now))
                break;
            _frag_abort(frag);
        }
    });
}

int64_t _frag_completed_length(const uint8_t* partner, uint32_t now) {
    const Completion* c = completion_of(partner, now);
    return c != nullptr ? static_cast<int64_t>(c->length) : -1;
}

void _frag_forget_completions() {
    while (completions_count > 0)
        forget_oldest();
}

// ---- the I/O seam ------------------------------------------------------------

PacketPtr FragAction::part_packet() const {
    PacketPtr pkt(j_pkt_alloc());
    const std::span<const uint8_t> bytes = part.bytes();
    if (!pkt || j_pkt_set_payload(pkt.get(), bytes.data(), bytes.size()) < 0)
        return nullptr;
    return pkt;
}

FragIo _frag_default_io() {
    return FragIo{default_now, default_send, default_ack, default_retry_budget};
}

FragIo _frag_set_io(const FragIo& replacement) {
    const FragIo previous = io;
    io = replacement;
    return previous;
}

const FragIo& _frag_io() {
    return io;
}

int _frag_perform(Actions& act) {
    int rc = 0;
    for (FragAction& a : act.out) {
        const int done = a.kind == FragAction::Kind::SendPart ? io.send(a.fd, a.part.bytes())
                                                              : io.ack(a.fd, *a.request);
        if (done < 0)
            rc = done;
        else if (a.kind == FragAction::Kind::Answer)
            a.request->answered = true;
    }
    act.out.clear();
    return rc;
}

int _frag_begin_send(int fd_out, const uint8_t* partner, const uint8_t* data, uint32_t len,
                     const uint8_t* acl_type, int sendticket) {
    Actions act;
    const int rc =
        _frag_start_send(fd_out, partner, data, len, acl_type, sendticket, io.now(), act);
    if (rc < 0)
        return rc;
    _frag_perform(act); // a part that did not go out is resent on time-out
    return 0;
}

} // namespace jorvanel

using namespace jorvanel;

namespace {

// The exported operations report a missing transfer as EINVAL.
j_frag* lookup(const uint8_t* partner_add) {
    j_frag* frag = partner_add != nullptr ? _frag_find(partner_add) : nullptr;
    if (frag == nullptr)
        errno = EINVAL;
    return frag;
}

int fail(int code) {
    errno = -code;
    return -1;
}

// A received part that was answered says so, as a request answered by the
// receive path does.
void mark_answered(j_packet* pkt, const PartView& part) {
    if (part.answered)
        pkt->j_flags |= PKT_ACKED;
}

// Writes the bytes to a new file of that name: their count, or -errno. Some
// file systems report a failed write only when the file is closed.
ssize_t write_file(const char* filename, const uint8_t* data, size_t len) {
    const int fd = ::open(filename, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
        return -errno;
    size_t done = 0;
    while (done < len) {
        const ssize_t n = ::write(fd, data + done, len - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            const int code = n < 0 ? errno : EIO;
            ::close(fd);
            return -code;
        }
        done += static_cast<size_t>(n);
    }
    if (::close(fd) != 0)
        return -errno;
    return static_cast<ssize_t>(done);
}

} // namespace

extern "C" {

JORVANEL_API j_frag* j_frag_get_frag(const uint8_t* partner_add) {
    if (partner_add == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    j_frag* frag = _frag_find(partner_add);
    if (frag == nullptr)
        errno = EADDRNOTAVAIL;
    return frag;
}

JORVANEL_API int j_frag_init_send(int fd_out, const uint8_t* partner_add, const uint8_t* data,
                                  uint32_t len, const uint8_t* acl_type, int sendticket) {
    const int rc = _frag_begin_send(fd_out, partner_add, data, len, acl_type, sendticket);
    return rc < 0 ? fail(rc) : sendticket;
}

JORVANEL_API int j_frag_init_recv(int fd_out, j_packet* first_data) {
    if (first_data == nullptr)
        return fail(-EINVAL);
    Actions act;
    const PartView part = _part_view(*first_data);
    const int rc = _frag_start_recv(fd_out, part, io.now(), act);
    if (rc < 0)
        return fail(rc);
    const int sent = _frag_perform(act);
    mark_answered(first_data, part);
    return sent < 0 ? fail(sent) : 0;
}

JORVANEL_API int j_frag_append(const uint8_t* partner_add, j_packet* pkt) {
    j_frag* frag = lookup(partner_add);
    if (frag == nullptr)
        return -1;
    if (pkt == nullptr)
        return fail(-EINVAL);
    Actions act;
    const PartView part = _part_view(*pkt);
    const int rc = _frag_append(frag, part, io.now(), act);
    if (rc < 0)
        return fail(rc);
    const int sent = _frag_perform(act);
    mark_answered(pkt, part);
    return sent < 0 ? fail(sent) : 0;
}

JORVANEL_API int j_frag_next_part(const uint8_t* partner_add) {
    j_frag* frag = lookup(partner_add);
    if (frag == nullptr)
        return -1;
    Actions act;
    const int rc = _frag_next_part(frag, io.now(), act);
    if (rc < 0)
        return fail(rc);
    const int sent = _frag_perform(act);
    return sent < 0 ? fail(sent) : 1;
}

JORVANEL_API int j_frag_acked(const uint8_t* partner_add) {
    j_frag* frag = lookup(partner_add);
    if (frag == nullptr)
        return -1;
    const int rc = _frag_acked(frag);
    return rc < 0 ? fail(rc) : 1;
}

JORVANEL_API int j_frag_abort(const uint8_t* partner_add) {
    j_frag* frag = lookup(partner_add);
    if (frag == nullptr)
        return -1;
    _frag_abort(frag);
    return 1;
}

JORVANEL_API int j_frag_delete(const uint8_t* partner_add) {
    j_frag* frag = lookup(partner_add);
    if (frag == nullptr)
        return -1;
    if ((frag->state & FRAG_STATEFLAG) == FRAG_ACTIVE)
        return fail(-EPROTO); // abort it first
    _frag_release(frag);
    return 1;
}

JORVANEL_API int j_frag_get_status(const uint8_t* partner_add, uint16_t type) {
    const j_frag* frag = lookup(partner_add);
    if (frag == nullptr)
        return -1;
    return frag->state & type;
}

JORVANEL_API ssize_t j_frag_get_data_length(const uint8_t* partner_add) {
    const j_frag* frag = lookup(partner_add);
    if (frag == nullptr)
        return -1;
    return static_cast<ssize_t>(frag->length);
}

JORVANEL_API ssize_t j_frag_get_data(const uint8_t* partner_add, uint8_t** data) {
    const j_frag* frag = lookup(partner_add);
    if (frag == nullptr)
        return -1;
    if (data != nullptr)
        *data = frag->frag_data;
    // No count without bytes behind it: an aborted sender keeps its length
    // but has released its data.
    return frag->frag_data != nullptr ? static_cast<ssize_t>(frag->length) : 0;
}

JORVANEL_API ssize_t j_frag_get_data_file(const uint8_t* partner_add, const char* filename) {
    const j_frag* frag = lookup(partner_add);
    if (frag == nullptr)
        return -1;
    if (filename == nullptr) {
        errno = EINVAL;
        return -1;
    }
    // A transfer without data (not finished, or aborted) gives an empty file.
    const size_t want = frag->frag_data != nullptr ? frag->length : 0;
    const ssize_t written = write_file(filename, frag->frag_data, want);
    return written < 0 ? fail(static_cast<int>(written)) : written;
}

JORVANEL_API void j_describe_frag(const uint8_t* partner_add) {
    const j_frag* frag = partner_add != nullptr ? _frag_find(partner_add) : nullptr;
    if (frag == nullptr) {
        std::printf("No Fragmentation registered\n");
        return;
    }
    std::printf("Fragmentation with ID %u", partner_add[0]);
    for (size_t i = 1; i < PARTNER_ID_LEN; ++i)
        std::printf(".%u", partner_add[i]);
    std::printf(" sending on socket %d \n", frag->fd_out);
    std::fputs(is_receiver(frag) ? "RECIEVING Fragmentation in state "
                                 : "SENDING Fragmentation in state ",
               stdout);
    switch (state_of(frag)) {
    case FRAG_ACTIVE:
        std::printf("ACTIVE\n");
        break;
    case FRAG_FINISHED:
        std::printf("FINISHED\n");
        break;
    case FRAG_ABORTED:
        std::printf("ABORTED\n");
        break;
    default:
        std::printf("UNKNOWN\n");
        break;
    }
    std::printf("Last packet with %u byte data was %u ms ago, %u possible retries\n",
                frag->last_send_bytes, static_cast<unsigned>(io.now() - frag->last_packet),
                static_cast<unsigned>(frag->retries));
    std::printf("Lenght of the complete File: %u (is always 0 if we are receiver of a "
                "non-finished frag),\n %u Bytes have already been send/received\n",
                frag->length, frag->current_position);
    std::printf("File will be stored at %" PRIuPTR "\n\n",
                reinterpret_cast<uintptr_t>(frag->frag_data));
}

} // extern "C"
