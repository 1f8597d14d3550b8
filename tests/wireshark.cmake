# SPDX-License-Identifier: MIT
# The Lua dissector, run by tshark over captures of the programs' and the
# library's traffic made in the test's private network namespace, and over
# capture files the test writes itself.
jorvanel_add_test(test_wireshark_dissector
  SOURCES test_wireshark_dissector.cpp wireshark/pcap.cpp wireshark/tshark.cpp
  LIBS jorvanel_listen_testkit
  NETNS)
target_compile_definitions(test_wireshark_dissector PRIVATE
  JORVANEL_DISSECTOR_SCRIPT="${PROJECT_SOURCE_DIR}/wireshark/jorvanel.lua")
add_dependencies(test_wireshark_dissector
  jorvanel_calljorvanel jorvanel_simnode jorvanel_tunnel jorvanel_tunnel_client jorvanel_listen)
