# SPDX-License-Identifier: MIT
# Storage: front-end, CSV, in-memory, SQLite and PostgreSQL back-ends. The
# plug-ins call back into the library, so these tests link the shared
# library; they find the plug-ins in the build tree
# ($JORVANEL_BUILD_DIR/lib/libjorvanel0) and the tests' own back-ends in
# $JORVANEL_BUILD_DIR/tests/plugins. No UDP socket is opened; the PostgreSQL
# tests talk to their own server over its Unix socket and 127.0.0.1.
find_package(SQLite3 REQUIRED)
add_subdirectory(${CMAKE_CURRENT_SOURCE_DIR}/plugins ${CMAKE_CURRENT_BINARY_DIR}/plugins)

jorvanel_add_test(test_db_frontend SOURCES test_db_frontend.cpp LIBS jorvanel ${CMAKE_DL_LIBS})
add_dependencies(test_db_frontend jorvaneldb_probe jorvaneldb_noentry jorvaneldb_partial
                 jorvaneldb_dummy)

jorvanel_add_test(test_db_csv SOURCES test_db_csv.cpp LIBS jorvanel)
add_dependencies(test_db_csv jorvaneldb_csv)

jorvanel_add_test(test_db_dummy SOURCES test_db_dummy.cpp LIBS jorvanel)
add_dependencies(test_db_dummy jorvaneldb_dummy)

add_executable(test_db_sqlite_peer test_db_sqlite_peer.cpp)
target_compile_options(test_db_sqlite_peer PRIVATE ${JORVANEL_WARNINGS})
target_link_libraries(test_db_sqlite_peer PRIVATE jorvanel)
jorvanel_add_test(test_db_sqlite SOURCES test_db_sqlite.cpp LIBS jorvanel SQLite::SQLite3)
target_compile_definitions(test_db_sqlite PRIVATE
  JORVANEL_DB_PEER="$<TARGET_FILE:test_db_sqlite_peer>")
add_dependencies(test_db_sqlite jorvaneldb_sqlite test_db_sqlite_peer)

# PostgreSQL: the test program runs inside a throw-away cluster that
# tests/pg/pg-cluster.sh makes in a temporary directory of its own (so the
# normal and sanitizer builds never share one) and always removes. Without
# the server binaries the script exits 77 and the test is skipped.
add_executable(test_db_pgsql test_db_pgsql.cpp)
target_compile_options(test_db_pgsql PRIVATE ${JORVANEL_WARNINGS})
target_include_directories(test_db_pgsql PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(test_db_pgsql PRIVATE jorvanel PkgConfig::LIBPQ GTest::gtest_main
                      GTest::gmock)
add_dependencies(test_db_pgsql jorvaneldb_pgsql)
add_test(NAME test_db_pgsql
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/pg/pg-cluster.sh run $<TARGET_FILE:test_db_pgsql>)
set_tests_properties(test_db_pgsql PROPERTIES
  ENVIRONMENT "JORVANEL_BUILD_DIR=${PROJECT_BINARY_DIR}" SKIP_RETURN_CODE 77 TIMEOUT 300)

# The installed library finds its plug-ins with the default search list.
set(_db_install_flags "")
if(JORVANEL_SANITIZE)
  set(_db_install_flags "-fsanitize=address,undefined")
endif()
add_test(NAME db_installed_plugins_found
  COMMAND ${CMAKE_COMMAND}
    -DBUILD_DIR=${PROJECT_BINARY_DIR}
    -DPREFIX=${CMAKE_CURRENT_BINARY_DIR}/db-install-prefix
    -DSOURCE=${CMAKE_CURRENT_SOURCE_DIR}/plugins/installed_dummy.c
    -DCC=${CMAKE_C_COMPILER}
    -DLIBDIR=${CMAKE_INSTALL_LIBDIR}
    -DPLUGINDIR=${JORVANEL_PLUGIN_INSTALL_DIR}
    -DFLAGS=${_db_install_flags}
    -P ${CMAKE_CURRENT_SOURCE_DIR}/plugins/install_check.cmake)
