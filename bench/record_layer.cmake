zolvex_bench(record_layer
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/record_layer.cc
  DEPS zolvex_model zolvex_sqldb zolvex_testing SQLite::SQLite3 Boost::json)
