// SPDX-License-Identifier: MIT
// Helpers for the socket tests: the frames, tuples and packets of the shared
// wire helpers, a plain UDP peer that sees and sends datagrams beside the
// library, and owners that release what a test opened.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <vector>

#include <libjorvanel/socket.h>
#include <libjorvanel/util.h>

#include "support/wire.h"

namespace socket_test {

using namespace wire_test;

// The test network of run-in-netns.sh.
inline constexpr const char* ADDR_VA = "198.51.100.1";
inline constexpr const char* ADDR_VB = "198.51.100.2";
inline constexpr const char* ADDR_BCAST = "198.51.100.255";

inline uint32_t inet(const char* text) {
    return inet_addr(text);
}

// Closes a library socket at the end of a scope.
class Socket {
  public:
    explicit Socket(int fd) : fd_(fd) {}
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket() {
        if (fd_ >= 0)
            j_socket_close(fd_);
    }
    int fd() const { return fd_; }
    operator int() const { return fd_; }

  private:
    int fd_;
};

// A plain UDP socket beside the library: bound to all interfaces on the port,
// receiving broadcasts, sending wherever it is told.
class RawPeer {
  public:
    explicit RawPeer(uint16_t port, const char* bind_to = nullptr) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        const int one = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_port = htons(port);
        sin.sin_addr.s_addr = bind_to != nullptr ? inet_addr(bind_to) : htonl(INADDR_ANY);
        bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&sin), sizeof sin) == 0;
    }
    RawPeer(const RawPeer&) = delete;
    RawPeer& operator=(const RawPeer&) = delete;
    ~RawPeer() { ::close(fd_); }

    bool bound() const { return bound_; }
    int fd() const { return fd_; }

    bool send_to(const char* addr, uint16_t port, const Bytes& bytes) const {
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_port = htons(port);
        sin.sin_addr.s_addr = inet_addr(addr);
        return ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&sin),
                        sizeof sin) == static_cast<ssize_t>(bytes.size());
    }

    // The next datagram within wait_ms, or nothing.
    std::optional<Bytes> recv(int wait_ms) const {
        pollfd pfd{fd_, POLLIN, 0};
        if (::poll(&pfd, 1, wait_ms) <= 0)
            return std::nullopt;
        Bytes buf(2048);
        const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
        if (n < 0)
            return std::nullopt;
        buf.resize(static_cast<std::size_t>(n));
        return buf;
    }

    // Every datagram that arrives until none has come for quiet_ms.
    std::vector<Bytes> drain(int quiet_ms) const {
        std::vector<Bytes> all;
        while (auto d = recv(quiet_ms))
            all.push_back(std::move(*d));
        return all;
    }

  private:
    int fd_ = -1;
    bool bound_ = false;
};

} // namespace socket_test
