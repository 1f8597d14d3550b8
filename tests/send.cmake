# SPDX-License-Identifier: MIT
# jorvanel_send: its progress display as a plain unit, the program end to end
# in private network namespaces.
jorvanel_add_test(test_tools_send_progress
  SOURCES test_tools_send_progress.cpp
  LIBS jorvanel_tools_common)
