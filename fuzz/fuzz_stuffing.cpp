// SPDX-License-Identifier: MIT
// Byte unstuffing of arbitrary streams into rooms of any size, stuffing into
// rooms of any size, and the stuff-then-unstuff round trip, which must give
// back its input. The first byte is the room for unstuffing, the second the
// room for stuffing; the round trip runs on the whole input.
#include <libjorvanel/util.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2)
        return 0;
    const uint8_t* rest = data + 2;
    const size_t rest_len = size - 2;

    // Exact-size buffers: ASan sees any write past the room.
    const size_t unstuff_room = data[0];
    std::vector<uint8_t> out(unstuff_room);
    const ssize_t n = j_util_unescape(out.data(), rest, rest_len, unstuff_room);
    FUZZ_CHECK(n >= -1);

    const size_t stuff_room = data[1] > 0 ? data[1] : 1;
    std::vector<uint8_t> small(stuff_room);
    const size_t cut = j_util_escape(small.data(), rest, rest_len, stuff_room);
    // A frame that fits is closed by its end byte; one that does not is
    // closed in the last place of the room (in a room of one byte, over the
    // start byte).
    FUZZ_CHECK(cut >= 1 && (small[0] == 0x00 || stuff_room == 1));
    FUZZ_CHECK(small[(cut <= stuff_room ? cut : stuff_room) - 1] == 0xC0);

    // Worst case room: every byte escaped, plus start and end.
    std::vector<uint8_t> framed(2 * size + 2);
    const size_t framed_len = j_util_escape(framed.data(), data, size, framed.size());
    FUZZ_CHECK(framed_len >= size + 2 && framed_len <= framed.size());
    FUZZ_CHECK(framed[0] == 0x00 && framed[framed_len - 1] == 0xC0);
    for (size_t i = 1; i + 1 < framed_len; ++i)
        FUZZ_CHECK(framed[i] != 0x00 && framed[i] != 0xC0);
    std::vector<uint8_t> back(size);
    const ssize_t m = j_util_unescape(back.data(), framed.data(), framed_len, back.size());
    FUZZ_CHECK(m == static_cast<ssize_t>(size) && std::memcmp(back.data(), data, size) == 0);
    return 0;
}
