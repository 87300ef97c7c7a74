# A reference snapshot over a workspace of 2 GiB of canvases and 100,000
# tasks next to a plain read of the same columns, and the byte pre-check
# next to memmem.
zolvex_bench(resource_reference
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/resource_reference.cc
  DEPS zolvex_repository_resources zolvex_database zolvex_model zolvex_locator zolvex_testing
       SQLite::SQLite3)
