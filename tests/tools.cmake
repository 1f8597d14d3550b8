# SPDX-License-Identifier: MIT
# Tests of the programs: the tunnel's framing and client slots as plain
# units, and the built programs end to end in private network namespaces.
jorvanel_add_test(test_tools_frame
  SOURCES test_tools_frame.cpp
  LIBS jorvanel_tools_common)
jorvanel_add_test(test_tools_slots
  SOURCES test_tools_slots.cpp
  LIBS jorvanel_tools_common)
jorvanel_add_test(test_tools_common
  SOURCES test_tools_common.cpp
  LIBS jorvanel_tools_common)

add_library(jorvanel_tools_testkit STATIC tools/proc.cpp tools/net.cpp)
target_include_directories(jorvanel_tools_testkit PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(jorvanel_tools_testkit PUBLIC jorvanel_tools_common)
target_compile_options(jorvanel_tools_testkit PRIVATE ${JORVANEL_WARNINGS})

foreach(t calljorvanel tunnel tunnel_client simnode)
  jorvanel_add_test(test_tools_${t}
    SOURCES test_tools_${t}.cpp
    LIBS jorvanel_tools_testkit
    NETNS)
  add_dependencies(test_tools_${t}
    jorvanel_calljorvanel jorvanel_tunnel jorvanel_tunnel_client jorvanel_simnode)
endforeach()
