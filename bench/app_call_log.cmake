# Video poll rows recorded through the application service's call log (each
# folded into its job's creation row: lookup, update, no insert) from eight
# threads, beside plain record-layer inserts of the same rows.
zolvex_bench(app_call_log
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/app_call_log.cc
  DEPS zolvex_app zolvex_repository_tasks zolvex_database zolvex_model zolvex_testing)
