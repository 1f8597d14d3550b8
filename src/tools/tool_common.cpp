// SPDX-License-Identifier: MIT
#include "tool_common.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>

namespace jorvanel::tools {

uint16_t parse_port(const char* text) {
    // strtol saturates instead of overflowing; the low 16 bits are kept.
    return static_cast<uint16_t>(std::strtol(text, nullptr, 10));
}

void ignore_broken_pipe() {
    std::signal(SIGPIPE, SIG_IGN);
}

void line_buffered_stdout() {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
}

int poll_readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, 0);
    if (r < 0)
        return errno == EINTR ? 0 : -1;
    return r > 0 ? 1 : 0;
}

ReadAttempt read_one_byte(int fd, uint8_t& byte) {
    const int ready = poll_readable(fd);
    if (ready < 0)
        return ReadAttempt::Error;
    if (ready == 0)
        return ReadAttempt::Nothing;
    const ssize_t n = ::recv(fd, &byte, 1, MSG_DONTWAIT);
    if (n == 1)
        return ReadAttempt::Byte;
    if (n == 0)
        return ReadAttempt::EndOfStream;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
        return ReadAttempt::Nothing;
    return ReadAttempt::Error;
}

void ReadAhead::consume(std::size_t n) {
    begin_ += n < end_ - begin_ ? n : end_ - begin_;
    if (begin_ == end_)
        clear();
}

ReadAttempt ReadAhead::fill(int fd) {
    if (!empty())
        return ReadAttempt::Byte;
    const ssize_t n = ::recv(fd, buf_.data(), buf_.size(), MSG_DONTWAIT);
    if (n > 0) {
        begin_ = 0;
        end_ = static_cast<std::size_t>(n);
        return ReadAttempt::Byte;
    }
    if (n == 0)
        return ReadAttempt::EndOfStream;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
        return ReadAttempt::Nothing;
    return ReadAttempt::Error;
}

int poll_all(std::span<pollfd> fds, int timeout_ms) {
    const int r = ::poll(fds.data(), fds.size(), timeout_ms);
    if (r < 0)
        return errno == EINTR ? 0 : -1;
    return r;
}

long send_frame(int fd, std::span<const uint8_t> frame) {
    return ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
}

} // namespace jorvanel::tools
