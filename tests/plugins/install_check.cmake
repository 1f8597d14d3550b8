# SPDX-License-Identifier: MIT
# Installs the build tree into a fresh prefix and runs a small C program built
# against the installed headers and library, with no LD_LIBRARY_PATH: the
# library must find its storage plug-ins in their directory below its own.
# Variables: BUILD_DIR, PREFIX, SOURCE, CC, LIBDIR and PLUGINDIR (relative),
# FLAGS.
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX}
                RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "install into ${PREFIX} failed: ${rc}")
endif()
set(lib ${PREFIX}/${LIBDIR})
separate_arguments(flags UNIX_COMMAND "${FLAGS}")
execute_process(COMMAND ${CC} ${flags} -I${PREFIX}/include ${SOURCE} -o ${PREFIX}/installed_dummy
                        -L${lib} -ljorvanel -Wl,-rpath,${lib}
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "building against the installed library failed")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=LD_LIBRARY_PATH
                        ${PREFIX}/installed_dummy ${PREFIX}/${PLUGINDIR}
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "installed program failed: ${rc}")
endif()
