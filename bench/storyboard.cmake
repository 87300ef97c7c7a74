# A chapter's storyboard of 200 shots with 6 asset references each replaced
# whole under its expectations, next to raw prepared deletes and inserts of
# the same rows in one transaction; and the deletion of a project with
# 5,000 shots and 50,000 revisions next to the raw delete of those rows.
zolvex_bench(storyboard
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/storyboard.cc
  DEPS zolvex_repository_projects zolvex_repository_core zolvex_database zolvex_testing)
