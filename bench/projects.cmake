# The project listing over 500 projects of one user: the median time of
# project::Service::ListProjects (the project query, then three reads per
# project: chapter summaries, canvas summaries, asset count) next to one
# raw SQL statement reading the same 500 rows with the three counts grouped,
# in the same run, and the ratio (target at most 5, under 100 ms). And the
# import of 2,500 chapters of 12 KiB (ImportProjectUnitsActive: guard,
# inserts of 100 rows a statement, revision step) next to raw prepared
# single-row inserts of the same rows in one transaction through the C API:
# the ratio (target at most 1.5).
zolvex_bench(projects
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/projects.cc
  DEPS zolvex_project zolvex_repository_projects zolvex_repository_core zolvex_database
       zolvex_testing SQLite::SQLite3)
