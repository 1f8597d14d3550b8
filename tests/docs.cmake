# SPDX-License-Identifier: MIT
# The API reference builds without warnings (doxygen, both passes of the
# docs target, into a temporary directory); skipped without doxygen.
add_test(NAME docs_reference
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/build/docs_check.sh ${PROJECT_BINARY_DIR} ${PROJECT_SOURCE_DIR})
set_tests_properties(docs_reference PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 120)
