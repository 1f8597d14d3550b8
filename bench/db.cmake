# SPDX-License-Identifier: MIT
# Storage: adds and queries per second of each back-end.
find_package(SQLite3 REQUIRED)
add_executable(bench_db bench_db.cpp)
target_compile_options(bench_db PRIVATE ${JORVANEL_WARNINGS})
target_link_libraries(bench_db PRIVATE jorvanel benchmark::benchmark SQLite::SQLite3 PkgConfig::LIBPQ)
add_dependencies(bench_db jorvaneldb_csv jorvaneldb_dummy jorvaneldb_sqlite jorvaneldb_pgsql)
