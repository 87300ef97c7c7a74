# zadavu.nodes.configure of 20 nodes on a 2,000-node canvas through the
# operation registry (journal row, the canvas read, the drafts checked and
# applied, one commit, the reload and the outside-write record), beside one
# plain canvas-service commit of the same document in the same run.
zolvex_bench(ops_configure
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/ops_configure.cc
  DEPS zolvex_ops zolvex_canvas zolvex_repository_canvas zolvex_database zolvex_model
       zolvex_testing Boost::json)
