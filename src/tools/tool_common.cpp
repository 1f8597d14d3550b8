// SPDX-License-Identifier: MIT
#include "tool_common.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <errno.h> // program_invocation_short_name

namespace jorvanel::tools {

std::optional<uint16_t> port_from_text(std::string_view text, ZeroPort zero) {
    // Five digits at most (leading zeros aside), so the sum cannot overflow.
    while (text.size() > 1 && text.front() == '0')
        text.remove_prefix(1);
    // Five digits are at most 99999, which fits in unsigned, so the loop needs no overflow check.
    if (text.empty() || text.size() > 5)
        return std::nullopt;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    // Length alone lets "70000" through; it is refused here.
    if (value > 65535 || (value == 0 && zero == ZeroPort::Refused))
        return std::nullopt;
    return static_cast<uint16_t>(value);
}

std::optional<uint16_t> port_option(char option, const char* text, ZeroPort zero) {
    // A null text is read as empty, which never parses, so it is reported as an empty value.
    const auto port = port_from_text(text != nullptr ? text : "", zero);
    if (!port)
        std::fprintf(stderr, "%s: -%c %s: not a port; give a number from %d to 65535\n",
                     program_invocation_short_name, option, text != nullptr ? text : "",
                     zero == ZeroPort::Allowed ? 0 : 1);
    return port;
}

std::array<option, 2> help_long_options(int value) {
    // getopt_long needs the all-zero entry to find the end of the array.
    return {{{"help", no_argument, nullptr, value}, {nullptr, 0, nullptr, 0}}};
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
    // Polling readable can also mean a pending error or hang-up; recv then gives 0 or -1.
    // MSG_DONTWAIT stops it blocking even on a blocking socket.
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
    // n is capped at the held count: with 10 held, consume(15) drops 10.
    begin_ += n < end_ - begin_ ? n : end_ - begin_;
    if (begin_ == end_)
        clear();
}

ReadAttempt ReadAhead::fill(int fd) {
    // Bytes still held count as Byte without a read, so the caller drains them before anything new
    // arrives.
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
    // MSG_NOSIGNAL means a closed peer gives -1 with EPIPE instead of SIGPIPE; a partial send
    // returns fewer bytes than the frame.
    return ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
}

} // namespace jorvanel::tools
