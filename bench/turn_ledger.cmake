# A turn's settle and undo with 500 receipts on a 5 MB canvas, next to one
# plain save of the same document in the same run. Target: under 100 ms,
# ratio at most 3.
zolvex_bench(turn_ledger
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/turn_ledger.cc
  DEPS zolvex_assistantturns zolvex_canvas zolvex_database zolvex_testing fmt::fmt)
