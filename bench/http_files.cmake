# A 64 MiB range of a 256 MiB stored file through GET /api/resources/:id/file
# under wrk, next to Debian's nginx serving the same file and Range on
# loopback in the same run; both rates, their ratio and the 304 path's p50.
zolvex_bench(http_files
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/http_files.cc
  DEPS zolvex_handler zolvex_http zolvex_asset zolvex_repository_resources
       zolvex_repository_core zolvex_database zolvex_procrun zolvex_testing zolvex_platform
       fmt::fmt PkgConfig::RE2)
