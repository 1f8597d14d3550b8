// SPDX-License-Identifier: MIT
// Internal interface of the transfer engine. Every rule of a fragmented
// transfer lives behind it: starting, taking a part (first, next, repeat,
// stray, the wrap at 255, repeats of a transfer already handed over),
// answering, time-outs and resends, giving up, hand-over and release.
//
// The engine reads no clock and does no I/O (it asks the installed FragIo
// only for a socket's retry budget). Each event takes the current
// time `now` (the wrapping millisecond clock) and fills an Actions record
// with what the caller must do: parts to send, requests to answer, data to
// hand to the application. The receive path and the bulk sends of the socket
// unit, and the exported j_frag_* operations, are shells that look the
// transfer up once, call the engine, and carry the actions out through a
// FragIo. Functions return 0 or a negative errno code; only the shells turn
// codes into errno.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>
#include <vector>

#include <libjorvanel/frag.h>
#include <libjorvanel/socket.h>

#include "_common.h"
#include "_payload.h"

namespace jorvanel {

// Every transfer of the process. Receiving transfers stand at the head,
// sending ones at the tail. Beside the list the engine keeps an index by
// partner and the queues of its timers (see _frag.cpp); records enter and
// leave all of them through the engine only.
extern j_fraglist j_allfrags;

// Every record of j_allfrags is allocated as a Transfer: the public record
// first, so a j_frag* of the list converts to its Transfer, then what the
// engine keeps beside it.
struct Transfer {
    j_frag rec;
    // Parts sent again after a time-out, over the whole transfer.
    uint32_t resent;
    // Receiving: the part taken last, which a repeat equals byte for byte:
    // its CAC type and its data, the last last_len bytes taken, which lie
    // at last_data on the stack while the transfer is active.
    const uint8_t* last_data;
    uint8_t last_kind;
    uint8_t last_len;
    // The timer queue the transfer stands in (-1: none) and its neighbours
    // there; each queue is ordered by last activity, oldest first.
    int32_t queue;
    Transfer* queue_prev;
    Transfer* queue_next;
};
static_assert(std::is_standard_layout_v<Transfer>, "a j_frag* must convert to its Transfer");

inline Transfer& _transfer(j_frag* frag) {
    return *reinterpret_cast<Transfer*>(frag);
}
inline const Transfer& _transfer(const j_frag* frag) {
    return *reinterpret_cast<const Transfer*>(frag);
}

// Retry budget used when a transfer's socket is no longer open.
inline constexpr int FRAG_DEFAULT_RETRIES = SOCKET_DEFAULT_RETRIES;
// A receiving transfer is given up retries x (ack_to + this) ms after its
// last part.
inline constexpr uint32_t FRAG_RECEIVER_GRACE_MS = 13;
// Given-up receiving transfers kept listed; older ones are removed.
inline constexpr int FRAG_MAX_GIVEN_UP_RECEIVERS = 32;
// How long a completed receiving transfer is remembered so that a repeat of
// its last part is answered and not taken for a new transfer: twice the
// whole retry time of a sender with the default settings.
inline constexpr uint32_t FRAG_REPEAT_WINDOW_MS =
    2 * SOCKET_DEFAULT_RETRIES * SOCKET_DEFAULT_TIMEOUT_MS;

inline constexpr uint32_t FRAG_DEFAULT_MAX_SIZE = 64u * 1024u * 1024u;
inline constexpr int FRAG_DEFAULT_MAX_TRANSFERS = 1024;

// One tuple of a received part: its type (2 bytes) and data, borrowed from
// a packet's tuple or straight from a frame. Null type: no such tuple.
struct TupleRef {
    const uint8_t* type = nullptr;
    const uint8_t* data = nullptr;
    std::size_t len = 0;

    explicit operator bool() const { return type != nullptr; }
};

// A received part as the engine reads it, borrowed from where it lies: a
// parsed packet (_part_view), or the frame itself, so that the receive path
// takes and answers a part without making a packet of it (_part_request).
// Both give the same values for the same frame.
struct PartView {
    const uint8_t* src_id = nullptr;   // 8 bytes: the sender, the transfer's partner
    const uint8_t* location = nullptr; // PKT_LOCATION_LEN bytes
    uint8_t version = 0;
    // The sequence byte of the last CAC of two bytes or more (a packet's
    // j_ack_seq), 0 without one.
    uint8_t ack_seq = 0;
    // The first CAC's first byte with is_ack cleared, 0 without a CAC or
    // with an empty one.
    uint8_t kind = 0;
    TupleRef first; // the first tuple
    TupleRef cac;   // the first CAC, echoed by the answer
    TupleRef cad;   // the first CAD, the answer's source
    // Where tuples of other types are looked for: the packet, or else the
    // frame's serialized tuples.
    const j_packet* packet = nullptr;
    std::span<const uint8_t> tuples;
    // Set when an answer to the part went out.
    mutable bool answered = false;

    // The first tuple of that type, as _find_tuple finds it in the packet.
    TupleRef find(const uint8_t* type) const;
};

// The view of a packet, for the packet's lifetime.
PartView _part_view(const j_packet& pkt);

// What an event asks the caller to do, in order.
struct FragAction {
    enum class Kind {
        SendPart, // send `part` (the tuples of a part the engine built) through fd
        Answer,   // acknowledge `request` (a received part) through fd
    };
    Kind kind;
    int fd;
    Payload part;              // SendPart: data tuple, CAD and CAC
    const PartView* request{}; // Answer: the event's part, borrowed

    // SendPart: the part as a packet (for tests), or null without memory.
    PacketPtr part_packet() const;
};

// Limits of the receiving socket on the transfers sent to it.
struct RecvLimits {
    // Largest receiving transfer, in bytes.
    uint32_t max_size = FRAG_DEFAULT_MAX_SIZE;
    // Receiving transfers under way at once; at the limit, the one idle
    // longest is given up for a new one.
    int max_transfers = FRAG_DEFAULT_MAX_TRANSFERS;
};

// The actions of one event, in order. An event that takes or answers a
// part has one, kept in place without touching the heap; a timer pass that
// resends many parts spills to a vector.
class ActionList {
  public:
    void push_back(const FragAction& a) {
        if (spill_.empty() && size_ < held_.size()) {
            held_[size_++] = a;
            return;
        }
        if (spill_.empty())
            spill_.assign(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(size_));
        spill_.push_back(a);
        size_ = spill_.size();
    }
    FragAction* begin() { return spill_.empty() ? held_.data() : spill_.data(); }
    FragAction* end() { return begin() + size_; }
    const FragAction* begin() const { return spill_.empty() ? held_.data() : spill_.data(); }
    const FragAction* end() const { return begin() + size_; }
    FragAction& operator[](std::size_t i) { return begin()[i]; }
    const FragAction& operator[](std::size_t i) const { return begin()[i]; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    void clear() {
        spill_.clear();
        size_ = 0;
    }

  private:
    // Left uninitialised: only the first size_ entries are ever read.
    std::array<FragAction, 2> held_;
    std::vector<FragAction> spill_;
    std::size_t size_ = 0;
};

struct Actions {
    ActionList out;
    // Receiving transfers this event gave up for passing a limit.
    int given_up = 0;
    // A receiving transfer that this event completed: one packet with one
    // tuple holding all the data, for the application.
    PacketPtr deliver;
};

// ---- look-ups (the only places that search the list) ----------------------

// The transfer with that partner, or null.
j_frag* _frag_find(const uint8_t* partner);
// The sending transfer started under that ticket, or null. -1, 0 and 1 are
// never tickets and find nothing (receiving transfers carry 0).
j_frag* _frag_find_ticket(int sendticket);

// ---- events ---------------------------------------------------------------

// Starts sending a copy of data to partner; the first part is in `act`.
// -EINVAL, -EBADF (no open socket), -EBUSY, -EACCES, -ENOMEM as
// j_frag_init_send documents.
int _frag_start_send(int fd_out, const uint8_t* partner, const uint8_t* data, uint32_t len,
                     const uint8_t* acl_type, int sendticket, uint32_t now, Actions& act);

// The same with the installed clock, carrying the first part out: the
// start of j_frag_init_send and the bulk sends. 0 or the start's -errno.
int _frag_begin_send(int fd_out, const uint8_t* partner, const uint8_t* data, uint32_t len,
                     const uint8_t* acl_type, int sendticket);

// Starts a receiving transfer with its first part (j_frag_init_recv).
int _frag_start_recv(int fd_out, const PartView& first, uint32_t now, Actions& act);

// Takes a part into a receiving transfer and answers it (j_frag_append).
int _frag_append(j_frag* frag, const PartView& part, uint32_t now, Actions& act);

// Sends the next part or the outstanding one again (j_frag_next_part).
int _frag_next_part(j_frag* frag, uint32_t now, Actions& act);

// The outstanding part was acknowledged (j_frag_acked).
int _frag_acked(j_frag* frag);

// Gives the transfer up: data released, the record stays as ABORTED.
void _frag_abort(j_frag* frag);

// Removes a transfer from the list and releases it, in any state.
void _frag_release(j_frag* frag);

// A part of a transfer sent to us arrived from its source, addressed to us,
// on a socket that serves transfers. Every receiving rule is here: a first
// part starts a transfer, the expected part is taken, the previous one is
// answered again, a repeat of a transfer already handed over is answered
// and not delivered, anything else is ignored. A completed transfer is in
// act.deliver and is no longer listed. -ENOMEM when the completed data could
// not be handed over (the transfer is then given up). A part that would take
// its transfer past limits.max_size, and a first part arriving while
// limits.max_transfers are under way (for the one idle longest), give a
// transfer up as a time-out would, counted in act.given_up.
int _frag_part_arrived(int fd_out, const PartView& part, uint32_t now, const RecvLimits& limits,
                       Actions& act);

// An answer to one of our parts arrived from its destination: the transfer
// whose outstanding part it names moves on to the next part.
void _frag_answer_arrived(const j_packet& answer, uint32_t now, Actions& act);
// The same with what an answer carries that counts: its source ID (8 bytes)
// and its acknowledgement sequence (j_src_id and j_ack_seq of its packet).
void _frag_answer_arrived(const uint8_t* src_id, uint8_t ack_seq, uint32_t now, Actions& act);

// True while a sending transfer waits for the answer to a part.
bool _frag_answers_awaited();

// Time passed: unanswered parts are resent after ack_to ms while retries
// last, then the send is given up; a receiving transfer silent for
// retries x (ack_to + 13) ms is given up. Finished and given-up transfers
// are not timed. ack_to is the receiving socket's.
void _frag_time_passed(uint32_t now, uint32_t ack_to, Actions& act);

// The length of the transfer from partner that was completed and handed over
// within the repeat window, or -1 when none was.
int64_t _frag_completed_length(const uint8_t* partner, uint32_t now);

// Forgets every completed transfer (for tests).
void _frag_forget_completions();

// ---- the I/O seam -----------------------------------------------------------

// What the shells need from outside: the clock, the way out for a part and
// for an answer, and a socket's retry budget. The library uses the clock of
// the util unit and the sockets of the socket unit; tests put in their own
// to drive the shells without a network.
struct FragIo {
    // Millisecond clock, wrapping modulo 2^32.
    uint32_t (*now)();
    // Sends a part, given as its serialized tuples, through fd_out in a
    // packet of that socket's own; > 0 when it went out, else -errno.
    int (*send)(int fd_out, std::span<const uint8_t> part);
    // Acknowledges a received part through fd_out; 0 when sent, else -errno.
    int (*ack)(int fd_out, const PartView& part);
    // ack_retry of the open socket fd_out, or -1 when it names no open socket.
    int (*retry_budget)(int fd_out);
};

// The sockets and clock of the library.
FragIo _frag_default_io();
// Installs `io` for all later shell calls and returns the one it replaces.
FragIo _frag_set_io(const FragIo& io);
// The installed I/O.
const FragIo& _frag_io();

// Carries the actions out in order through the installed I/O. Returns 0, or
// the negative errno of the last action that failed.
int _frag_perform(Actions& act);

} // namespace jorvanel
