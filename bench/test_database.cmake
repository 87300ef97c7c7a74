zolvex_bench(test_database
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_database.cc
  DEPS zolvex_repository_core zolvex_database zolvex_testing)
