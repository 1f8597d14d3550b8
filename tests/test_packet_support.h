// SPDX-License-Identifier: MIT
// Helpers shared by the packet tests: the frames, tuples and packets of the
// shared wire helpers (with their own bitwise CRC-16/XMODEM, to check the
// library's frames against), and the sample header the tests frame with.
#pragma once

#include "support/wire.h"

namespace packet_test {

using namespace wire_test;

// A header with every field chosen: location 1..44, ID 1..8, sequence 0x2A.
inline Header sample_header() {
    Header h;
    for (std::size_t i = 0; i < h.location.size(); ++i)
        h.location[i] = static_cast<uint8_t>(i + 1);
    h.src = {1, 2, 3, 4, 5, 6, 7, 8};
    h.seq = 0x2A;
    return h;
}

} // namespace packet_test
