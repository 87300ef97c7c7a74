# 10,000 GETs of a 64 KiB package file through the plug-in routes (router,
# ResolvePackageFile, the file answer) next to http::ServeContent of the
# same file without the route: microseconds a request and the ratio.
zolvex_bench(plugin_files
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/plugin_files.cc
  DEPS zolvex_handler zolvex_plugins zolvex_protocol zolvex_http zolvex_repository_core
       zolvex_database zolvex_testing)
