# SPDX-License-Identifier: MIT
# Codec benchmarks: no sockets.
add_executable(bench_codecs ${CMAKE_CURRENT_SOURCE_DIR}/bench_codecs.cpp)
target_link_libraries(bench_codecs PRIVATE jorvanel_internal benchmark::benchmark)
target_compile_options(bench_codecs PRIVATE ${JORVANEL_WARNINGS})
