# The chapter workspace of a chapter with 200 shots, 100 assets and 600
# references (ProjectUnitWorkspace: its reads in one read transaction, the
# asset summaries in one batch) next to the raw SQL reads of the same rows
# in the same run, once fetching every value and once only stepping over
# the rows: medians and the ratios (target at most 4, under 200 ms). And
# the overview counters over 100,000 tasks and 20,000 artifacts next to a
# COUNT(*) of the project's tasks through the tasks.project_id index, with
# the plans of both statements (target under 20 ms).
zolvex_bench(chapter_workspace
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/chapter_workspace.cc
  DEPS zolvex_project zolvex_repository_projects zolvex_repository_core zolvex_database
       zolvex_testing)
