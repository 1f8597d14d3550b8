# SPDX-License-Identifier: MIT
# jorvanel_send against the stop-and-wait bound and a plain library loop.
# Opens sockets: scripts/bench.sh runs it in a private network namespace.
add_executable(bench_send ${CMAKE_CURRENT_SOURCE_DIR}/bench_send.cpp)
target_link_libraries(bench_send PRIVATE jorvanel jorvanel_netns_guard benchmark::benchmark)
target_compile_options(bench_send PRIVATE ${JORVANEL_WARNINGS})
add_dependencies(bench_send jorvanel_send)
