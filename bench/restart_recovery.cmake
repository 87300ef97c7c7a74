# A restart after a kill: exec of the headless harness mode on a workspace of
# 200 tasks, 50 of them held by a killed program's live leases, until the
# first and until all 50 are claimed again, next to the exec of the same
# workspace without tasks until /api/health answers (target: the first claim
# within 1 s of that open).
zolvex_bench(restart_recovery
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/restart_recovery.cc
  DEPS zolvex_http zolvex_database zolvex_repository_core zolvex_model zolvex_sqldb
    zolvex_kernel zolvex_testing)
if(TARGET bench_restart_recovery)
  add_dependencies(bench_restart_recovery Zolvex)
  target_compile_definitions(bench_restart_recovery PRIVATE
    ZX_DESKTOP_PROGRAM="$<TARGET_FILE:Zolvex>")
endif()
