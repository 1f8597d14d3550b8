// SPDX-License-Identifier: MIT
// The public headers compile as C++ and give the C interface C linkage.
#include <libjorvanel/libjorvanel.h>

#include <cstddef>
#include <type_traits>

static_assert(std::is_same_v<decltype(&j_pkt_alloc), j_packet* (*)()>);
static_assert(std::is_standard_layout_v<j_packet> && std::is_standard_layout_v<j_socket>);
// The flag word is the first field of a packet.
static_assert(offsetof(j_packet, j_flags) == 0);

int main() {
    return 0;
}
