# The task list over 10,000 tasks of one user: the median time of
# GET /api/tasks?activeOnly=true through the router (50 summaries with their
# outcomes and delivery projections, the program's composition of views)
# next to the median of the bare SQL read of the same 50 rows through the
# C API, in the same run, and the ratio (target at most 5, under 30 ms);
# and the same for the plain list of the newest 50.
zolvex_bench(task_list
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/task_list.cc
  DEPS zolvex_handler zolvex_http zolvex_platform zolvex_taskdelivery zolvex_task zolvex_repository_tasks zolvex_repository_core
       zolvex_database zolvex_testing SQLite::SQLite3 Boost::json)
