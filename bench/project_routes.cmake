# The chapter import through the local API's router (POST
# /api/projects/:id/units/import, 2,500 chapters in about 32 MiB) next to
# project::Service::ImportProjectUnits with the same chapters: the medians,
# their ratio (target at most 1.5, under 1.5 s) and the resident peak
# (target under 200 MB).
zolvex_bench(project_routes
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/project_routes.cc
  DEPS zolvex_handler zolvex_project zolvex_http zolvex_platform zolvex_database zolvex_testing
       Boost::json)
