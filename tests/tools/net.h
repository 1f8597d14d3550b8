// SPDX-License-Identifier: MIT
// Network helpers for the end-to-end tests of the programs. Everything here
// runs inside the test's private network namespace: UDP on the test
// network or loopback, TCP to 127.0.0.1 only.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace jorvanel_test {

using Bytes = std::vector<uint8_t>;

// Leaves a single interface with an IPv4 address (va) in the namespace, so
// that every socket of the library has one broadcast destination and each
// datagram arrives once.
void use_single_interface();

// Owns a descriptor.
class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd();
    Fd(Fd&& o) noexcept : fd_(o.release()) {}
    Fd& operator=(Fd&& o) noexcept;
    int get() const { return fd_; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    explicit operator bool() const { return fd_ >= 0; }

  private:
    int fd_ = -1;
};

// A UDP socket bound to the port on all addresses (SO_REUSEADDR and
// SO_BROADCAST set, as the library's own sockets have them).
Fd udp_bind(uint16_t port);
// Sends one datagram to 127.0.0.1:port.
void udp_send(uint16_t port, std::span<const uint8_t> data);
// One datagram, or nothing when none came within timeout_ms.
std::optional<Bytes> udp_recv(int fd, int timeout_ms);

// A TCP listener on 127.0.0.1:port (SO_REUSEADDR).
Fd tcp_listen(uint16_t port);
// Accepts one connection within timeout_ms.
Fd tcp_accept(int listener, int timeout_ms);
// Connects to 127.0.0.1:port, trying again until timeout_ms while nobody
// listens yet.
Fd tcp_connect(uint16_t port, int timeout_ms);
// Writes all bytes (blocking).
void tcp_write(int fd, std::span<const uint8_t> data);
// Closes with a reset instead of an orderly end.
void tcp_reset(Fd& fd);
// Reads until one complete frame has been decoded and returns its datagram;
// nothing on timeout, end of stream or a bad frame.
std::optional<Bytes> read_frame_datagram(int fd, int timeout_ms);
// True when the peer ended the stream (or reset it) within timeout_ms;
// bytes read meanwhile are discarded.
bool wait_eof(int fd, int timeout_ms);

// The frame of a datagram, as the tunnel programs put it on the stream.
Bytes frame_of(std::span<const uint8_t> datagram);

Bytes bytes(std::initializer_list<int> values);

} // namespace jorvanel_test
