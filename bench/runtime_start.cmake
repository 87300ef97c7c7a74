# Opening and starting a warm workspace runtime until /api/health answers,
# beside opening SQLite with "SELECT 1" and a bare loopback listener
# answering one GET; then media tickets (a whole-file GET and parallel
# ranges) beside sendfile of the same file.
zolvex_bench(runtime_start
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/runtime_start.cc
  DEPS zolvex_bootstrap zolvex_http zolvex_testing SQLite::SQLite3)
