# A 256 MiB chunked upload (start, 32 puts of 8 MiB, complete) next to the
# same byte work done raw: MB/s of both and the ratio.
zolvex_bench(chunked_upload
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/chunked_upload.cc
  DEPS zolvex_resource zolvex_asset zolvex_repository_resources zolvex_repository_core
       zolvex_database zolvex_testing fmt::fmt)
