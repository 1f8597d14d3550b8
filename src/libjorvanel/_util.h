// SPDX-License-Identifier: MIT
// Internal interface of the util unit: socket binding, address text, the
// platform hook around interface enumeration, the packed-decimal coordinate
// text of a location, and the enumeration logic apart from its system calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <ctime>

#include <net/if.h>
#include <netinet/in.h>

#include <libjorvanel/util.h>

namespace jorvanel {

// Static results of j_util_acl2str / j_util_str2acl when given no out buffer.
inline constexpr std::size_t ACL_STR_LEN = 4; // three characters and a terminator
inline constexpr std::size_t ACL_RAW_LEN = 2;
extern char _acl_str[ACL_STR_LEN];
extern uint8_t _acl_raw[ACL_RAW_LEN];

// Location layout.
inline constexpr std::size_t LOCATION_LEN = 44;
inline constexpr std::size_t LOCATION_ROOT_LEN = 16;
inline constexpr std::size_t LOCATION_NODE_OFFSET = 16;
inline constexpr std::size_t LOCATION_NODE_LEN = 6;       // packed bytes per node name
inline constexpr std::size_t LOCATION_NODE_CHARS = 9;     // characters per node name
inline constexpr std::size_t LOCATION_NODE_TEXT_LEN = 11; // caller buffer for a node name
inline constexpr std::size_t LOCATION_X_OFFSET = 40;
inline constexpr std::size_t LOCATION_DEVIATION_OFFSET = 43;
// A text of six packed-decimal bytes: at most 13 characters and a terminator.
inline constexpr std::size_t BCD_TEXT_LEN = 14;
inline constexpr std::size_t WKT_MIN_LEN = 255;

// Binds fd to addr_in unchanged when given, else to the IPv4 wildcard address
// on port_net_order (already in network byte order). 0, or -1 with errno.
int _bind_sock(int fd, uint16_t port_net_order, const sockaddr_in* addr_in);

// The system's inet_aton: non-zero when cp is a valid IPv4 address text.
int _inet_aton(const char* cp, in_addr* addr);

// Fills out from the system's random source (getrandom). Without one (an
// early boot, an old kernel) a mix of clock, process ID and a call counter
// stands in, so starts still differ between processes.
void _random_bytes(std::span<uint8_t> out);

// Hook around socket use in interface enumeration; nothing to do here.
int _winsock_init(int init);

// Writes the decimal text of the packed-decimal digits in bytes from..to of
// location (three integer digits, then the fraction) into str, always
// terminated and never past str's end. Bytes outside location are not read.
// Returns the length of the text.
std::size_t _bcd_decode_location(std::span<char> str, int from, int to,
                                 std::span<const uint8_t> location);

// The whole delay of j_util_sleepms as one interval, without overflow for
// any number of milliseconds.
timespec _sleep_span(unsigned long milliseconds);

// The system calls behind interface enumeration, so that the enumeration
// rules can be driven without a real network.
class _if_source {
  public:
    virtual ~_if_source() = default;
    // Fills recs with the interface list; the number of records, or -1.
    virtual int list(std::span<ifreq> recs) = 0;
    // Each reads into rec for the interface named in it; 0, or -1.
    virtual int flags(ifreq& rec) = 0;
    virtual int address(ifreq& rec) = 0;
    virtual int broadcast(ifreq& rec) = 0;
};

// Room of the interface list asked from the system.
inline constexpr std::size_t MAX_IF_RECORDS = 32;

// CRC-16/XMODEM register after data, starting from crc. Every form gives the
// same value on every input; the byte-wise one (six shifts and XORs a byte) is
// the reference the others are tested against. `fastest` folds 16-byte blocks
// with carry-less multiplication where the processor has it (in AVX
// encodings where it has those too), otherwise takes eight bytes at a time;
// `folded_sse` is the same folding without AVX encodings, as on processors
// that lack them; `words` only takes eight bytes at a time.
enum class crc16_form { fastest, folded_sse, words, bytewise };
uint16_t _crc16_fastest(uint16_t crc, std::span<const uint8_t> data);
uint16_t _crc16_folded_sse(uint16_t crc, std::span<const uint8_t> data);
uint16_t _crc16_words(uint16_t crc, std::span<const uint8_t> data);
uint16_t _crc16_bytewise(uint16_t crc, std::span<const uint8_t> data);

// Inline, so that the frame code's calls with `fastest` go straight to it.
inline uint16_t _crc16_update(uint16_t crc, std::span<const uint8_t> data, crc16_form form) {
    switch (form) {
    case crc16_form::fastest:
        return _crc16_fastest(crc, data);
    case crc16_form::folded_sse:
        return _crc16_folded_sse(crc, data);
    case crc16_form::words:
        return _crc16_words(crc, data);
    case crc16_form::bytewise:
        break;
    }
    return _crc16_bytewise(crc, data);
}

// Enumerates non-loopback interfaces from src into ip and broadcast (equal
// sizes), at most ip.size() entries. Returns the number stored, or -1 with
// ENODEV after the system's message on standard error.
int _collect_interfaces(_if_source& src, std::span<uint32_t> ip, std::span<uint32_t> broadcast);

} // namespace jorvanel
