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

# The Debian packages: a separate small build with prefix /usr in the build
# tree's package-deb/, cpack -G DEB, the packages checked, extracted and used;
# with CI=true also installed with dpkg -i and removed (hence alone). Inside
# a private network namespace, though it opens no socket on purpose.
if(NOT JORVANEL_SANITIZE)
  add_test(NAME package_deb
    COMMAND ${JORVANEL_NETNS_RUNNER} ${CMAKE_CURRENT_SOURCE_DIR}/package/deb_test.sh
            ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/package-deb
            ${CMAKE_C_COMPILER} ${CMAKE_CXX_COMPILER})
  set_tests_properties(package_deb PROPERTIES RUN_SERIAL TRUE TIMEOUT 900
                       SKIP_REGULAR_EXPRESSION "SKIP:")
endif()
