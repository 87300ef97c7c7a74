# The video and image task checks of admission against a stored system
# channel model, each next to a minimal hand-written check of the same rules
# on plain structs.
zolvex_bench(capability_validation
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/capability_validation.cc
  DEPS zolvex_modelcatalog_admission zolvex_modelcatalog zolvex_model zolvex_kernel fmt::fmt)
