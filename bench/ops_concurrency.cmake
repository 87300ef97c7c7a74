# Concurrent operation reads through the real desktop program (harness
# mode): one call against 50 at once, and wrk's rate on 1 against 50
# connections, beside GET /api/health/live; and against the floor of this
# way of calling, a bare server (its own process, threads blocked in
# accept) answering the health route's bytes, called the same way.
zolvex_bench(ops_concurrency
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/ops_concurrency.cc
  DEPS zolvex_http zolvex_kernel zolvex_procrun zolvex_testing fmt::fmt PkgConfig::RE2)
if(TARGET bench_ops_concurrency)
  add_dependencies(bench_ops_concurrency Zolvex)
  target_compile_definitions(bench_ops_concurrency PRIVATE ZX_DESKTOP_PROGRAM="$<TARGET_FILE:Zolvex>")
endif()
