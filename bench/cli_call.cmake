# 1,000 runs of `zolvex task get` against a loopback fake workspace found
# through its run-time descriptor (process start, descriptor read, connect,
# one request), next to `curl -s` posting the same request to the same URL.
zolvex_bench(cli_call
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/cli_call.cc
  DEPS zolvex_runtimeinfo zolvex_testing zolvex_kernel)
if(TARGET bench_cli_call)
  add_dependencies(bench_cli_call zolvex)
  target_compile_definitions(bench_cli_call PRIVATE ZX_ZOLVEX="$<TARGET_FILE:zolvex>")
endif()
