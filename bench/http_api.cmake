# GET /api/workspace/bootstrap and GET /api/features over loopback TCP under
# wrk, next to a minimal Node.js server answering the same bytes.
zolvex_bench(http_api
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/http_api.cc
  DEPS zolvex_handler zolvex_http zolvex_procrun zolvex_testing zolvex_platform fmt::fmt
       PkgConfig::RE2)
