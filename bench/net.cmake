# SPDX-License-Identifier: MIT
# Benchmarks that open sockets: datagram loop, fragmented transfer and tunnel.
# Each refuses to run outside a private network namespace; scripts/bench.sh
# starts them through tests/netns/run-in-netns.sh.
if(NOT TARGET jorvanel_netns_guard)
  # Built with the tests normally; benchmarks without tests build it here.
  add_library(jorvanel_netns_guard STATIC ${PROJECT_SOURCE_DIR}/tests/netns/netns_guard.cpp)
  target_include_directories(jorvanel_netns_guard PUBLIC ${PROJECT_SOURCE_DIR}/tests/netns)
  target_compile_options(jorvanel_netns_guard PRIVATE ${JORVANEL_WARNINGS})
endif()

foreach(_bench bench_datagram bench_frag bench_tunnel bench_nodes)
  add_executable(${_bench} ${CMAKE_CURRENT_SOURCE_DIR}/${_bench}.cpp)
  target_link_libraries(${_bench} PRIVATE jorvanel_internal jorvanel_netns_guard
                        benchmark::benchmark)
  target_compile_options(${_bench} PRIVATE ${JORVANEL_WARNINGS})
endforeach()
# The tunnel benchmark runs the programs found beside it.
add_dependencies(bench_tunnel jorvanel_tunnel jorvanel_tunnel_client)
