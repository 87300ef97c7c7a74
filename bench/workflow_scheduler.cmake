# One scheduler pass (AdvanceAll) over 50 running workflow runs of 10 steps
# each, every step following a running task, with a run port that submits
# nothing, on a real workspace file; next to the same row reads and writes
# as plain prepared SQLite statements (target: at most 3 times them). Also
# the p99 of Select while passes run back to back (target: under the 1 s
# tick).
zolvex_bench(workflow_scheduler
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/workflow_scheduler.cc
  DEPS zolvex_canvasworkflow zolvex_repository_tasks zolvex_database zolvex_model zolvex_testing
       SQLite::SQLite3)
