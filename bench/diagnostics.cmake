# A worst-case diagnostic export shrunk under the byte cap next to one
# archive of the final collection.
zolvex_bench(diagnostics
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/diagnostics.cc
  DEPS zolvex_diagnostics zolvex_kernel)
