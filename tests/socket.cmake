# SPDX-License-Identifier: MIT
# Tests of the socket unit. The decision logic runs on plain bytes; everything
# that opens a socket runs in a private network namespace.
jorvanel_add_test(test_socket_decide SOURCES test_socket_decide.cpp)
jorvanel_add_test(test_socket_registry SOURCES test_socket_registry.cpp NETNS)
jorvanel_add_test(test_socket_io SOURCES test_socket_io.cpp NETNS)
jorvanel_add_test(test_socket_acked SOURCES test_socket_acked.cpp NETNS)
jorvanel_add_test(test_socket_garbage SOURCES test_socket_garbage.cpp NETNS)
jorvanel_add_test(test_socket_tap SOURCES test_socket_tap.cpp NETNS)
