# The verified copy of a closed workspace (10,000 small files, then one
# 2 GiB file) next to `cp -a` followed by `sync` of the same tree.
zolvex_bench(storage_copy
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/storage_copy.cc
  DEPS zolvex_desktopstorage zolvex_kernel)
