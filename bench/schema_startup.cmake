zolvex_bench(schema_startup
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/schema_startup.cc
  DEPS zolvex_database zolvex_testing SQLite::SQLite3)
