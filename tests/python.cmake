# SPDX-License-Identifier: MIT
# The Python binding (python/jorvanel) under pytest, each test module in a
# private network namespace of its own, loading the library of this build
# (JORVANEL_LIBRARY). The interpreter is the first python3 that has pytest.
add_executable(store_peer python/store_peer.c)
target_link_libraries(store_peer PRIVATE jorvanel)
target_compile_options(store_peer PRIVATE ${JORVANEL_WARNINGS})

set(_py_candidates /usr/bin/python3)
find_program(_py_on_path NAMES python3)
if(_py_on_path)
  list(APPEND _py_candidates ${_py_on_path})
endif()
set(JORVANEL_PYTEST_PYTHON "" CACHE FILEPATH "python3 used to run the binding's tests")
if(NOT JORVANEL_PYTEST_PYTHON)
  foreach(_py ${_py_candidates})
    execute_process(COMMAND ${_py} -c "import pytest, sys; assert sys.version_info >= (3, 9)"
                    RESULT_VARIABLE _rc OUTPUT_QUIET ERROR_QUIET)
    if(_rc EQUAL 0)
      set(JORVANEL_PYTEST_PYTHON ${_py} CACHE FILEPATH "python3 used to run the binding's tests" FORCE)
      break()
    endif()
  endforeach()
endif()

set(_py_env
  JORVANEL_LIBRARY=$<TARGET_FILE:jorvanel>
  JORVANEL_BUILD_DIR=${PROJECT_BINARY_DIR}
  PYTHONPATH=${PROJECT_SOURCE_DIR}/python
  PYTHONDONTWRITEBYTECODE=1)
if(JORVANEL_SANITIZE)
  # The interpreter is not instrumented: the sanitizer runtime must be loaded
  # first. Python's own allocations at exit are no leak of ours.
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libasan.so
                  OUTPUT_VARIABLE _asan_rt OUTPUT_STRIP_TRAILING_WHITESPACE)
  list(APPEND _py_env LD_PRELOAD=${_asan_rt}
       ASAN_OPTIONS=detect_leaks=0:abort_on_error=1
       UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1)
endif()

file(GLOB _py_tests ${PROJECT_SOURCE_DIR}/python/tests/test_*.py)
foreach(_test ${_py_tests})
  get_filename_component(_name ${_test} NAME_WE)
  if(JORVANEL_PYTEST_PYTHON)
    add_test(NAME python_${_name}
      COMMAND ${JORVANEL_NETNS_RUNNER} env ${_py_env}
              ${JORVANEL_PYTEST_PYTHON} -m pytest -p no:cacheprovider -q -rs ${_test})
  else()
    add_test(NAME python_${_name} COMMAND ${CMAKE_COMMAND} -E echo
             "SKIP: no python3 (3.9 or later) with pytest; install python3-pytest")
    set_tests_properties(python_${_name} PROPERTIES SKIP_REGULAR_EXPRESSION "SKIP:")
  endif()
  set_tests_properties(python_${_name} PROPERTIES TIMEOUT 300)
endforeach()

# `cmake --install --component python` gives a package that imports and works.
if(JORVANEL_PYTEST_PYTHON AND NOT JORVANEL_SANITIZE)
  add_test(NAME python_install
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/python/install_check.sh ${PROJECT_BINARY_DIR}
            ${JORVANEL_PYTEST_PYTHON} $<TARGET_FILE:jorvanel>)
endif()
