// SPDX-License-Identifier: MIT
// Helpers for the socket tests: packets and frames built from plain bytes, a
// plain UDP peer that sees and sends datagrams beside the library, and owners
// that release what a test opened.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <libjorvanel/packet.h>
#include <libjorvanel/socket.h>
#include <libjorvanel/util.h>

namespace socket_test {

using Bytes = std::vector<uint8_t>;
using Id = std::array<uint8_t, 8>;

// The test network of run-in-netns.sh.
inline constexpr const char* ADDR_VA = "198.51.100.1";
inline constexpr const char* ADDR_VB = "198.51.100.2";
inline constexpr const char* ADDR_BCAST = "198.51.100.255";

struct PacketFree {
    void operator()(j_packet* p) const { j_pkt_free(p); }
};
using Packet = std::unique_ptr<j_packet, PacketFree>;

struct Tuple {
    std::string type; // three-letter type text
    Bytes data;
};

inline Bytes type_bytes(const std::string& type) {
    uint8_t out[2] = {};
    j_util_str2acl(type.c_str(), out);
    return {out[0], out[1]};
}

// A packet holding the tuples in order (none fragmentable).
inline Packet make_packet(std::initializer_list<Tuple> tuples) {
    Packet p(j_pkt_alloc());
    for (const Tuple& t : tuples)
        j_acl_add_str(p.get(), t.type.c_str(), t.data.data(), t.data.size(), 0);
    return p;
}

// Serialized tuples: type, length byte, data (the length byte is the low byte
// of the data length, so a caller may make it lie).
inline Bytes payload(std::initializer_list<Tuple> tuples) {
    Bytes out;
    for (const Tuple& t : tuples) {
        const Bytes ty = type_bytes(t.type);
        out.insert(out.end(), ty.begin(), ty.end());
        out.push_back(static_cast<uint8_t>(t.data.size()));
        out.insert(out.end(), t.data.begin(), t.data.end());
    }
    return out;
}

struct Header {
    uint8_t version = 2;
    Id src{9, 9, 9, 9, 9, 9, 9, 9};
    uint8_t seq = 0;
    uint8_t loc_fill = 0;
};

// A whole frame: header, the payload bytes as given, and a correct CRC.
inline Bytes frame(const Header& h, const Bytes& body) {
    Bytes f(PKT_HEADER_LEN, 0);
    f[0] = h.version;
    std::memset(&f[1], h.loc_fill, PKT_LOCATION_LEN);
    std::memcpy(&f[45], h.src.data(), 8);
    f[53] = h.seq;
    f.insert(f.end(), body.begin(), body.end());
    f.push_back(0);
    f.push_back(0);
    j_util_crc16_append(f.data(), f.size());
    return f;
}

// A packet parsed from a frame, as the receive path sees it.
inline Packet parsed(const Header& h, const Bytes& body) {
    const Bytes f = frame(h, body);
    Packet p(j_pkt_alloc());
    if (j_pkt_parse(p.get(), f.data(), f.size()) < 0)
        return nullptr;
    return p;
}

inline Id id_of(const uint8_t* bytes) {
    Id id{};
    std::memcpy(id.data(), bytes, id.size());
    return id;
}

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

// The data of the first tuple of the type, or nothing.
inline std::optional<Bytes> tuple_data(const j_packet* p, const std::string& type) {
    j_acl_tuple* t = nullptr;
    if (j_acl_findfirst_str(p, type.c_str(), &t) < 0 || t == nullptr)
        return std::nullopt;
    return Bytes(t->acl_data, t->acl_data + t->acl_len);
}

// Tuple types of a packet, in order.
inline std::vector<std::string> tuple_types(const j_packet* p) {
    std::vector<std::string> out;
    for (j_acl_tuple* t = j_acl_first(p); t != nullptr; t = j_acl_next(p, t)) {
        char buf[4] = {};
        j_util_acl2str(t->acl_type, buf);
        out.emplace_back(buf);
    }
    return out;
}

} // namespace socket_test
