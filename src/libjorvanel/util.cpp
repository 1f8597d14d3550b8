// SPDX-License-Identifier: MIT
// Utilities: dotted decimal text, packed type codes, the location record,
// CRC-16/XMODEM, byte stuffing, clock and sleep, local interfaces, binding
// and the library's error texts.
#include "_util.h"

#include "_common.h"

#include <libjorvanel/version.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <arpa/inet.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace jorvanel {

char _acl_str[ACL_STR_LEN];
uint8_t _acl_raw[ACL_RAW_LEN];

namespace {

// ---- Type codes -----------------------------------------------------------

constexpr unsigned ACL_BASE = 40;
constexpr unsigned ACL_SPACE = 12; // value of space and of every unknown character
constexpr unsigned ACL_CHARS = 3;  // characters per packed code
constexpr char ACL_OUT[] = "0123456789-/ @abcdefghijklmnopqrstuvwxyz";
static_assert(sizeof(ACL_OUT) - 1 == ACL_BASE);

unsigned acl_value(unsigned char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'z')
        return 14 + (c - 'a');
    if (c >= 'A' && c <= 'Z')
        return 14 + (c - 'A');
    switch (c) {
    case '-':
    case ':':
        return 10;
    case '/':
    case ';':
        return 11;
    case '@':
        return 13;
    default:
        return ACL_SPACE;
    }
}

// Writes the output character of a value; the third value of pairs from
// FA 00 up is 40, written as 'x' (one past the alphabet, wrapped).
char acl_char(unsigned value) {
    return value < ACL_BASE ? ACL_OUT[value] : 'x';
}

// Packs up to three characters of text, reading no further than `avail`
// characters nor past a terminator; missing characters count as spaces.
void pack_code(const char* text, std::size_t avail, uint8_t out[2]) {
    unsigned c[ACL_CHARS] = {ACL_SPACE, ACL_SPACE, ACL_SPACE};
    for (std::size_t k = 0; k < ACL_CHARS && k < avail && text[k] != '\0'; ++k)
        c[k] = acl_value(static_cast<unsigned char>(text[k]));
    const auto v = static_cast<uint16_t>(c[0] + ACL_BASE * c[1] + ACL_BASE * ACL_BASE * c[2]);
    out[0] = static_cast<uint8_t>(v >> 8);
    out[1] = static_cast<uint8_t>(v & 0xff);
}

void unpack_code(uint8_t hi, uint8_t lo, char out[ACL_CHARS]) {
    const unsigned v = 256u * hi + lo;
    out[0] = acl_char(v % ACL_BASE);
    out[1] = acl_char((v / ACL_BASE) % ACL_BASE);
    out[2] = acl_char(v / (ACL_BASE * ACL_BASE));
}

// ---- Scaled values --------------------------------------------------------

constexpr unsigned SCALED_MAX_MANTISSA = 63;

// One decade of the scaled code: values below `limit` are rounded to a
// multiple of `step`, with the mantissa kept at 63 at most.
uint8_t scaled_round(int v, int step, unsigned exponent) {
    unsigned m = static_cast<unsigned>(v / step);
    if (v % step >= step / 2)
        ++m;
    if (m > SCALED_MAX_MANTISSA)
        m = SCALED_MAX_MANTISSA;
    return static_cast<uint8_t>(m * 4 + exponent);
}

uint8_t encode_scaled(int v) {
    if (v < 0) // the code has no sign
        return 0;
    if (v <= 63)
        return static_cast<uint8_t>(v * 4);
    if (v <= 66)
        return 252;
    if (v <= 639)
        return scaled_round(v, 10, 1);
    if (v <= 669)
        return 253;
    if (v <= 6399)
        return scaled_round(v, 100, 2);
    if (v <= 6699)
        return 254;
    if (v <= 63999)
        return scaled_round(v, 1000, 3);
    return 255;
}

int decode_scaled(uint8_t code) {
    int value = code / 4;
    for (int e = code % 4; e > 0; --e)
        value *= 10;
    return value;
}

// ---- Packed decimal -------------------------------------------------------

constexpr uint8_t GPS_ROOT[] = {0xCC, 0x9C, 0x00, 0x02};
constexpr int GPS_FIRST_FROM = 4, GPS_FIRST_TO = 9;
constexpr int GPS_SECOND_FROM = 10, GPS_SECOND_TO = 15;

// Appends text to out at pos, truncating at out's end and keeping it
// terminated.
void append_text(std::span<char> out, std::size_t& pos, const char* text) {
    for (; *text != '\0' && pos + 1 < out.size(); ++text)
        out[pos++] = *text;
    if (pos < out.size())
        out[pos] = '\0';
}

// ---- Byte stuffing --------------------------------------------------------

bool needs_escape(uint8_t b) {
    return b == FRAME_START || b == FRAME_END || b == FRAME_ESCAPE;
}

std::size_t escaped_size(std::span<const uint8_t> data) {
    std::size_t n = 0;
    for (uint8_t b : data)
        n += needs_escape(b) ? 2 : 1;
    return n;
}

// ---- Interfaces -----------------------------------------------------------

uint32_t record_address(const ifreq& rec) {
    sockaddr_in sin;
    std::memcpy(&sin, &rec.ifr_addr, sizeof sin);
    return sin.sin_addr.s_addr;
}

// The real system calls, through one IPv4 datagram socket.
class system_if_source final : public _if_source {
  public:
    explicit system_if_source(int fd) : fd_(fd) {}
    int list(std::span<ifreq> recs) override {
        ifconf conf{};
        conf.ifc_len = static_cast<int>(recs.size_bytes());
        conf.ifc_req = recs.data();
        if (ioctl(fd_, SIOCGIFCONF, &conf) < 0)
            return -1;
        return conf.ifc_len / static_cast<int>(sizeof(ifreq));
    }
    int flags(ifreq& rec) override { return ioctl(fd_, SIOCGIFFLAGS, &rec); }
    int address(ifreq& rec) override {
        rec.ifr_addr.sa_family = AF_INET;
        return ioctl(fd_, SIOCGIFADDR, &rec);
    }
    int broadcast(ifreq& rec) override { return ioctl(fd_, SIOCGIFBRDADDR, &rec); }

  private:
    int fd_;
};

// Closes the query socket and releases the platform hook on every return.
class query_socket {
  public:
    query_socket() : fd_(socket(AF_INET, SOCK_DGRAM, 0)) {}
    ~query_socket() {
        if (fd_ >= 0)
            close(fd_);
        _winsock_init(0);
    }
    query_socket(const query_socket&) = delete;
    query_socket& operator=(const query_socket&) = delete;
    int fd() const { return fd_; }

  private:
    int fd_;
};

constexpr std::size_t LOCAL_ADDRESSES = 10;
constexpr std::size_t IPV4_ADDR_LEN = sizeof(uint32_t);

constexpr char TUPLE_NOT_FOUND_TEXT[] = "Tuple not found in packet.";
constexpr char UNKNOWN_ERROR_TEXT[] = "Unknown Error";

} // namespace

std::size_t _bcd_decode_location(std::span<char> str, int from, int to,
                                 std::span<const uint8_t> location) {
    std::size_t pos = 0;
    if (!str.empty())
        str[0] = '\0';
    if (from < 0)
        return 0;
    for (int i = from; i <= to && static_cast<std::size_t>(i) < location.size(); ++i) {
        const unsigned h = (location[i] >> 4) % 10;
        const unsigned l = (location[i] & 0x0f) % 10;
        char piece[8];
        if (i == from) {
            if (h == 0 && l == 0)
                piece[0] = '\0';
            else if (h == 0)
                std::snprintf(piece, sizeof piece, "%u", l);
            else
                std::snprintf(piece, sizeof piece, "%u%u", h, l);
        } else if (i == from + 1) {
            std::snprintf(piece, sizeof piece, "%u.%u", h, l);
        } else {
            std::snprintf(piece, sizeof piece, "%u%u", h, l);
        }
        append_text(str, pos, piece);
    }
    return pos;
}

int _bind_sock(int fd, uint16_t port_net_order, const sockaddr_in* addr_in) {
    sockaddr_in sin{};
    if (addr_in != nullptr) {
        sin = *addr_in;
    } else {
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_ANY);
        sin.sin_port = port_net_order;
    }
    return bind(fd, reinterpret_cast<const sockaddr*>(&sin), sizeof sin);
}

int _inet_aton(const char* cp, in_addr* addr) {
    if (cp == nullptr || addr == nullptr)
        return 0;
    return inet_aton(cp, addr);
}

timespec _sleep_span(unsigned long milliseconds) {
    constexpr unsigned long MS_PER_S = 1000;
    constexpr long NS_PER_MS = 1000000;
    timespec span{};
    span.tv_sec = static_cast<time_t>(milliseconds / MS_PER_S);
    span.tv_nsec = static_cast<long>(milliseconds % MS_PER_S) * NS_PER_MS;
    return span;
}

void _random_bytes(std::span<uint8_t> out) {
    std::size_t filled = 0;
    while (filled < out.size()) {
        // Non-blocking: a socket opened before the kernel's pool is ready
        // takes the fallback below rather than hanging in j_socket_open.
        const ssize_t got = getrandom(out.data() + filled, out.size() - filled, GRND_NONBLOCK);
        if (got > 0) {
            filled += static_cast<std::size_t>(got);
            continue;
        }
        if (got < 0 && errno == EINTR)
            continue;
        break;
    }
    if (filled == out.size())
        return;
    // No random source: the clock, the process ID and a call counter still
    // differ from process to process and from call to call.
    static uint64_t calls = 0;
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    uint64_t mix = static_cast<uint64_t>(ts.tv_nsec) ^ (static_cast<uint64_t>(ts.tv_sec) << 30) ^
                   (static_cast<uint64_t>(getpid()) << 17) ^ ++calls;
    for (std::size_t i = filled; i < out.size(); ++i) {
        // splitmix64 step
        mix += 0x9E3779B97F4A7C15ULL;
        uint64_t z = mix;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        out[i] = static_cast<uint8_t>(z ^ (z >> 31));
    }
}

int _winsock_init(int /*init*/) {
    return 0;
}

int _collect_interfaces(_if_source& src, std::span<uint32_t> ip, std::span<uint32_t> broadcast) {
    std::array<ifreq, MAX_IF_RECORDS> recs{};
    const int count = src.list(recs);
    if (count < 0) {
        std::perror("SIOCGIFCONF");
        errno = ENODEV;
        return -1;
    }
    if (count == 0) {
        std::perror("numInterfaces");
        errno = ENODEV;
        return -1;
    }
    const std::size_t records = std::min(static_cast<std::size_t>(count), recs.size());
    const std::size_t room = std::min(ip.size(), broadcast.size());
    std::size_t stored = 0;
    for (std::size_t r = 0; r < records && stored < room; ++r) {
        ifreq rec = recs[r];
        if (src.flags(rec) < 0)
            continue;
        if (rec.ifr_flags & IFF_LOOPBACK)
            continue;
        rec = recs[r];
        if (src.address(rec) < 0) {
            std::perror("SIOCGIFADDR");
            errno = ENODEV;
            return -1;
        }
        ip[stored] = record_address(rec);
        // On failure the record still holds the interface's own address.
        src.broadcast(rec);
        broadcast[stored] = record_address(rec);
        ++stored;
    }
    return static_cast<int>(stored);
}

} // namespace jorvanel

// ---- CRC-16/XMODEM ------------------------------------------------------------

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define JORVANEL_CRC_CLMUL 1
#include <immintrin.h>
#else
#define JORVANEL_CRC_CLMUL 0
#endif

namespace {

constexpr std::size_t CRC_WORD_BYTES = 8;

// V * x^16 mod P for a 64-bit V, P = x^16 + x^12 + x^5 + 1. Since x^16 =
// x^12 + x^5 + 1 (mod P), folding the bits above 16 back in again and again
// adds up to U * (x^12 + x^5 + 1) truncated to 16 bits, where U is V XORed
// with V shifted right by 4, 8, 11, 12, 19, 20, 22, 26, 27, 28, 32, 33, 35,
// 42, 48, 49, 51, 52, 55, 56, 58 and 63 (T = V ^ V >> 1 covers the
// neighbouring pairs). The terms are grouped in pairs so that they are XORed
// as a tree, not one after the other.
uint16_t crc16_reduce64(uint64_t v) {
    const uint64_t t = v ^ (v >> 1);
    const uint64_t u = ((v ^ (v >> 4)) ^ ((v >> 8) ^ (t >> 11))) ^
                       (((t >> 19) ^ (v >> 22)) ^ ((t >> 26) ^ (v >> 28))) ^
                       (((t >> 32) ^ (v >> 35)) ^ ((v >> 42) ^ (t >> 48))) ^
                       (((t >> 51) ^ (t >> 55)) ^ ((v >> 58) ^ (v >> 63)));
    return static_cast<uint16_t>(u ^ (u << 5) ^ (u << 12));
}

// The CRC register after eight more bytes: with V the 64-bit big-endian
// number (register << 48) ^ data, the new register is V * x^16 mod P.
uint16_t crc16_word(uint16_t crc, const uint8_t* data) {
    uint64_t d = 0;
    std::memcpy(&d, data, CRC_WORD_BYTES);
    if constexpr (std::endian::native == std::endian::little)
        d = __builtin_bswap64(d); // the first byte is the most significant
    return crc16_reduce64((static_cast<uint64_t>(crc) << 48) ^ d);
}

#if JORVANEL_CRC_CLMUL
constexpr std::size_t CRC_BLOCK_BYTES = 16;
// x^k modulo P, named by k: multiplying a 64-bit half of a block by one moves
// it k bits further along the message, with a product of at most 80 bits.
constexpr long long CRC_X80 = 0xeb23;
constexpr long long CRC_X144 = 0x10e2;
constexpr long long CRC_X208 = 0x45b4;
constexpr long long CRC_X256 = 0x8e29;
constexpr long long CRC_X320 = 0x26aa;
// floor(x^80 / P) without its x^64 term.
constexpr long long CRC_MU = 0x11303471a041b343;

// The 16 bytes at p as a polynomial: byte 0 holds the highest terms.
__attribute__((target("pclmul,ssse3"), always_inline)) inline __m128i crc16_block(const uint8_t* p,
                                                                                  __m128i reverse) {
    return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), reverse);
}

// r * x^k modulo P (to 80 bits), with the multipliers for r's halves in by:
// x^(k+64) mod P in the high half, x^k mod P in the low one.
__attribute__((target("pclmul,ssse3"), always_inline)) inline __m128i crc16_shift(__m128i r,
                                                                                  __m128i by) {
    return _mm_xor_si128(_mm_clmulepi64_si128(r, by, 0x11), _mm_clmulepi64_si128(r, by, 0x00));
}

// The CRC register after len (at least 16) bytes, by folding with carry-less
// multiplication. The message is cut into 16-byte blocks from its end; a
// first block that is short is made whole by zero bytes in front, which leave
// the result as it is because the register goes into the first two message
// bytes rather than in front of them. (The one case where that does not work,
// a register whose two bytes would straddle two blocks, sends one byte the
// short way first.)
//
// Two accumulators A and B take every other block, the message so far being
// congruent to A * x^128 + B modulo P. Each step moves both 256 bits on
// (A = A * x^256 + C, B = B * x^256 + D), so two chains of multiplications
// run side by side, each half as long as a single one would be. At the end
// the register is (A * x^128 + B) * x^16 mod P, that is the remainder of W =
// A * x^144 + B_hi * x^80 + B_lo * x^16, at most 80 bits, by Barrett
// reduction.
//
// Inlined into one copy per instruction set (below), so that a processor with
// AVX gets the three-operand forms and no register copies.
__attribute__((target("pclmul,ssse3"), always_inline)) inline uint16_t
crc16_fold_body(uint16_t crc, const uint8_t* buf, std::size_t len) {
    const __m128i reverse = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    // Bytes of the first block, 1 to 16: the rest are whole blocks.
    std::size_t head = (len - 1) % CRC_BLOCK_BYTES + 1;
    if (head == 1 && crc != 0) {
        // The register's two bytes would straddle two blocks: the first byte
        // goes the short way.
        crc = jorvanel::_crc16_bytewise(crc, std::span<const uint8_t>(buf, 1));
        ++buf;
        --len;
        head = CRC_BLOCK_BYTES;
    }
    // The first block: the shuffle that reverses the bytes also moves them
    // down by 16 - head, its indices below zero giving zero bytes in front.
    // The 16 bytes read are inside the input, as it is at least 16 long. The
    // register goes into the first two message bytes, high byte first, before
    // they are moved.
    const __m128i first_bytes = _mm_add_epi8(
        _mm_set_epi8(-16, -15, -14, -13, -12, -11, -10, -9, -8, -7, -6, -5, -4, -3, -2, -1),
        _mm_set1_epi8(static_cast<char>(head)));
    const __m128i reg = _mm_cvtsi32_si128(__builtin_bswap16(crc));
    const __m128i first = _mm_shuffle_epi8(
        _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(buf)), reg), first_bytes);
    const uint8_t* at = buf + head;
    const uint8_t* const end = buf + len;
    const __m128i by256 = _mm_set_epi64x(CRC_X320, CRC_X256);
    // The loop takes the blocks two at a time. Before it, A and B start as
    // the first two blocks when their number is even; when it is odd, as the
    // second block and the first moved on 256 bits plus the third, or (a
    // single block) as nothing and the first.
    __m128i a;
    __m128i b;
    if (((len - head) & CRC_BLOCK_BYTES) != 0) {
        a = first;
        b = crc16_block(at, reverse);
        at += CRC_BLOCK_BYTES;
    } else if (at == end) {
        a = _mm_setzero_si128();
        b = first;
    } else {
        a = crc16_block(at, reverse);
        b = _mm_xor_si128(crc16_shift(first, by256), crc16_block(at + CRC_BLOCK_BYTES, reverse));
        at += 2 * CRC_BLOCK_BYTES;
    }
    for (; at != end; at += 2 * CRC_BLOCK_BYTES) {
        a = _mm_xor_si128(crc16_shift(a, by256), crc16_block(at, reverse));
        b = _mm_xor_si128(crc16_shift(b, by256), crc16_block(at + CRC_BLOCK_BYTES, reverse));
    }
    // W's 16 lowest bits are those of the products alone; its upper 64 bits
    // Wh are the products' bits above 16 plus B_lo.
    const __m128i products =
        _mm_xor_si128(crc16_shift(a, _mm_set_epi64x(CRC_X208, CRC_X144)),
                      _mm_clmulepi64_si128(b, _mm_cvtsi64_si128(CRC_X80), 0x01));
    const __m128i upper = _mm_xor_si128(_mm_srli_si128(products, 2), b);
    // W mod P = W + Q * P, the quotient Q being Wh plus the upper half of
    // Wh * CRC_MU. Only Q's 16 lowest bits reach the remainder, through
    // Q * (x^12 + x^5 + 1): shifts within 16-bit lanes.
    const __m128i quotient = _mm_xor_si128(
        upper, _mm_srli_si128(_mm_clmulepi64_si128(upper, _mm_cvtsi64_si128(CRC_MU), 0x00), 8));
    const __m128i rem =
        _mm_xor_si128(_mm_xor_si128(products, quotient),
                      _mm_xor_si128(_mm_slli_epi16(quotient, 5), _mm_slli_epi16(quotient, 12)));
    return static_cast<uint16_t>(_mm_cvtsi128_si32(rem));
}

__attribute__((target("pclmul,ssse3"))) uint16_t crc16_fold_sse(uint16_t crc, const uint8_t* buf,
                                                                std::size_t len) {
    return crc16_fold_body(crc, buf, len);
}

__attribute__((target("pclmul,avx"))) uint16_t crc16_fold_avx(uint16_t crc, const uint8_t* buf,
                                                              std::size_t len) {
    return crc16_fold_body(crc, buf, len);
}

using crc16_fold_fn = uint16_t (*)(uint16_t, const uint8_t*, std::size_t);

// The folding this processor can run, chosen once when the library is
// loaded rather than on every call; null without PCLMUL and SSSE3. A CRC
// computed before that (by another unit's start-up code) takes the narrower
// steps, with the same value.
crc16_fold_fn crc16_pick_fold(bool avx) {
    __builtin_cpu_init();
    if (!__builtin_cpu_supports("pclmul") || !__builtin_cpu_supports("ssse3"))
        return nullptr;
    return avx && __builtin_cpu_supports("avx") ? crc16_fold_avx : crc16_fold_sse;
}
const crc16_fold_fn crc16_fold_best = crc16_pick_fold(true);
const crc16_fold_fn crc16_fold_no_avx = crc16_pick_fold(false);
#endif

} // namespace

namespace jorvanel {

uint16_t _crc16_bytewise(uint16_t crc, std::span<const uint8_t> data) {
    // The polynomial 0x1021 on the register's two bytes: six shifts and XORs
    // per input byte, no table.
    uint8_t h = static_cast<uint8_t>(crc >> 8);
    uint8_t l = static_cast<uint8_t>(crc);
    for (const uint8_t x : data) {
        const uint8_t t = h;
        h = l;
        l = t;
        l ^= x;
        l ^= l >> 4;
        h ^= static_cast<uint8_t>(l << 4);
        h ^= l >> 3;
        l ^= static_cast<uint8_t>(l << 5);
    }
    return static_cast<uint16_t>((h << 8) | l);
}

uint16_t _crc16_words(uint16_t crc, std::span<const uint8_t> data) {
    std::size_t i = 0;
    for (; data.size() - i >= CRC_WORD_BYTES; i += CRC_WORD_BYTES)
        crc = crc16_word(crc, data.data() + i);
    return _crc16_bytewise(crc, data.subspan(i));
}

uint16_t _crc16_fastest(uint16_t crc, std::span<const uint8_t> data) {
#if JORVANEL_CRC_CLMUL
    if (data.size() >= CRC_BLOCK_BYTES && crc16_fold_best != nullptr)
        return crc16_fold_best(crc, data.data(), data.size());
#endif
    return _crc16_words(crc, data);
}

uint16_t _crc16_folded_sse(uint16_t crc, std::span<const uint8_t> data) {
#if JORVANEL_CRC_CLMUL
    if (data.size() >= CRC_BLOCK_BYTES && crc16_fold_no_avx != nullptr)
        return crc16_fold_no_avx(crc, data.data(), data.size());
#endif
    return _crc16_words(crc, data);
}

} // namespace jorvanel

using namespace jorvanel;

extern "C" {

// ---- Dotted decimal and type codes ------------------------------------------

JORVANEL_API int j_util_decode_dot(uint8_t* dest, const char* src, int maxlen) {
    if (src == nullptr || maxlen < 0 || (dest == nullptr && maxlen > 0)) {
        errno = EINVAL;
        return -1;
    }
    constexpr int BYTE_MAX = 255;
    std::size_t j = 0;
    int i = 0;
    while (i < maxlen) {
        int value = 0;
        while (src[j] != '\0' && src[j] != '.') {
            if (src[j] < '0' || src[j] > '9') {
                errno = EILSEQ;
                return -1;
            }
            value = value * 10 + (src[j] - '0');
            if (value > BYTE_MAX) {
                errno = EILSEQ;
                return -1;
            }
            ++j;
        }
        dest[i] = static_cast<uint8_t>(value);
        if (src[j] == '\0')
            return i + 1;
        ++j;
        ++i;
    }
    return i + 1;
}

JORVANEL_API uint8_t* j_util_str2acl(const char* in, uint8_t* out) {
    if (out == nullptr)
        out = _acl_raw;
    // A null text packs like the empty text.
    pack_code(in == nullptr ? "" : in, ACL_CHARS, out);
    return out;
}

JORVANEL_API char* j_util_acl2str(const uint8_t* in, char* out) {
    if (in == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    if (out == nullptr)
        out = _acl_str;
    unpack_code(in[0], in[1], out);
    out[ACL_CHARS] = '\0';
    return out;
}

JORVANEL_API int j_util_3to2(uint8_t* dest, const char* src, int srclen) {
    if (srclen <= 0)
        return 0;
    if (dest == nullptr || src == nullptr) {
        errno = EINVAL;
        return -1;
    }
    const auto len = static_cast<std::size_t>(srclen);
    std::size_t out = 0;
    // Each group stops at a terminator and at srclen: nothing past the
    // caller's text is read; missing characters count as spaces.
    bool ended = false;
    for (std::size_t g = 0; g < len; g += ACL_CHARS) {
        if (ended) {
            pack_code("", 0, dest + out);
        } else {
            pack_code(src + g, len - g, dest + out);
            for (std::size_t k = g; k < g + ACL_CHARS && k < len; ++k)
                if (src[k] == '\0') {
                    ended = true;
                    break;
                }
        }
        out += ACL_RAW_LEN;
    }
    return static_cast<int>(out);
}

JORVANEL_API int j_util_2to3(char* dest, const uint8_t* src, int srclen) {
    if (dest == nullptr) {
        errno = EINVAL;
        return -1;
    }
    if (srclen <= 0) {
        dest[0] = '\0';
        return 0;
    }
    if (src == nullptr) {
        errno = EINVAL;
        return -1;
    }
    const auto len = static_cast<std::size_t>(srclen);
    std::size_t out = 0;
    for (std::size_t p = 0; p < len; p += ACL_RAW_LEN) {
        // An odd length leaves the last pair one byte short; it counts as 0
        // rather than reading past the caller's bytes.
        const uint8_t lo = p + 1 < len ? src[p + 1] : 0;
        unpack_code(src[p], lo, dest + out);
        out += ACL_CHARS;
    }
    dest[out] = '\0';
    return static_cast<int>(out);
}

// ---- Location -----------------------------------------------------------------

JORVANEL_API void j_util_location2raw(const uint8_t* root, const char* node1, const char* node2,
                                      const char* node3, const char* node4, int x, int y, int z,
                                      uint8_t deviation, uint8_t* loc) {
    if (loc == nullptr) {
        errno = EINVAL;
        return;
    }
    if (root != nullptr)
        std::memcpy(loc, root, LOCATION_ROOT_LEN);
    else
        std::memset(loc, 0, LOCATION_ROOT_LEN);
    const char* nodes[] = {node1, node2, node3, node4};
    std::size_t offset = LOCATION_NODE_OFFSET;
    for (const char* node : nodes) {
        char name[LOCATION_NODE_CHARS + 1] = {};
        if (node != nullptr)
            for (std::size_t k = 0; k < LOCATION_NODE_CHARS && node[k] != '\0'; ++k)
                name[k] = node[k];
        j_util_3to2(loc + offset, name, static_cast<int>(LOCATION_NODE_CHARS));
        offset += LOCATION_NODE_LEN;
    }
    loc[LOCATION_X_OFFSET] = encode_scaled(x);
    loc[LOCATION_X_OFFSET + 1] = encode_scaled(y);
    loc[LOCATION_X_OFFSET + 2] = encode_scaled(z);
    loc[LOCATION_DEVIATION_OFFSET] = deviation;
}

JORVANEL_API void j_util_raw2location(uint8_t* root, char* node1, char* node2, char* node3,
                                      char* node4, int* x, int* y, int* z, uint8_t* deviation,
                                      const uint8_t* loc) {
    if (loc == nullptr) {
        errno = EINVAL;
        return;
    }
    // Each output may be null when the caller does not want that part.
    if (root != nullptr)
        std::memcpy(root, loc, LOCATION_ROOT_LEN);
    char* nodes[] = {node1, node2, node3, node4};
    std::size_t offset = LOCATION_NODE_OFFSET;
    for (char* node : nodes) {
        if (node != nullptr) {
            j_util_2to3(node, loc + offset, static_cast<int>(LOCATION_NODE_LEN));
            node[LOCATION_NODE_CHARS + 1] = '\0';
        }
        offset += LOCATION_NODE_LEN;
    }
    int* values[] = {x, y, z};
    for (std::size_t k = 0; k < 3; ++k)
        if (values[k] != nullptr)
            *values[k] = decode_scaled(loc[LOCATION_X_OFFSET + k]);
    if (deviation != nullptr)
        *deviation = loc[LOCATION_DEVIATION_OFFSET];
}

JORVANEL_API char* j_util_location2WKT(const uint8_t* location, char* wkt, size_t n) {
    if (location == nullptr || wkt == nullptr || n < WKT_MIN_LEN) {
        errno = EINVAL;
        return nullptr;
    }
    const std::span<const uint8_t> loc(location, LOCATION_LEN);
    if (std::memcmp(location, GPS_ROOT, sizeof GPS_ROOT) == 0) {
        char first[BCD_TEXT_LEN];
        char second[BCD_TEXT_LEN];
        _bcd_decode_location(first, GPS_FIRST_FROM, GPS_FIRST_TO, loc);
        _bcd_decode_location(second, GPS_SECOND_FROM, GPS_SECOND_TO, loc);
        std::snprintf(wkt, n, "POINT(%s %s)", first, second);
    } else {
        std::snprintf(wkt, n, "%s", JORVANEL_DEFAULT_WKT);
    }
    return wkt;
}

// ---- CRC-16/XMODEM (exported) ---------------------------------------------------

JORVANEL_API int j_util_crc16(const uint8_t* buf, size_t len, uint8_t* phb, uint8_t* plb) {
    if (buf == nullptr || len == 0) {
        errno = EACCES;
        return -1;
    }
    if (phb == nullptr || plb == nullptr) {
        errno = EINVAL;
        return -1;
    }
    const auto crc =
        jorvanel::_crc16_update(static_cast<uint16_t>((*phb << 8) | *plb),
                                std::span<const uint8_t>(buf, len), jorvanel::crc16_form::fastest);
    *phb = static_cast<uint8_t>(crc >> 8);
    *plb = static_cast<uint8_t>(crc);
    return 1;
}

JORVANEL_API int j_util_crc16_append(uint8_t* buf, size_t len) {
    if (buf == nullptr || len < 2) {
        errno = EILSEQ;
        return -1;
    }
    buf[len - 2] = 0;
    buf[len - 1] = 0;
    if (len == 2) {
        errno = EILSEQ;
        return -1;
    }
    return j_util_crc16(buf, len - 2, &buf[len - 2], &buf[len - 1]);
}

JORVANEL_API int j_util_crc16_check(const uint8_t* buf, size_t len) {
    if (buf == nullptr || len == 0) {
        errno = EILSEQ;
        return -1;
    }
    uint8_t h = 0;
    uint8_t l = 0;
    j_util_crc16(buf, len, &h, &l);
    return h == 0 && l == 0 ? 1 : 0;
}

// ---- Byte stuffing ------------------------------------------------------------

JORVANEL_API size_t j_util_escape(uint8_t* dest, const uint8_t* src, size_t len, size_t maxlen) {
    if (dest == nullptr || maxlen == 0 || (src == nullptr && len > 0)) {
        errno = EINVAL;
        return 0;
    }
    const std::span<const uint8_t> in(src, len);
    dest[0] = FRAME_START;
    std::size_t pos = 1;
    std::size_t i = 0;
    for (; i < len && pos < maxlen - 1; ++i) {
        const uint8_t b = in[i];
        if (needs_escape(b)) {
            // pos + 1 <= maxlen - 1: the pair may take the last two places.
            dest[pos++] = FRAME_ESCAPE;
            dest[pos++] = static_cast<uint8_t>(b + 1);
        } else {
            dest[pos++] = b;
        }
    }
    if (pos == maxlen) {
        // An escape pair filled the room: the end byte replaces its second
        // byte, and the result tells the length the whole frame needs.
        dest[maxlen - 1] = FRAME_END;
        return pos + escaped_size(in.subspan(i)) + 1;
    }
    // When the room ran out at an ordinary byte the rest of the input is
    // dropped and the result equals maxlen; callers that need whole frames
    // give room for the worst case, 2 * len + 2.
    dest[pos] = FRAME_END;
    return pos + 1;
}

JORVANEL_API ssize_t j_util_unescape(uint8_t* dest, const uint8_t* src, size_t len, size_t maxlen) {
    if ((src == nullptr && len > 0) || (dest == nullptr && maxlen > 0)) {
        errno = EINVAL;
        return -1;
    }
    const std::span<const uint8_t> in(src, len);
    std::size_t i = 0;
    while (i < len && in[i] != FRAME_START)
        ++i;
    if (i == len)
        return 0;
    ++i;
    std::size_t n = 0;
    bool escaped = false;
    for (; i < len && in[i] != FRAME_END && n < maxlen; ++i) {
        const uint8_t b = in[i];
        if (b == FRAME_ESCAPE) {
            escaped = true;
        } else if (escaped) {
            if (b != 0xDC && b != 0xC1 && b != 0x01) {
                errno = EILSEQ;
                return -1;
            }
            dest[n++] = static_cast<uint8_t>(b - 1);
            escaped = false;
        } else {
            dest[n++] = b;
        }
    }
    if (i == len || in[i] == FRAME_END)
        return static_cast<ssize_t>(n);
    // The room is full: count the data bytes still to come so that the
    // caller sees how much room the frame needs.
    std::size_t more = 0;
    for (; i < len && in[i] != FRAME_END; ++i)
        if (in[i] != FRAME_ESCAPE)
            ++more;
    return static_cast<ssize_t>(maxlen + more);
}

// ---- Clock ------------------------------------------------------------------

JORVANEL_API uint32_t j_util_getmstime(void) {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    // Wraps modulo 2^32 by design.
    return static_cast<uint32_t>(static_cast<uint64_t>(tv.tv_sec) * 1000u +
                                 static_cast<uint64_t>(tv.tv_usec) / 1000u);
}

JORVANEL_API void j_util_sleepms(unsigned long milliseconds) {
    timespec want = _sleep_span(milliseconds);
    timespec rest{};
    // A signal cuts nanosleep short; sleep on for what remains.
    while (nanosleep(&want, &rest) != 0 && errno == EINTR)
        want = rest;
}

// ---- Interfaces and binding ---------------------------------------------------

JORVANEL_API int j_util_get_local_interfaces(uint32_t* ip, uint32_t* broadcast, size_t max) {
    const std::size_t entries = max / IPV4_ADDR_LEN;
    if (entries > 0 && (ip == nullptr || broadcast == nullptr)) {
        errno = EINVAL;
        return -1;
    }
    _winsock_init(1);
    query_socket sock;
    if (sock.fd() < 0) {
        std::perror("socket");
        errno = ENODEV;
        return -1;
    }
    system_if_source src(sock.fd());
    return _collect_interfaces(src, std::span<uint32_t>(ip, entries),
                               std::span<uint32_t>(broadcast, entries));
}

JORVANEL_API int j_util_get_local_addresses(uint32_t* ip, uint32_t* broadcast) {
    if (ip == nullptr || broadcast == nullptr) {
        errno = EINVAL;
        return -1;
    }
    std::array<uint32_t, LOCAL_ADDRESSES> ips{};
    std::array<uint32_t, LOCAL_ADDRESSES> bcasts{};
    const int found = j_util_get_local_interfaces(ips.data(), bcasts.data(), sizeof ips);
    if (found <= 0) {
        errno = ENODEV;
        return -1;
    }
    *ip = ips[0];
    *broadcast = bcasts[0];
    return 1;
}

// ---- Error texts --------------------------------------------------------------

JORVANEL_API void j_util_perror(const char* str) {
    const int error = errno;
    std::printf("%s%s", str != nullptr ? str : "", j_util_strerr(error));
    errno = error;
}

JORVANEL_API const char* j_util_strerr(int error) {
    if (error < ERR_BASE)
        return std::strerror(error);
    if (error == ERR_TUPLE_NOT_FOUND)
        return TUPLE_NOT_FOUND_TEXT;
    return UNKNOWN_ERROR_TEXT;
}

// The version this library was built as, not that of the caller's headers.
JORVANEL_API const char* j_util_version(void) {
    return JORVANEL_VERSION_STRING;
}

} // extern "C"
