# SPDX-License-Identifier: MIT
# The build and the source tree as a packager meets them: no RUNPATH that
# searches the working directory, in the build tree or installed, and a
# licence line in every source file.
add_test(NAME build_runpath_no_empty_element
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/build/runpath_check.sh ${PROJECT_BINARY_DIR})
# It installs the build tree, as install_consumer does: not at the same time.
set_tests_properties(build_runpath_no_empty_element PROPERTIES RUN_SERIAL TRUE)
add_test(NAME source_spdx_lines
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/build/spdx_check.sh ${PROJECT_SOURCE_DIR})
# Manual pages render without warnings; systemd units verify.
add_test(NAME man_pages_render
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/build/man_check.sh ${PROJECT_SOURCE_DIR})
add_test(NAME systemd_units_verify
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/build/systemd_check.sh ${PROJECT_BINARY_DIR} ${PROJECT_SOURCE_DIR})
