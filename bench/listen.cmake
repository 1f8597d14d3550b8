# SPDX-License-Identifier: MIT
# jorvanel_listen to an MQTT subscriber against a minimal recvfrom + libmosquitto
# bridge. Opens sockets: scripts/bench.sh runs it in a private network namespace.
find_package(PkgConfig REQUIRED)
pkg_check_modules(BENCH_MOSQUITTO REQUIRED IMPORTED_TARGET libmosquitto)
find_package(Threads REQUIRED)
add_executable(bench_listen ${CMAKE_CURRENT_SOURCE_DIR}/bench_listen.cpp)
target_link_libraries(bench_listen PRIVATE jorvanel jorvanel_netns_guard benchmark::benchmark
  PkgConfig::BENCH_MOSQUITTO Threads::Threads)
target_compile_options(bench_listen PRIVATE ${JORVANEL_WARNINGS})
add_dependencies(bench_listen jorvanel_listen)
