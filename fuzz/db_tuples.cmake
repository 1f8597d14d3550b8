# SPDX-License-Identifier: MIT
# The tuple records that the PostgreSQL back-end reads from its database.
jorvanel_add_fuzzer(fuzz_db_tuples SOURCES fuzz_db_tuples.cpp)
target_include_directories(fuzz_db_tuples PRIVATE ${PROJECT_SOURCE_DIR}/src/plugins)
