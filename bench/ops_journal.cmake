# A journalled write and its replay beside a bare immediate transaction
# with one insert on the same file; CanonicalJSON plus hash of a 4 MiB
# document beside Boost.JSON's own parse and serialise of it.
zolvex_bench(ops_journal
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/ops_journal.cc
  DEPS zolvex_ops zolvex_database zolvex_model zolvex_testing Boost::json)
