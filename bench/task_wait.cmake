# One task.wait pass over 8 tasks next to 8 plain task reads, and the
# dispatcher's claim beside 50 waiters woken together by the delivery
# wake-up.
zolvex_bench(task_wait
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/task_wait.cc
  DEPS zolvex_app zolvex_ops zolvex_repository_tasks zolvex_database zolvex_model zolvex_testing)
