// SPDX-License-Identifier: MIT
// Socket taps: a function per socket that sees every datagram the socket
// sends and receives. The send and receive paths call it at their one
// sendto and recvfrom; this unit keeps the list of taps.
#include <sys/socket.h>

#include <cerrno>
#include <new>

#include "_socket.h"
#include "_tap.h"

namespace jorvanel {

std::vector<SocketTap> socket_taps;

const SocketTap* _socket_tap_find(int fd) {
    for (const SocketTap& t : socket_taps) {
        if (t.fd == fd)
            return &t;
    }
    return nullptr;
}

sockaddr_in _socket_local_address(int fd) {
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0 || len != sizeof local ||
        local.sin_family != AF_INET) {
        local = sockaddr_in{};
        local.sin_family = AF_INET;
    }
    return local;
}

void _socket_tap_forget(int fd) {
    std::erase_if(socket_taps, [fd](const SocketTap& t) { return t.fd == fd; });
}

} // namespace jorvanel

using namespace jorvanel;

extern "C" {

JORVANEL_API int j_socket_set_tap(int fd, j_socket_tap_fn fn, void* user) {
    if (_socket_lookup(fd, EBADF) == nullptr)
        return -1;
    if (fn == nullptr) {
        _socket_tap_forget(fd);
        return 0;
    }
    for (SocketTap& t : socket_taps) {
        if (t.fd == fd) {
            t = SocketTap{fd, fn, user};
            return 0;
        }
    }
    try {
        socket_taps.push_back(SocketTap{fd, fn, user});
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        return -1;
    }
    return 0;
}

} // extern "C"
