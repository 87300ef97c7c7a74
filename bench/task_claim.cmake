zolvex_bench(task_claim
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/task_claim.cc
  DEPS zolvex_repository_tasks zolvex_database zolvex_model zolvex_testing SQLite::SQLite3)
