# SPDX-License-Identifier: MIT
# The public headers compile as strict C99 and as C++.
add_executable(headers_c99 headers_c99.c)
target_include_directories(headers_c99 PRIVATE ${PROJECT_SOURCE_DIR}/include ${PROJECT_BINARY_DIR}/include)
target_compile_options(headers_c99 PRIVATE -std=c99 -Wall -Wextra -Werror -pedantic)
add_test(NAME headers_c99 COMMAND headers_c99)

add_executable(headers_cxx headers_cxx.cpp)
target_include_directories(headers_cxx PRIVATE ${PROJECT_SOURCE_DIR}/include ${PROJECT_BINARY_DIR}/include)
target_compile_options(headers_cxx PRIVATE ${JORVANEL_WARNINGS})
add_test(NAME headers_cxx COMMAND headers_cxx)

# An installed copy is usable from C through -l, pkg-config and find_package.
# The sanitizer build is not installed: its library needs the sanitizer runtime.
if(NOT JORVANEL_SANITIZE)
  add_test(NAME install_consumer
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/install/install_test.sh ${PROJECT_BINARY_DIR} ${PROJECT_SOURCE_DIR})
  set_tests_properties(install_consumer PROPERTIES RUN_SERIAL TRUE)
endif()
