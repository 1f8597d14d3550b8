# SPDX-License-Identifier: MIT
# The C examples, run as a user would in a private network namespace.
if(JORVANEL_EXAMPLES)
  add_test(NAME c_examples
    COMMAND ${JORVANEL_NETNS_RUNNER} ${CMAKE_CURRENT_SOURCE_DIR}/examples/run_c_examples.sh
            ${PROJECT_BINARY_DIR})
  set_tests_properties(c_examples PROPERTIES TIMEOUT 120)
endif()
