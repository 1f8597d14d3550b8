# SPDX-License-Identifier: MIT
# Fragmented transfers: the chunk stack, the engine driven through a fake
# clock and socket, and whole transfers between two processes.
jorvanel_add_test(test_frag_obstack SOURCES test_frag_obstack.cpp)
jorvanel_add_test(test_frag_engine SOURCES test_frag_engine.cpp)
jorvanel_add_test(test_frag_transfer SOURCES test_frag_transfer.cpp NETNS)
jorvanel_add_test(test_frag_rules SOURCES test_frag_rules.cpp)
