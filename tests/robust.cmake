# SPDX-License-Identifier: MIT
# Robustness under floods and faults: real processes in private network
# namespaces. robust_node plays the flooded receiver, the two ends of a
# fragmented transfer and the lossy relay between them; the tests start it,
# the built programs and their own peers.
add_executable(robust_node robust/robust_node.cpp)
target_compile_options(robust_node PRIVATE ${JORVANEL_WARNINGS})
target_include_directories(robust_node PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/robust)
target_link_libraries(robust_node PRIVATE jorvanel jorvanel_netns_guard)

foreach(t flood tunnel frag)
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/test_robust_${t}.cpp)
    jorvanel_add_test(test_robust_${t}
      SOURCES test_robust_${t}.cpp
      LIBS jorvanel_tools_testkit
      NETNS)
    add_dependencies(test_robust_${t} robust_node jorvanel_tunnel)
  endif()
endforeach()
