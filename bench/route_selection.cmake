# Route selection on a warm catalogue next to a minimal hand-written
# selector over a plain vector, on 1 and 8 threads.
zolvex_bench(route_selection
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/route_selection.cc
  DEPS zolvex_modelcatalog_routing zolvex_modelcatalog zolvex_kernel fmt::fmt)
