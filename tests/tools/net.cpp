// SPDX-License-Identifier: MIT
#include "net.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "tunnel_frame.h"

namespace jorvanel_test {

namespace {

using Clock = std::chrono::steady_clock;

sockaddr_in loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// Appends errno, as a number, to the message. Callers invoke it right after the failing system
// call, so errno still belongs to that call.
[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error(what + ": " + std::to_string(errno));
}

// True only when poll reports the descriptor ready (data, end of stream or an error) within
// timeout_ms. A timeout of 0 checks once without waiting.
bool wait_readable(int fd, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, timeout_ms) > 0;
}

// Clamped to 0 once the deadline has passed, so the loops below do one last non-waiting poll and
// then give up.
int left_ms(Clock::time_point deadline) {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return ms > 0 ? static_cast<int>(ms) : 0;
}

} // namespace

// Runs ip in a child process and waits for it. 127 is the exit code when ip cannot be started, and
// any exit other than 0, or death by a signal, throws.
void use_single_interface() {
    const pid_t pid = fork();
    if (pid == 0) {
        execlp("ip", "ip", "addr", "flush", "dev", "vb", static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("ip addr flush dev vb failed");
}

Fd::~Fd() {
    if (fd_ >= 0)
        close(fd_);
}

// The self-check keeps a self move from closing the descriptor it is about to keep.
Fd& Fd::operator=(Fd&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0)
            close(fd_);
        fd_ = o.release();
    }
    return *this;
}

// The zero-filled address leaves sin_addr as INADDR_ANY, so the socket receives datagrams sent to
// the port on any local address, broadcasts included.
Fd udp_bind(uint16_t port) {
    Fd fd(socket(AF_INET, SOCK_DGRAM, 0));
    const int on = 1;
    setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    setsockopt(fd.get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        fail("udp bind");
    return fd;
}

// Uses a fresh socket for each datagram and closes it on return. A short send throws.
void udp_send(uint16_t port, std::span<const uint8_t> data) {
    Fd fd(socket(AF_INET, SOCK_DGRAM, 0));
    const sockaddr_in a = loopback(port);
    if (sendto(fd.get(), data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&a),
               sizeof a) != static_cast<ssize_t>(data.size()))
        fail("udp send");
}

std::optional<Bytes> udp_recv(int fd, int timeout_ms) {
    if (!wait_readable(fd, timeout_ms))
        return std::nullopt;
    // 65536 bytes hold any UDP datagram, so none is truncated; the buffer is then shrunk to the
    // received length.
    Bytes buf(65536);
    const ssize_t n = recv(fd, buf.data(), buf.size(), 0);
    if (n < 0)
        return std::nullopt;
    buf.resize(static_cast<size_t>(n));
    return buf;
}

Fd tcp_listen(uint16_t port) {
    Fd fd(socket(AF_INET, SOCK_STREAM, 0));
    const int on = 1;
    setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const sockaddr_in a = loopback(port);
    if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 ||
        listen(fd.get(), 8) != 0)
        fail("tcp listen");
    return fd;
}

Fd tcp_accept(int listener, int timeout_ms) {
    if (!wait_readable(listener, timeout_ms))
        return Fd();
    return Fd(accept(listener, nullptr, nullptr));
}

// Each attempt uses a fresh socket, and retries are 10 ms apart. The deadline is checked only
// after a failed connect, so even a timeout of 0 makes one attempt.
Fd tcp_connect(uint16_t port, int timeout_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        Fd fd(socket(AF_INET, SOCK_STREAM, 0));
        const sockaddr_in a = loopback(port);
        if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) {
            const int on = 1;
            // TCP_NODELAY sends small writes at once instead of holding them back to coalesce
            // them.
            setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            return fd;
        }
        if (left_ms(deadline) == 0)
            return Fd();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void tcp_write(int fd, std::span<const uint8_t> data) {
    size_t done = 0;
    while (done < data.size()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error here, instead of a SIGPIPE
        // that would end the test process.
        const ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            fail("tcp write");
        done += static_cast<size_t>(n);
    }
}

void tcp_reset(Fd& fd) {
    // Linger switched on with a zero timeout makes the close that follows send a reset. Assigning
    // an empty Fd performs that close.
    const linger l{1, 0};
    setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
    fd = Fd();
}

std::optional<Bytes> read_frame_datagram(int fd, int timeout_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    // The decoder's limit is twice SERVER_FRAME_MAX. Each wait uses only the time left before the
    // one deadline.
    jorvanel::tools::FrameDecoder decoder(jorvanel::tools::SERVER_FRAME_MAX * 2);
    for (;;) {
        if (!wait_readable(fd, left_ms(deadline)))
            return std::nullopt;
        uint8_t byte = 0;
        // One byte at a time, so that bytes after the frame stay queued.
        if (recv(fd, &byte, 1, 0) != 1)
            return std::nullopt;
        if (decoder.push(byte)) {
            // The output buffer is one byte larger than the encoded frame; resize then trims it to
            // the length the decoder reports.
            Bytes out(decoder.frame().size() + 1);
            const auto d = jorvanel::tools::decode_frame(out, decoder.frame());
            if (d.status != jorvanel::tools::DecodedFrame::Status::Ok)
                return std::nullopt;
            out.resize(d.length);
            return out;
        }
    }
}

// recv returns 0 on an orderly end and -1 on a reset, and both count as the end. Any bytes before
// that are read and dropped, and one deadline covers the whole wait.
bool wait_eof(int fd, int timeout_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    uint8_t buf[4096];
    for (;;) {
        if (!wait_readable(fd, left_ms(deadline)))
            return false;
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            return true;
    }
}

Bytes frame_of(std::span<const uint8_t> datagram) {
    // frame_room gives the capacity encode_frame needs. An empty result from encode_frame throws;
    // otherwise the buffer is cut to the encoded size.
    Bytes out(jorvanel::tools::frame_room(datagram.size()));
    const auto n = jorvanel::tools::encode_frame(out, datagram);
    if (!n)
        throw std::runtime_error("cannot frame");
    out.resize(*n);
    return out;
}

// Each value keeps only its low 8 bits: 0x1ff gives 0xff, and -1 gives 0xff.
Bytes bytes(std::initializer_list<int> values) {
    Bytes b;
    for (int v : values)
        b.push_back(static_cast<uint8_t>(v));
    return b;
}

} // namespace jorvanel_test
