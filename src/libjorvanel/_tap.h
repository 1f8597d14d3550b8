// SPDX-License-Identifier: MIT
// Internal interface of the socket taps (j_socket_set_tap): the send and
// receive paths ask for a socket's tap where a datagram leaves or arrives.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include <libjorvanel/socket.h>

namespace jorvanel {

struct SocketTap {
    int fd;
    j_socket_tap_fn fn;
    void* user;
};

// The taps of the sockets that have one, by descriptor: a few at most.
extern std::vector<SocketTap> socket_taps;

const SocketTap* _socket_tap_find(int fd);

// The socket's tap, or null. Without any tap in the process this is the one
// test the send and receive paths pay.
inline const SocketTap* _socket_tap(int fd) {
    return socket_taps.empty() ? nullptr : _socket_tap_find(fd);
}

// The socket's own address and port as the system has them (0.0.0.0 and
// port 0 when it cannot tell), for the tap's side of a datagram.
sockaddr_in _socket_local_address(int fd);

// Drops the tap of a socket being closed, so that a later socket that gets
// the same descriptor starts without one.
void _socket_tap_forget(int fd);

} // namespace jorvanel
