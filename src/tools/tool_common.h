// SPDX-License-Identifier: MIT
// Small services shared by the programs: command-line ports and --help,
// the broken-pipe signal and read attempts on a TCP connection.
#pragma once

#include <getopt.h>
#include <poll.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace jorvanel::tools {

// Whether a port option takes 0: only where the program gives 0 a meaning
// (such as "the default" or "derived from the other port").
enum class ZeroPort { Refused, Allowed };

// The port in a text: decimal digits only, 1 to 65535 (0 too when allowed).
// Nothing for anything else: empty text, signs, spaces, other characters,
// values beyond 65535.
std::optional<uint16_t> port_from_text(std::string_view text, ZeroPort zero = ZeroPort::Refused);

// Reads the value of a port option (-p, -o, ...). On a value that is not a
// port it prints a usage error naming the option on standard error, such as
// "jorvanel_tunnel: -p 70000: not a port; give a number from 1 to 65535",
// and returns nothing: the caller then ends as on any other usage error.
std::optional<uint16_t> port_option(char option, const char* text,
                                    ZeroPort zero = ZeroPort::Refused);

// Long options for getopt_long that every program takes: "--help", reported
// as `value` (the program's help letter, usually 'h').
std::array<option, 2> help_long_options(int value = 'h');

// Writing to a connection whose peer has gone must fail with EPIPE, not end
// the process.
void ignore_broken_pipe();

// Makes standard output line buffered, so that each message is out as soon
// as it is printed even when the output is a pipe or a file.
void line_buffered_stdout();

// Whether a connection has something to read (data, end of stream or an
// error), without waiting: 1 yes, 0 no, -1 the poll failed.
int poll_readable(int fd);

// What one read attempt on a connection gave.
enum class ReadAttempt {
    Byte,        // one byte read
    Nothing,     // nothing to read just now
    EndOfStream, // the peer closed its side
    Error,       // the connection failed
};

// One read attempt: polls the connection without waiting and reads one byte
// if there is one.
ReadAttempt read_one_byte(int fd, uint8_t& byte);

// Bytes of a connection read ahead of the frame decoder. One read attempt
// takes every byte that is already there (up to the buffer) in one system
// call instead of one call per byte; the decoder is handed the held bytes up
// to the end of a frame, and the rest waits here for the next pass. The
// decoder thus sees exactly the bytes, in the same order and split into the
// same frames, as when they are read one at a time.
class ReadAhead {
  public:
    static constexpr std::size_t CAPACITY = 4096;

    bool empty() const { return begin_ == end_; }
    std::span<const uint8_t> held() const { return {buf_.data() + begin_, end_ - begin_}; }
    // Drops the first n held bytes (those the decoder took).
    void consume(std::size_t n);
    void clear() { begin_ = end_ = 0; }
    // One read attempt, without waiting, when nothing is held: Byte when at
    // least one byte was read, else what the attempt met.
    ReadAttempt fill(int fd);

  private:
    std::array<uint8_t, CAPACITY> buf_{};
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

// Waits until one of the descriptors has something to read (or an error or
// hang-up) or timeout_ms has passed; fills each one's revents. The count of
// ready descriptors, 0 on time-out or interruption, -1 on failure.
int poll_all(std::span<struct pollfd> fds, int timeout_ms);

// Writes a frame with a single send call that raises no signal; the number
// of bytes written, or -1 with errno.
long send_frame(int fd, std::span<const uint8_t> frame);

} // namespace jorvanel::tools
