# A turn's change checked against a 5 MB canvas (the document hash of a
# replaced document, and the match of a change of a few nodes) next to a
# bare parse and write of the same document in the same run. Target: under
# 50 ms, ratio at most 2.
zolvex_bench(turn_change
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/turn_change.cc
  DEPS zolvex_assistantturns fmt::fmt)
