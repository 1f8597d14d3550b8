// SPDX-License-Identifier: MIT
// Internal interface of the fragmentation engine, shared with the socket unit.
#pragma once

#include <cstdint>
#include <type_traits>

#include <libjorvanel/frag.h>
#include <libjorvanel/socket.h>

namespace jorvanel {

// Every transfer of the process; the socket unit reads and edits it too.
// Receiving transfers are inserted at the head, sending ones at the tail.
extern j_fraglist j_allfrags;

// Every record of j_allfrags is allocated as a Transfer: the public record
// first, so a j_frag* of the list converts to its Transfer, then what the
// engine counts beside it.
struct Transfer {
    j_frag rec;
    // Parts sent again after a time-out, over the whole transfer.
    uint32_t resent;
};
static_assert(std::is_standard_layout_v<Transfer>, "a j_frag* must convert to its Transfer");

// Parts the transfer has resent so far.
uint32_t _frag_resent(const j_frag* frag);

// Appends a received fragment to a receiving transfer and acknowledges it.
// 0 when the part was taken and acknowledged; -1 with errno otherwise
// (EINVAL: not a fragment of this transfer; EPROTO: the transfer no longer
// takes parts; ENOMEM: no room, nothing taken; an acknowledgement that could
// not be sent leaves the part taken and reports that error).
int _frag_append(j_frag* frag, j_packet* pkt);

// Retry budget used when a transfer's socket is no longer open.
inline constexpr int FRAG_DEFAULT_RETRIES = SOCKET_DEFAULT_RETRIES;

// What the engine needs from outside: the clock, the way out for a fragment
// and for an acknowledgement, and a socket's retry budget. The library uses
// the clock of the util unit and the sockets of the socket unit; tests put in
// their own to drive the engine without a network.
struct FragIo {
    // Millisecond clock, wrapping modulo 2^32.
    uint32_t (*now)();
    // Sends a fragment packet through fd_out; > 0 when it went out, else -1
    // with errno.
    int (*send)(int fd_out, j_packet* pkt);
    // Acknowledges a received fragment through fd_out; 0 when sent, else -1
    // with errno.
    int (*ack)(int fd_out, j_packet* pkt);
    // ack_retry of the open socket fd_out, or -1 when it names no open socket.
    int (*retry_budget)(int fd_out);
};

// The sockets and clock of the library.
FragIo _frag_default_io();
// Installs `io` for all later engine calls and returns the one it replaces.
FragIo _frag_set_io(const FragIo& io);

} // namespace jorvanel
