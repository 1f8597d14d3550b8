// Small services shared by the programs: command-line ports, the
// broken-pipe signal and one-byte read attempts on a TCP connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace jorvanel::tools {

// A port given on the command line: a decimal number kept in 16 bits, as
// the programs have always read it (text that is no number reads as 0).
uint16_t parse_port(const char* text);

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

// Writes a frame with a single send call that raises no signal; the number
// of bytes written, or -1 with errno.
long send_frame(int fd, std::span<const uint8_t> frame);

} // namespace jorvanel::tools
