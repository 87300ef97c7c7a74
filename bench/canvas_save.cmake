zolvex_bench(canvas_save
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/canvas_save.cc
  DEPS zolvex_canvas zolvex_repository_canvas zolvex_database zolvex_model zolvex_testing)
