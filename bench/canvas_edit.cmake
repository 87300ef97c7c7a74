# A one-node patch of a 5,000-node canvas and the media asset-id
# reconciliation against 10,000 library assets, each next to ParseJson plus
# WriteJson of the same document.
zolvex_bench(canvas_edit
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/canvas_edit.cc
  DEPS zolvex_zadavu zolvex_repository_resources zolvex_repository_core zolvex_database
       zolvex_model zolvex_testing)
