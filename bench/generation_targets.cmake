# GenerationTargets and the dependency check of 24 targets on a 2,000-node,
# 5,000-edge canvas beside a bare parse of the same document, and
# generation.estimate of 2,000 targets priced from the local catalogue.
zolvex_bench(generation_targets
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/generation_targets.cc
  DEPS zolvex_ops zolvex_kernel Boost::json)
