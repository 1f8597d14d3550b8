// SPDX-License-Identifier: MIT
// Small helpers shared by the library's units and the programs (header only,
// built on the exported interface): owning pointers for what the C interface
// allocates, the tuple search without errno, the wrapping millisecond clock,
// and the bytes of the stuffed stream framing.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>

#include <libjorvanel/packet.h>

namespace jorvanel {

// Releases what malloc, calloc or realloc gave.
struct FreeDeleter {
    void operator()(void* p) const noexcept { std::free(p); }
};
template <typename T> using MallocPtr = std::unique_ptr<T, FreeDeleter>;

struct PacketDeleter {
    void operator()(j_packet* p) const noexcept { j_pkt_free(p); }
};
using PacketPtr = std::unique_ptr<j_packet, PacketDeleter>;

// The first tuple of that 2-byte type, or null. Unlike j_acl_findfirst it
// sets no errno, so internal callers need not save and restore it.
inline const j_acl_tuple* _find_tuple(const j_packet& pkt, const uint8_t* type) {
    if ((pkt.j_flags & PKT_HAS_PAYLOAD) == 0)
        return nullptr;
    const j_acl_tuple* t = nullptr;
    TAILQ_FOREACH(t, &pkt.j_acl_list, entries) {
        if (t->acl_type[0] == type[0] && t->acl_type[1] == type[1])
            return t;
    }
    return nullptr;
}

// Times are readings of the wrapping 32-bit millisecond clock
// (j_util_getmstime); they are compared through their wrapping difference,
// which stays right across the wrap for spans below 2^31 ms (24 days).

// Milliseconds from start to now.
inline uint32_t _ms_since(uint32_t start, uint32_t now) {
    return now - start;
}

// True when more than interval ms have passed since start.
inline bool _ms_passed(uint32_t start, uint64_t interval, uint32_t now) {
    return static_cast<uint64_t>(_ms_since(start, now)) > interval;
}

// True when a is later than b.
constexpr bool _ms_later(uint32_t a, uint32_t b) {
    return static_cast<int32_t>(a - b) > 0;
}

// Byte stuffing of a stream: a frame starts with FRAME_START and ends with
// FRAME_END; those two bytes and FRAME_ESCAPE inside it travel as
// FRAME_ESCAPE followed by the byte plus one.
inline constexpr uint8_t FRAME_START = 0x00;
inline constexpr uint8_t FRAME_END = 0xC0;
inline constexpr uint8_t FRAME_ESCAPE = 0xDB;

} // namespace jorvanel
