# Exec of the headless harness mode until /api/health answers through its
# bridge, and its memory after idling, beside a minimal program of the same
# stack.
zolvex_bench(headless_start
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/headless_start.cc
  DEPS zolvex_http zolvex_kernel zolvex_testing)
if(TARGET bench_headless_start)
  add_executable(bench_headless_floor ${CMAKE_CURRENT_SOURCE_DIR}/headless_floor.cc)
  target_link_libraries(bench_headless_floor PRIVATE zolvex_http zolvex_testing SQLite::SQLite3)
  add_dependencies(bench_headless_start bench_headless_floor Zolvex)
  target_compile_definitions(bench_headless_start PRIVATE
    ZX_DESKTOP_PROGRAM="$<TARGET_FILE:Zolvex>"
    ZX_FLOOR_PROGRAM="$<TARGET_FILE:bench_headless_floor>")
endif()
