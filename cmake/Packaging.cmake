# SPDX-License-Identifier: MIT
# Debian packages, one per install component, made by `cpack -G DEB` in a
# build tree configured with -DCMAKE_INSTALL_PREFIX=/usr:
#
#   libjorvanel0      runtime  the library and the storage plug-ins
#   libjorvanel-dev   dev      headers, pkg-config file, CMake package,
#                              section 3 manual, examples, HTML reference
#                              (when built: -DJORVANEL_DOCS=ON)
#   jorvanel-tools    tools    the programs, section 1 and 7 manuals, systemd
#                              units, the Wireshark dissector
#   python3-jorvanel  python   the Python package
#
# Dependencies on system libraries come from dpkg-shlibdeps; the others
# depend on libjorvanel0 of the same version.

set(JORVANEL_PACKAGE_MAINTAINER "libjorvanel developers <libjorvanel@example.org>"
    CACHE STRING "Maintainer named in the Debian packages")

# Each package carries the licence as usr/share/doc/<package>/copyright, in
# the machine-readable format Debian reads. Those files are part of the
# packages only, not of a plain `cmake --install` (EXCLUDE_FROM_ALL leaves
# them to an install of their component, which is what CPack does).
file(READ ${PROJECT_SOURCE_DIR}/LICENSE _licence)
string(REGEX MATCH "Copyright \\(c\\) ([^\n]*)" _ ${_licence})
set(JORVANEL_COPYRIGHT_HOLDER "${CMAKE_MATCH_1}")
string(REGEX REPLACE "^MIT License\n+Copyright[^\n]*\n+" "" _licence "${_licence}")
string(STRIP "${_licence}" _licence)
# DEP-5 continuation lines: one space in front, an empty line as " .".
string(REGEX REPLACE "\n\n" "\n.\n" _licence "${_licence}")
string(REGEX REPLACE "\n" "\n " JORVANEL_LICENCE_TEXT " ${_licence}")
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/packaging/copyright @ONLY CONTENT
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: libjorvanel
Upstream-Contact: @JORVANEL_PACKAGE_MAINTAINER@

Files: *
Copyright: @JORVANEL_COPYRIGHT_HOLDER@
License: MIT

License: MIT
@JORVANEL_LICENCE_TEXT@
")

set(_jorvanel_packages
  runtime libjorvanel${PROJECT_VERSION_MAJOR}
  dev libjorvanel-dev
  tools jorvanel-tools
  python python3-jorvanel)
set(CPACK_COMPONENTS_ALL "")
while(_jorvanel_packages)
  list(POP_FRONT _jorvanel_packages component package)
  list(APPEND CPACK_COMPONENTS_ALL ${component})
  string(TOUPPER ${component} COMPONENT)
  set(CPACK_DEBIAN_${COMPONENT}_PACKAGE_NAME ${package})
  install(FILES ${PROJECT_BINARY_DIR}/packaging/copyright
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package}
          COMPONENT ${component} EXCLUDE_FROM_ALL)
endwhile()
set(_runtime_package libjorvanel${PROJECT_VERSION_MAJOR})

set(CPACK_PACKAGE_NAME libjorvanel)
set(CPACK_PACKAGE_VENDOR "The libjorvanel developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${JORVANEL_PACKAGE_MAINTAINER}")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Dependencies on system libraries, computed from what the files link; the
# library is looked up in this build, since it is in none of the system's
# packages (and the programs carry no RUNPATH under /usr).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR}/${CMAKE_INSTALL_LIBDIR})
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Installed files carry no symbols beyond the dynamic ones.
set(CPACK_STRIP_FILES ON)
set(_same_runtime "${_runtime_package} (= ${PROJECT_VERSION})")

# libjorvanel0 has a shlibs file, so that packages built against it depend on
# it through dpkg-shlibdeps in turn (written here rather than by CPack, which
# would also look for a SONAME in each plug-in and warn of none).
file(WRITE ${PROJECT_BINARY_DIR}/packaging/shlibs
     "libjorvanel ${PROJECT_VERSION_MAJOR} ${_runtime_package} (>= ${PROJECT_VERSION})\n")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/packaging/shlibs)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION
"small packets as UDP datagrams with remote jorvanel devices
libjorvanel exchanges small packets of typed tuples as UDP datagrams with
remote devices called jorvanels: plain and acknowledged sends, fragmented
transfers of large payloads, filter chains, and a storage front-end whose
back-ends (SQLite, PostgreSQL, CSV, memory) are plug-ins loaded at run time.
This package holds the shared library and its storage plug-ins.")

set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "${_same_runtime}")
set(CPACK_DEBIAN_DEV_DESCRIPTION
"small packets with remote jorvanel devices - development files
libjorvanel exchanges small packets of typed tuples as UDP datagrams with
remote devices called jorvanels. This package holds what programs in C and
C++ need to build against it: the headers, the pkg-config file, the CMake
package, the libjorvanel(3) manual page, the examples with a CMakeLists.txt
that builds them, and the HTML reference when it was built.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION net)
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "${_same_runtime}")
set(CPACK_DEBIAN_TOOLS_DESCRIPTION
"programs for remote jorvanel devices
Programs around libjorvanel: jorvanel_calljorvanel calls a device,
jorvanel_send sends a file to one, jorvanel_listen is the gateway that keeps
or forwards what devices send, jorvanel_tunnel and jorvanel_tunnel_client
carry the datagrams over TCP, and jorvanel_simnode simulates a device. With
their manual pages, systemd units for the long-running ones, and a
Wireshark dissector.")

set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_DEBIAN_PYTHON_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "${_same_runtime}, python3 (>= 3.9)")
# The modules are compiled once installed and their compiled files removed
# before they are, as for Debian's other Python packages.
set(CPACK_DEBIAN_PYTHON_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/python3-jorvanel/postinst
    ${PROJECT_SOURCE_DIR}/packaging/python3-jorvanel/prerm)
set(CPACK_DEBIAN_PYTHON_DESCRIPTION
"Python binding of libjorvanel for remote jorvanel devices
The Python package jorvanel: packets, sockets (also with asyncio), filters and
stores of libjorvanel as Python objects, in pure Python over the shared
library through ctypes.")

# The packages place everything below /usr; a build tree configured for
# another prefix would put the library outside the multiarch directory and
# the Python package where Debian's interpreter does not look. cpack stops
# with a message instead (packaging/CPackProject.cmake).
set(CPACK_JORVANEL_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/packaging/CPackProject.cmake)

# `cpack --config CPackSourceConfig.cmake`: the sources without build trees.
set(CPACK_SOURCE_GENERATOR TGZ)
set(CPACK_SOURCE_PACKAGE_FILE_NAME libjorvanel-${PROJECT_VERSION})
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git/" "/\\\\.git$" "/build[^/]*/" "__pycache__")

include(CPack)
