# A one-node patch merge and a task-output bind on a 5,000-node canvas of
# about 4 MiB whose user has 10,000 library assets, each next to ParseJson
# plus WriteJson of the same document (times, ratios, the bind's p95).
zolvex_bench(zadavu_graph
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/zadavu_graph.cc
  DEPS zolvex_canvas zolvex_repository_resources zolvex_repository_core zolvex_database
       zolvex_model zolvex_testing fmt::fmt)
