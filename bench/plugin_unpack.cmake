# The strict tar reader of package archives: 2,048 files, 64 MiB, unpacked
# next to `tar -xzf` of the same archive in the same run (target under 2 s,
# ratio at most 1.5); ResolvePackageFile of a hot-updated built-in with the
# verification cache, next to openat2 plus fstat of the same file (target
# under 100 us).
zolvex_bench(plugin_unpack
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/plugin_unpack.cc
  DEPS zolvex_plugins zolvex_procrun zolvex_repository_core zolvex_database zolvex_testing
       SQLite::SQLite3)
