# SPDX-License-Identifier: MIT
# Packets: the record and its tuples, the wire form, the printed form.
jorvanel_add_test(test_packet SOURCES test_packet.cpp)
jorvanel_add_test(test_packet_wire SOURCES test_packet_wire.cpp)
jorvanel_add_test(test_packet_describe SOURCES test_packet_describe.cpp)

# Allocation failures are made by wrapping the allocator of this program,
# the library's objects included (they are linked in from the static build).
jorvanel_add_test(test_packet_alloc SOURCES test_packet_alloc.cpp)
target_link_options(test_packet_alloc PRIVATE -Wl,--wrap=malloc -Wl,--wrap=calloc)
