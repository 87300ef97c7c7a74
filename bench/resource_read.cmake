# A 1 GiB stored file read through the asset service's OpenRange, whole and
# in 4 MiB ranges, next to plain pread of the same bytes (MB/s and ratio),
# and the bytes a 1 MiB range from the middle reads.
zolvex_bench(resource_read
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/resource_read.cc
  DEPS zolvex_asset zolvex_repository_resources zolvex_repository_core zolvex_database
       zolvex_testing fmt::fmt)
