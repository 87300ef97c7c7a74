# Registry look-ups by id and by legacy alias among 113 adapters, next to
# std::unordered_map::find of the same keys.
zolvex_bench(protocol_registry
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/protocol_registry.cc
  DEPS zolvex_protocol)
