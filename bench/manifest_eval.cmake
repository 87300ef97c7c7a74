# One create body built from a manifest template over the request values of
# a task input, next to the same body built by hand, both written as
# canonical JSON; text only and with four 1 MiB data-URL images.
zolvex_bench(manifest_eval
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/manifest_eval.cc
  DEPS zolvex_protocol)
