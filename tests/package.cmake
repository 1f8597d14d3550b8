# SPDX-License-Identifier: MIT
# What is installed and packaged, tried as its users meet it. Not in the
# sanitizer build, which is not installed (its library needs the sanitizer
# runtime). Each installs from the build tree, as install_consumer does: not
# at the same time as another.
if(NOT JORVANEL_SANITIZE)
  add_test(NAME package_installed_examples
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/package/installed_examples.sh ${PROJECT_BINARY_DIR})
  set_tests_properties(package_installed_examples PROPERTIES RUN_SERIAL TRUE TIMEOUT 300)
endif()
