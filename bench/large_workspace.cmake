# A workspace after a year of use (large_workspace.h), built through the
# record layer for the benchmarks that read one; and the desktop program on
# it next to an empty workspace and bare SQLite reads of the same rows:
# start until the configuration line, the library's first page and a
# search, the task list, the canvas list, a chapter workspace, read
# operations 50 at once, the diagnostics bundle, the idle program's memory
# and processor time over its first minute, peak memory.
if(ZOLVEX_BUILD_BENCH)
  add_library(zolvex_bench_large_workspace STATIC ${CMAKE_CURRENT_SOURCE_DIR}/large_workspace.cc)
  target_include_directories(zolvex_bench_large_workspace PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(zolvex_bench_large_workspace
    PUBLIC zolvex_repository_core zolvex_database zolvex_model zolvex_task zolvex_kernel fmt::fmt)
endif()
zolvex_bench(large_workspace
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/large_workspace_bench.cc
  DEPS zolvex_bench_large_workspace zolvex_database zolvex_http zolvex_kernel zolvex_testing
       fmt::fmt SQLite::SQLite3)
if(TARGET bench_large_workspace)
  add_dependencies(bench_large_workspace Zolvex)
  target_compile_definitions(bench_large_workspace PRIVATE ZX_DESKTOP_PROGRAM="$<TARGET_FILE:Zolvex>")
endif()
