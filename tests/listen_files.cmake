# SPDX-License-Identifier: MIT
# jorvanel_listen -F files:DIR end to end, on a disk the test stalls.
jorvanel_add_test(test_tools_listen_files
  SOURCES test_tools_listen_files.cpp
  LIBS jorvanel jorvanel_tools_testkit
  NETNS)
add_dependencies(test_tools_listen_files jorvanel_listen jorvanel_send)
