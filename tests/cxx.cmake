# SPDX-License-Identifier: MIT
# The C++ interface <libjorvanel/jorvanel.hpp>: its tests link the shared
# library, as a user's program does. The network tests run in private
# namespaces and call jorvanel_simnode.
jorvanel_add_test(test_cxx_values SOURCES test_cxx_values.cpp LIBS jorvanel)
add_dependencies(test_cxx_values jorvaneldb_sqlite)

jorvanel_add_test(test_cxx_net SOURCES test_cxx_net.cpp LIBS jorvanel jorvanel_tools_testkit NETNS)
add_dependencies(test_cxx_net jorvanel_simnode)

# The header is clean with -Wall -Wextra -Wpedantic under g++ and clang++ in
# C++20 and C++23, and the C++ examples with it.
add_test(NAME cxx_header_strict
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/cxx/strict_compile.sh ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})

# The C++ examples run against jorvanel_simnode and a temporary store.
add_test(NAME cxx_examples
  COMMAND ${JORVANEL_NETNS_RUNNER} ${CMAKE_CURRENT_SOURCE_DIR}/cxx/run_examples.sh ${PROJECT_BINARY_DIR})
set_tests_properties(cxx_examples PROPERTIES TIMEOUT 120)

# An installed copy builds and runs a C++ program through pkg-config and
# find_package (not in the sanitizer build, which is not installed).
if(NOT JORVANEL_SANITIZE)
  add_test(NAME cxx_install_consumer
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/cxx/install_consumer.sh ${PROJECT_BINARY_DIR} ${PROJECT_SOURCE_DIR})
  set_tests_properties(cxx_install_consumer PROPERTIES RUN_SERIAL TRUE)
endif()
