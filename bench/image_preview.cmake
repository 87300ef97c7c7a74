# The in-process 512 preview of a 4000x3000 JPEG next to the vips command
# line on the same file (times and ratio), and a cache hit's time.
zolvex_bench(image_preview
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/image_preview.cc
  DEPS zolvex_asset zolvex_repository_core zolvex_database zolvex_procrun zolvex_testing
       fmt::fmt)
