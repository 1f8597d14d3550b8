# SPDX-License-Identifier: MIT
# jorvanel_send: its progress display as a plain unit, the program end to end
# in private network namespaces.
jorvanel_add_test(test_tools_send_progress
  SOURCES test_tools_send_progress.cpp
  LIBS jorvanel_tools_common)
jorvanel_add_test(test_tools_send
  SOURCES test_tools_send.cpp
  LIBS jorvanel jorvanel_tools_testkit
  NETNS)
# The lossy relay is the one of the robustness tests.
add_dependencies(test_tools_send jorvanel_send jorvanel_listen robust_node)
# jorvanel_listen's -F files:DIR output as a unit.
jorvanel_add_test(test_listen_files
  SOURCES test_listen_files.cpp
  LIBS jorvanel_listen_core)
