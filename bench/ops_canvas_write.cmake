# A journalled outside node update on a 1 MB canvas through the operation
# registry (the canvas read before and after, the node diff, the write
# record with both documents, the journal row), beside the same canvas
# service save without the registry on the same workspace file.
zolvex_bench(ops_canvas_write
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/ops_canvas_write.cc
  DEPS zolvex_ops zolvex_canvas zolvex_repository_canvas zolvex_database zolvex_model
       zolvex_testing Boost::json)
