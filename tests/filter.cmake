# SPDX-License-Identifier: MIT
# Filter chains and their text form; no test opens a socket.
jorvanel_add_test(test_filter SOURCES test_filter.cpp)
jorvanel_add_test(test_filter_text SOURCES test_filter_text.cpp)
