# The difference check of a creation run's canvas commit: ValidateZadavuDiff
# of a 1,000-node canvas (each node with metadata, 999 connections) whose
# committed form applies 100 approved title updates, next to the kernel's
# JsonDeepEqual of the same two documents in the same run.
zolvex_bench(creation_commit
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/creation_commit.cc
  DEPS zolvex_creation Boost::json)
