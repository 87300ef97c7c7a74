# ClassifyHTTP over a corpus of real provider error bodies next to one JSON
# parse of each, and the extraction's worst case: 16 KiB of unterminated
# nested objects, where every "{" starts a candidate slice.
zolvex_bench(failure_classify
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/failure_classify.cc
  DEPS zolvex_failure zolvex_kernel fmt::fmt)
