# SPDX-License-Identifier: MIT
# Read by cpack before it makes each kind of package (cmake/Packaging.cmake).
if(CPACK_GENERATOR STREQUAL "DEB" AND NOT CPACK_JORVANEL_INSTALL_PREFIX STREQUAL "/usr")
  message(FATAL_ERROR
    "The Debian packages install below /usr, but this build tree was configured for "
    "${CPACK_JORVANEL_INSTALL_PREFIX}: configure it with -DCMAKE_INSTALL_PREFIX=/usr "
    "(the library directory and the Python package's directory follow the prefix), "
    "build, then run cpack -G DEB.")
endif()
