# SPDX-License-Identifier: MIT
# Utilities: codecs, location, CRC and stuffing, error texts, clock and the
# enumeration rules. No socket is opened here.
jorvanel_add_test(test_util
  SOURCES test_util_codecs.cpp test_util_location.cpp test_util_crc_stuff.cpp
          test_util_platform.cpp)

# Local interfaces and binding: real sockets in the private test network.
jorvanel_add_test(test_util_netns SOURCES test_util_netns.cpp NETNS)
