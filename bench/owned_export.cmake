# Saving outside the workspace: one large stored file and an archive of
# many small ones, next to cp followed by sync of the copy (and cp alone)
# and zip -0 of the same files.
zolvex_bench(owned_export
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/owned_export.cc
  DEPS zolvex_bootstrap zolvex_procrun zolvex_testing zolvex_kernel)
