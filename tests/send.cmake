# SPDX-License-Identifier: MIT
# jorvanel_send: its progress display as a plain unit, the program end to end
# in private network namespaces.
jorvanel_add_test(test_tools_send_progress
  SOURCES test_tools_send_progress.cpp
  LIBS jorvanel_tools_common)
jorvanel_add_test(test_tools_send
  SOURCES test_tools_send.cpp
  LIBS jorvanel_tools_testkit jorvanel
  NETNS)
# The lossy relay is the one of the robustness tests.
add_dependencies(test_tools_send jorvanel_send robust_node)
