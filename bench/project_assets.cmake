# A page of 80 project asset summaries (the owner check, the page query
# with its total, the page's version counts, links and usage roles read for
# all 80 at once, the previews, and the project's category and folder
# counts) over a project of 2,000 linked assets with 600 shot references,
# next to one raw SQL statement reading the same 80 rows with their link,
# version count and roles, in the same run: both medians and the ratio
# (target at most 6, under 50 ms).
zolvex_bench(project_assets
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/project_assets.cc
  DEPS zolvex_project zolvex_repository_projects zolvex_repository_core zolvex_database
       zolvex_testing)
