# Concurrent operation reads through the real desktop program (harness
# mode) on a small workspace: task.get, zadavu.get, zadavu.search and
# model.catalog, 50 at once against the program's own GET /api/health/live
# 50 at once (target within 1.5x), and wrk's growth from 1 to 50
# connections against the health route's own growth (target at least 0.8
# of it); the same reads 50 at once through `zolvex mcp serve`; and the
# floor of this way of calling, a bare server (its own process, threads
# blocked in accept) answering the health route's bytes; and the program's
# processor time a call (from /proc, 4,000 calls each on a new connection)
# against the health route's (target within 1.5x).
zolvex_bench(ops_concurrency
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/ops_concurrency.cc
  DEPS zolvex_bench_large_workspace zolvex_database zolvex_http zolvex_kernel zolvex_procrun
       zolvex_testing fmt::fmt PkgConfig::RE2)
if(TARGET bench_ops_concurrency)
  add_dependencies(bench_ops_concurrency Zolvex zolvex)
  target_compile_definitions(bench_ops_concurrency PRIVATE ZX_DESKTOP_PROGRAM="$<TARGET_FILE:Zolvex>"
                             ZX_CLI_PROGRAM="$<TARGET_FILE:zolvex>")
endif()
