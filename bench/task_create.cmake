# Task admission of a canvas image request whose input is 64 KiB and names
# ten ready resources: the p99 of task::Service::CreateTask (the service's
# checks, sealing, and the guarded insert within the storage quota) next to
# the p99 of a raw SQLite insert of the same row, each in its own
# immediate transaction, in the same run and on the same file.
zolvex_bench(task_create
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/task_create.cc
  DEPS zolvex_task zolvex_asset zolvex_localcrypto zolvex_repository_resources
       zolvex_repository_core zolvex_database zolvex_testing SQLite::SQLite3 Boost::json)
